// Makes the program's byte arrays of a given size or more impossible to get
// while it lives, as when the system is out of memory, and lets them be had
// again however the test ends.
#pragma once

#include <cstddef>

#include "base/byte_buffer.h"

namespace zq_test {

struct FailedAllocations {
  explicit FailedAllocations(size_t from) { zq_camera_service::ByteBuffer::FailFromForTest(from); }
  ~FailedAllocations() { zq_camera_service::ByteBuffer::FailFromForTest(0); }
  FailedAllocations(const FailedAllocations&) = delete;
  FailedAllocations& operator=(const FailedAllocations&) = delete;
};

}  // namespace zq_test
