/*
 * Doubles the bound on each time-out of one request, capped at longest(); For or TimedOut with any
 * other id resets it first, e.g. 10 s, 20 s, 40 s, then 10 s again.
 */
#include "service/ipc_reply_bound.h"

#include <algorithm>

namespace zq_camera_service {

std::chrono::milliseconds IpcReplyBound::For(const std::string& request_id) {
  if (request_id != timed_out_) Answered();
  return current_;
}

void IpcReplyBound::TimedOut(const std::string& request_id) {
  if (request_id != timed_out_) Answered();
  timed_out_ = request_id;
  current_ = std::min(current_ * 2, longest());
}

void IpcReplyBound::Answered() {
  current_ = first_;
  timed_out_.clear();
}

}  // namespace zq_camera_service
