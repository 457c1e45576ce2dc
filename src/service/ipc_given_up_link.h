// A connection to the camera software that the link stopped waiting on when
// the reply to its request did not come within the bound. Nothing is sent on
// it any more (requests and replies alternate on a connection), but it stays
// open and is read beside the new connection, so that the reply it owes is
// taken when it comes: a camera software that answers just after the bound
// gets through on its first answer, and the log says that the reply came.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "service/ipc_frame_reader.h"

namespace zq_camera_service {

class IpcGivenUpLink {
 public:
  // Takes `socket`, with the bytes of the stream already read from it, as
  // owing the reply to `request_id`, sent at `sent_at`. A connection held
  // before is closed: its reply is two bounds overdue.
  void Adopt(UniqueFd socket, IpcFrameReader reader, std::string request_id,
             std::chrono::steady_clock::time_point sent_at);
  void Close();
  // -1 when no connection is held (poll leaves it out).
  int fd() const { return socket_.get(); }
  bool open() const { return socket_.valid(); }
  const std::string& request_id() const { return request_id_; }
  std::chrono::steady_clock::time_point sent_at() const { return sent_at_; }
  // One receive; the whole frames it completed are appended to `frames`.
  // False when the connection ended, failed or broke its framing (it is
  // closed then; the frames taken before are still handed back).
  bool Read(std::vector<std::string>* frames);

 private:
  UniqueFd socket_;
  IpcFrameReader reader_;
  std::string request_id_;
  std::chrono::steady_clock::time_point sent_at_;
};

}  // namespace zq_camera_service
