// How long the camera link waits for the reply to the request in flight
// before it gives the connection up and asks again on a new one. A camera
// software busy at boot (encoder set-up, a slow flash) may take longer than
// the first bound; each time-out in a row of the same request doubles the
// bound, so that a slow peer is given ever more room instead of being asked
// again at a pace it can never meet. A reply brings the first bound back.
#pragma once

#include <chrono>
#include <string>

namespace zq_camera_service {

class IpcReplyBound {
 public:
  // Four doublings: 10 s grows to 160 s. A camera software that has not
  // answered a read-only query within minutes is hung, not busy, and a hung
  // connection is still replaced within three minutes.
  static constexpr int kDoublings = 4;

  explicit IpcReplyBound(std::chrono::milliseconds first) : first_(first), current_(first) {}

  // The bound for a send of `request_id`: grown by its own time-outs in a
  // row, the first bound for any other request.
  std::chrono::milliseconds For(const std::string& request_id);
  // The bound of `request_id` ran out.
  void TimedOut(const std::string& request_id);
  // A reply came: the next request starts from the first bound.
  void Answered();
  std::chrono::milliseconds longest() const { return first_ * (1 << kDoublings); }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds current_;
  std::string timed_out_;  // the request whose time-outs grew current_
};

}  // namespace zq_camera_service
