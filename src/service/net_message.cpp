/*
 * Manages the bytes a transport record owns. owned_ counts the bytes allocated in data, data_len
 * is the length the record claims, and the length readers clamp to the smaller of the two. Moves,
 * TakeData and ReleaseData hand the buffer over and zero the source's counts, so the source reads
 * as holding no data.
 */
#include "service/net_message.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace zq_camera_service {

namespace {

// This is the largest length data_len can hold. SetBody needs one more byte for its NUL, hence its
// >= where the other setters use >.
constexpr size_t kMaxDataLen = static_cast<size_t>(std::numeric_limits<int32_t>::max());

}  // namespace

NetMessage::NetMessage(NetMessage&& other) noexcept { *this = std::move(other); }

NetMessage& NetMessage::operator=(NetMessage&& other) noexcept {
  // Self-move returns early, because the zeroing at the end would otherwise wipe this record's own
  // counts.
  if (this == &other) return *this;
  id = other.id;
  data_len = other.data_len;
  data = std::move(other.data);
  owned_ = other.owned_;
  method = std::move(other.method);
  url = std::move(other.url);
  header = std::move(other.header);
  timeout = other.timeout;
  max_reply_bytes = other.max_reply_bytes;
  over_limit = other.over_limit;
  fit_in_memory = other.fit_in_memory;
  memory_reserve = other.memory_reserve;
  memory_needed = other.memory_needed;
  memory_available = other.memory_available;
  http_status = other.http_status;
  other.data_len = 0;
  other.owned_ = 0;
  return *this;
}

std::unique_ptr<NetMessage> NetMessage::Clone() const {
  // A copy that lost its bytes would still go out, with an empty body in
  // place of its own: no copy at all is the only safe failure.
  ByteBuffer bytes;
  // A record without owned bytes gets a copy that owns none; the copy still carries data_len, but
  // its length readers give 0.
  if (data != nullptr && owned_ > 0) {
    bytes = ByteBuffer(owned_);
    if (!bytes) return nullptr;
    memcpy(bytes.get(), data.get(), owned_);
  }
  std::unique_ptr<NetMessage> copy(new (std::nothrow) NetMessage());
  if (!copy) return nullptr;
  copy->id = id;
  copy->method = method;
  copy->url = url;
  copy->header = header;
  copy->timeout = timeout;
  copy->max_reply_bytes = max_reply_bytes;
  copy->data_len = data_len;
  copy->over_limit = over_limit;
  copy->fit_in_memory = fit_in_memory;
  copy->memory_reserve = memory_reserve;
  copy->memory_needed = memory_needed;
  copy->memory_available = memory_available;
  copy->http_status = http_status;
  if (bytes) {
    copy->data = std::move(bytes);
    copy->owned_ = owned_;
  }
  return copy;
}

bool NetMessage::SetBody(const void* bytes, size_t length) {
  if (length >= kMaxDataLen || (bytes == nullptr && length > 0)) return false;
  // For example, length 3 allocates 4 bytes, the fourth a NUL, giving owned_ 4 and data_len 4, so
  // BodyLength returns 3.
  ByteBuffer copy(length + 1);
  if (!copy) return false;
  if (length > 0) memcpy(copy.get(), bytes, length);
  copy[length] = '\0';
  data = std::move(copy);
  owned_ = length + 1;
  data_len = static_cast<int32_t>(length + 1);
  return true;
}

bool NetMessage::SetData(const void* bytes, size_t length) {
  if (length > kMaxDataLen || (bytes == nullptr && length > 0)) return false;
  ByteBuffer copy(length);
  // A zero-length buffer may come back empty, so the check applies only when bytes were asked for.
  // AdoptData then clears the record.
  if (length > 0 && !copy) return false;
  if (length > 0) memcpy(copy.get(), bytes, length);
  return AdoptData(std::move(copy), length);
}

bool NetMessage::AdoptData(ByteBuffer bytes, size_t length) {
  if (length > kMaxDataLen || (bytes == nullptr && length > 0)) return false;
  // A zero length drops any buffer passed in, so an empty reply never keeps data.
  if (length == 0) {
    ClearData();
    return true;
  }
  data = std::move(bytes);
  owned_ = length;
  data_len = static_cast<int32_t>(length);
  return true;
}

void NetMessage::ClearData() {
  data.reset();
  owned_ = 0;
  data_len = 0;
}

ByteBuffer NetMessage::ReleaseData(size_t* length) {
  *length = ReplyLength();
  ByteBuffer bytes = std::move(data);
  ClearData();
  return bytes;
}

void NetMessage::TakeData(NetMessage& other) {
  if (this == &other) return;
  data = std::move(other.data);
  owned_ = other.owned_;
  data_len = other.data_len;
  over_limit = other.over_limit;
  memory_needed = other.memory_needed;
  memory_available = other.memory_available;
  http_status = other.http_status;
  // other.data was moved out, so resetting its counts and transport notes leaves it a record
  // without a reply; its request fields stay.
  other.owned_ = 0;
  other.data_len = 0;
  other.over_limit = false;
  other.memory_needed = 0;
  other.memory_available = 0;
  other.http_status = 0;
}

size_t NetMessage::BodyLength() const {
  // A data_len of 1 is a body holding only the NUL, so it gives 0. With data_len 5 and owned_ 5, 4
  // bytes are sent.
  if (data == nullptr || data_len <= 1) return 0;
  return std::min(static_cast<size_t>(data_len) - 1, owned_);
}

size_t NetMessage::ReplyLength() const {
  if (data == nullptr || data_len <= 0) return 0;
  return std::min(static_cast<size_t>(data_len), owned_);
}

std::string NetMessage::Reply() const { return std::string(ReplyView()); }

std::string_view NetMessage::ReplyView() const {
  // Null data gives an empty view over a literal rather than a view built from a null pointer.
  return std::string_view(data.get() == nullptr ? "" : data.get(), ReplyLength());
}

}  // namespace zq_camera_service
