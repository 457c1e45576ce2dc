#include "service/received_text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zq_camera_service {

namespace {

constexpr size_t kFirstCapacity = 4096;
// Past this size the text grows this much at a time instead of doubling. A
// buffer this large is pages of its own that move instead of being copied
// (base/byte_buffer.h), so small steps cost nothing; each step is weighed
// against the memory left, and the text never sets aside much more than the
// reply turns out to need (doubling would ask for 64 MiB to hold 33).
constexpr size_t kGrowthStep = 4u << 20;

}  // namespace

ReceivedText::ReceivedText(ReceivedText&& other) noexcept { *this = std::move(other); }

ReceivedText& ReceivedText::operator=(ReceivedText&& other) noexcept {
  if (this == &other) return *this;
  bytes_ = std::move(other.bytes_);
  size_ = std::exchange(other.size_, 0);
  limit_ = other.limit_;
  over_limit_ = std::exchange(other.over_limit_, false);
  reserve_ = other.reserve_;
  probe_ = std::move(other.probe_);
  given_ = std::exchange(other.given_, ~0ull);
  short_of_memory_ = std::exchange(other.short_of_memory_, false);
  memory_needed_ = std::exchange(other.memory_needed_, 0);
  memory_available_ = std::exchange(other.memory_available_, 0);
  out_of_memory_ = std::exchange(other.out_of_memory_, false);
  status_ = std::exchange(other.status_, 0);
  return *this;
}

bool ReceivedText::Admits(size_t length) {
  if (short_of_memory_) return false;
  if (over_limit_ || length > limit_ - size_) {
    over_limit_ = true;
    return false;
  }
  return true;
}

bool ReceivedText::Fits(size_t capacity) {
  if (!probe_) return true;
  std::optional<unsigned long long> available = probe_();
  // Nothing to weigh against: the text goes on as without a probe.
  if (!available) return true;
  // The bytes held came out of what the system had: they count as given.
  // The least figure seen is kept, so a text never grows past what was
  // there when it began, nor past what is left when others took memory since.
  unsigned long long can_give = *available > ~0ull - size_ ? ~0ull : *available + size_;
  given_ = std::min(given_, can_give);
  unsigned long long needed = capacity > ~0ull - reserve_ ? ~0ull : static_cast<unsigned long long>(capacity) + reserve_;
  if (needed <= given_) return true;
  short_of_memory_ = true;
  memory_needed_ = needed;
  memory_available_ = given_;
  return false;
}

bool ReceivedText::Expect(size_t length) {
  if (!Admits(length)) return false;
  if (!Fits(size_ + length)) return false;
  // A peer that announces more than it sends costs only the pages it filled:
  // large buffers are mapped pages, untouched ones take no memory.
  bytes_.Grow(size_ + length, size_);
  return true;
}

bool ReceivedText::Append(const char* bytes, size_t length) {
  if (!Admits(length)) return false;
  if (length == 0) return true;
  if (!Reserve(size_ + length)) return false;
  memcpy(bytes_.get() + size_, bytes, length);
  size_ += length;
  return true;
}

bool ReceivedText::Reserve(size_t needed) {
  size_t capacity = bytes_.capacity();
  if (needed <= capacity) return true;
  size_t step = std::min(std::max(capacity, kFirstCapacity), kGrowthStep);
  size_t grown = capacity > limit_ - step ? limit_ : capacity + step;
  grown = std::min(std::max(grown, needed), limit_);
  if (!Fits(grown)) return false;
  if (!bytes_.Grow(grown, size_)) {
    out_of_memory_ = true;
    return false;
  }
  return true;
}

void ReceivedText::Keep(size_t offset, size_t length) {
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  if (length > 0 && offset > 0) memmove(bytes_.get(), bytes_.get() + offset, length);
  size_ = length;
}

void ReceivedText::Assign(std::string_view bytes) {
  size_ = 0;
  if (bytes.empty()) return;
  if (bytes.size() > bytes_.capacity()) {
    // `bytes` may lie in the buffer being replaced: copy before letting it go.
    ByteBuffer larger(bytes.size());
    if (!larger) return;
    memcpy(larger.get(), bytes.data(), bytes.size());
    bytes_ = std::move(larger);
  } else {
    memmove(bytes_.get(), bytes.data(), bytes.size());
  }
  size_ = bytes.size();
}

void ReceivedText::Clear() {
  bytes_.reset();
  size_ = 0;
}

void ReceivedText::Reset(size_t limit, unsigned long long reserve, MemoryProbe probe) {
  Clear();
  limit_ = limit;
  over_limit_ = false;
  reserve_ = reserve;
  probe_ = std::move(probe);
  given_ = ~0ull;
  short_of_memory_ = false;
  memory_needed_ = 0;
  memory_available_ = 0;
  out_of_memory_ = false;
  status_ = 0;
}

ByteBuffer ReceivedText::Release(size_t* length) {
  *length = size_;
  ByteBuffer bytes = size_ > 0 ? std::move(bytes_) : ByteBuffer();
  Clear();
  return bytes;
}

}  // namespace zq_camera_service
