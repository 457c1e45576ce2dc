// The bytes one HTTP transfer receives, bounded by the request's limit and
// held in the very array that becomes the reply record's data, so a reply
// is never copied on its way from libcurl to the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/byte_buffer.h"

namespace zq_camera_service {

// Bytes the system can still give; nullopt when that cannot be told
// (base/available_memory.h).
using MemoryProbe = std::function<std::optional<unsigned long long>()>;

class ReceivedText {
 public:
  explicit ReceivedText(size_t limit = 0) : limit_(limit) {}
  ReceivedText(ReceivedText&& other) noexcept;
  ReceivedText& operator=(ReceivedText&& other) noexcept;
  ReceivedText(const ReceivedText&) = delete;
  ReceivedText& operator=(const ReceivedText&) = delete;

  // The peer announced that `length` more bytes follow (its Content-Length):
  // room for exactly that many is made at once, so the text never grows by
  // copying. False, and the text over its limit, when they could not fit.
  bool Expect(size_t length);
  // Appends `length` bytes; false, keeping nothing of them, when the text
  // would grow past the limit (once refused, the text stays over its limit),
  // when its probe says the growth does not fit (the text is then short of
  // memory for good) or when the memory for them cannot be had.
  bool Append(const char* bytes, size_t length);
  // Keeps only the `length` bytes at `offset`, moved to the front in place.
  void Keep(size_t offset, size_t length);
  // Replaces the text by `bytes` (a status code), within the buffer held.
  void Assign(std::string_view bytes);
  // Drops the bytes and the buffer; the limit stays.
  void Clear();
  // Empties the text and gives a new limit, as at the start of a transfer.
  // With a probe, every sizing of the text (an announced length, each
  // growth) is first weighed against what the probe says the system can
  // give, counting `reserve` bytes more for what the caller will hold beside
  // the text; one that does not fit leaves the text short of memory.
  void Reset(size_t limit, unsigned long long reserve = 0, MemoryProbe probe = nullptr);
  // Hands the buffer over (null when empty) and its length; the text is left empty.
  ByteBuffer Release(size_t* length);

  std::string_view View() const { return std::string_view(bytes_ ? bytes_.get() : "", size_); }
  size_t size() const { return size_; }
  size_t limit() const { return limit_; }
  size_t capacity() const { return bytes_.capacity(); }
  bool over_limit() const { return over_limit_; }
  bool short_of_memory() const { return short_of_memory_; }
  // Short of memory: the bytes the refused sizing would have held with the
  // reserve, and the most the system could give the text.
  unsigned long long memory_needed() const { return memory_needed_; }
  unsigned long long memory_available() const { return memory_available_; }
  // An allocation for the bytes failed.
  bool out_of_memory() const { return out_of_memory_; }
  // HTTP status of the final answer, 0 when none came; the transport sets it.
  long status() const { return status_; }
  void set_status(long status) { status_ = status; }

 private:
  // Whether `length` more bytes stay within the limit; once they would not,
  // the text is over its limit for good. Nothing is admitted once the text
  // is short of memory either.
  bool Admits(size_t length);
  // Whether a text of `capacity` bytes fits what the probe says the system
  // can give; once one does not, the text is short of memory for good.
  bool Fits(size_t capacity);
  // Room for `needed` bytes: the buffer doubles up to a step, then grows a
  // step at a time, but never past the limit, so no text costs more than its
  // limit. False when it does not fit or the memory cannot be had.
  bool Reserve(size_t needed);

  ByteBuffer bytes_;
  size_t size_ = 0;
  size_t limit_ = 0;
  bool over_limit_ = false;
  unsigned long long reserve_ = 0;
  MemoryProbe probe_;
  // The least the system could give the text at any weighing so far.
  unsigned long long given_ = ~0ull;
  bool short_of_memory_ = false;
  unsigned long long memory_needed_ = 0;
  unsigned long long memory_available_ = 0;
  bool out_of_memory_ = false;
  long status_ = 0;
};

}  // namespace zq_camera_service
