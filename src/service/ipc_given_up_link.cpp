/*
 * Keeps the connection given up on a timed-out request: Adopt takes over the socket, its partly
 * read stream and the owed id, and Read feeds each receive through the frame reader.
 */
#include "service/ipc_given_up_link.h"

#include <cerrno>
#include <memory>

#include "base/socket_io.h"

namespace zq_camera_service {

namespace {

// A reply is a few hundred bytes; larger frames come over several reads.
constexpr int kReadSize = 64 * 1024;

}  // namespace

void IpcGivenUpLink::Adopt(UniqueFd socket, IpcFrameReader reader, std::string request_id,
                           std::chrono::steady_clock::time_point sent_at) {
  socket_ = std::move(socket);
  reader_ = std::move(reader);
  request_id_ = std::move(request_id);
  sent_at_ = sent_at;
}

void IpcGivenUpLink::Close() {
  socket_.reset();
  reader_.Clear();
  request_id_.clear();
}

bool IpcGivenUpLink::Read(std::vector<std::string>* frames) {
  if (!socket_.valid()) return false;
  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  int received = ReceiveSome(socket_.get(), buffer.get(), kReadSize, EBADF);
  if (received > 0) reader_.Append(buffer.get(), static_cast<size_t>(received));
  std::string frame;
  IpcFrameReader::Result result;
  while ((result = reader_.Next(&frame)) == IpcFrameReader::kFrameReady) frames->push_back(std::move(frame));
  // A receive of zero or less, or broken framing, ends the link; the frames completed before it
  // are already in `frames` when it closes.
  if (received > 0 && result != IpcFrameReader::kBrokenStream) return true;
  Close();
  return false;
}

}  // namespace zq_camera_service
