/*
 * A fake TCP server on loopback plays the camera end of a framed IPC link for tests. Start binds
 * and listens, then starts an accept thread. Each accepted connection is served on its own thread,
 * or inline when one_connection_at_a_time is set. A serving thread reads whole kBlockSize blocks,
 * checks each with InspectRequest, records it in requests_, and writes a frame built by BuildReply
 * and shaped by WriteReply and WriteAfterReply for the fault in force. Counters, the request log,
 * options_ and stopping_ live under mutex_, and changed_ is notified after each change so the
 * WaitFor calls and Pause wake. Stop sets stopping_ and wakes every poll through the wake pipe,
 * then joins the threads.
 */
#include "fakes/camera_ipc_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <rapidjson/document.h>

#include "base/socket_io.h"

namespace zq_fakes {

namespace {

// The peer reads and writes the frame header on its own, byte by byte, so a
// fault in the service's header code cannot hide behind a shared one.
constexpr int kHeaderSize = 40;

// Reads the 32-bit word at byte offset 4*index as little-endian, whatever the host order. For
// example, the bytes 28 00 00 00 give 40.
int32_t Word(const char* block, int index) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block) + 4 * index;
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

// The inverse of Word: the least significant byte goes first, so 40 becomes 28 00 00 00. The frame
// must already hold at least 4*index+4 bytes.
void PutWord(std::string& frame, int index, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) frame[4 * index + i] = static_cast<char>((bits >> (8 * i)) & 0xff);
}

// ParseCameraPeerFault and CameraPeerFaultName both scan this table in order. A fault left out of
// it fails to parse and is named "?".
const struct {
  CameraPeerFault fault;
  const char* name;
} kFaultNames[] = {
    {CameraPeerFault::kNone, "none"},
    {CameraPeerFault::kSilent, "silent"},
    {CameraPeerFault::kWrongHeaderSize, "wrong-header-size"},
    {CameraPeerFault::kBodyType2, "body-type-2"},
    {CameraPeerFault::kPaddedReply, "padded-reply"},
    {CameraPeerFault::kWrongId, "wrong-id"},
    {CameraPeerFault::kCloseAfterRequest, "close-after-request"},
    {CameraPeerFault::kSplitHeaderBody, "split-header-body"},
    {CameraPeerFault::kByteByByte, "byte-by-byte"},
    {CameraPeerFault::kLargeBody, "large-body"},
    {CameraPeerFault::kCloseThenAnswer, "close-then-answer"},
    {CameraPeerFault::kMergedReplies, "merged-replies"},
    {CameraPeerFault::kHugeNumber, "huge-number"},
    {CameraPeerFault::kStrayFirst, "stray-first"},
    {CameraPeerFault::kStraysFirst, "strays-first"},
    {CameraPeerFault::kStrayAfter, "stray-after"},
    {CameraPeerFault::kRepeatedReply, "repeated-reply"},
    {CameraPeerFault::kSilentThenAnswer, "silent-then-answer"},
};

// Checks one request block as the link must lay it down.
CameraPeerRequest InspectRequest(const char* block, size_t length) {
  // Checks stop at the first problem and return with the header words read so far; well_formed
  // stays false.
  CameraPeerRequest request;
  request.header_size = Word(block, 0);
  request.body_size = Word(block, 1);
  request.body_type = Word(block, 2);
  if (request.header_size != kHeaderSize) {
    request.problem = "header_size " + std::to_string(request.header_size);
    return request;
  }
  // The body must fit in the block after the 40-byte header. With a 1048576-byte block, body_size
  // may be at most 1048536.
  if (request.body_size < 0 || request.body_size > static_cast<int32_t>(length) - kHeaderSize) {
    request.problem = "body_size " + std::to_string(request.body_size);
    return request;
  }
  if (request.body_type != 1) {
    request.problem = "body_type " + std::to_string(request.body_type);
    return request;
  }
  // The words at offsets 12, 16 and 20 must each be 1, as BuildReply writes them.
  for (int i = 3; i < 6; ++i) {
    if (Word(block, i) != 1) {
      request.problem = "word at offset " + std::to_string(4 * i) + " is " + std::to_string(Word(block, i));
      return request;
    }
  }
  for (int i = 24; i < kHeaderSize; ++i) {
    if (block[i] != 0) {
      request.problem = "reserved byte " + std::to_string(i) + " not zero";
      return request;
    }
  }
  size_t end = kHeaderSize + static_cast<size_t>(request.body_size);
  // The body is kept before the padding check, so a request that fails on padding still carries
  // its body.
  request.body.assign(block + kHeaderSize, static_cast<size_t>(request.body_size));
  for (size_t i = end; i < length; ++i) {
    if (block[i] != 0) {
      request.problem = "padding byte " + std::to_string(i) + " not zero";
      return request;
    }
  }
  // The JSON only supplies request_id and has no bearing on well_formed. Bad JSON, a non-object,
  // or a missing or non-string "RequestId" all leave the id empty.
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(request.body.data(), request.body.size());
  if (!document.HasParseError() && document.IsObject()) {
    auto id = document.FindMember("RequestId");
    if (id != document.MemberEnd() && id->value.IsString()) {
      request.request_id.assign(id->value.GetString(), id->value.GetStringLength());
    }
  }
  request.well_formed = true;
  return request;
}

}  // namespace

// On an unknown name this returns false and leaves *fault untouched.
bool ParseCameraPeerFault(const std::string& name, CameraPeerFault* fault) {
  for (const auto& entry : kFaultNames) {
    if (name == entry.name) {
      *fault = entry.fault;
      return true;
    }
  }
  return false;
}

const char* CameraPeerFaultName(CameraPeerFault fault) {
  for (const auto& entry : kFaultNames) {
    if (entry.fault == fault) return entry.name;
  }
  return "?";
}

void PrintTo(CameraPeerFault fault, std::ostream* out) { *out << CameraPeerFaultName(fault); }

CameraIpcPeer::CameraIpcPeer() : CameraIpcPeer(Options()) {}

CameraIpcPeer::CameraIpcPeer(Options options) : options_(std::move(options)) {}

CameraIpcPeer::~CameraIpcPeer() { Stop(); }

// Calling this again while a listener is held does nothing and succeeds. Port 0 lets the kernel
// choose; the other Start reads back the port it got.
bool CameraIpcPeer::Start() {
  if (listener_.valid()) return true;
  zq_camera_service::UniqueFd bound(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!bound.valid()) return false;
  int on = 1;
  // A fixed port may still have connections of an earlier run in TIME_WAIT.
  setsockopt(bound.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.port);
  if (bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  return Start(std::move(bound));
}

// The wake pipe is made before anything else, since the threads started below poll it.
bool CameraIpcPeer::Start(zq_camera_service::UniqueFd bound) {
  if (listener_.valid()) return true;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  wake_read_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);

  listener_ = std::move(bound);
  // These are set on the listener before listen(), so that accepted connections take them up.
  if (options_.receive_buffer > 0) {
    setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
  }
  if (options_.max_segment > 0) {
    setsockopt(listener_.get(), IPPROTO_TCP, TCP_MAXSEG, &options_.max_segment, sizeof options_.max_segment);
  }
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // The valid() check also catches an invalid socket handed in by the caller.
  if (!listener_.valid() || listen(listener_.get(), 8) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    listener_.reset();
    return false;
  }
  // Read back through getsockname, so port() is right even when port 0 was asked for.
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread(&CameraIpcPeer::AcceptLoop, this);
  return true;
}

// Only the first call does anything, so the destructor's call after an explicit Stop returns at
// once.
void CameraIpcPeer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes Pause and Serve's delay wait, which watch stopping_ rather than the pipe.
  changed_.notify_all();
  // Every thread of the peer polls the wake pipe beside its socket.
  if (wake_write_.valid()) {
    char byte = 1;
    // The byte is never read, so the pipe stays readable and every later poll on it returns at
    // once.
    ssize_t ignored = write(wake_write_.get(), &byte, 1);
    (void)ignored;
  }
  // The acceptor is joined first, because it alone adds to servers_ and could still do so.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& server : servers_) server.join();
  servers_.clear();
  listener_.reset();
}

// Serve copies options_ once per request, so a new fault applies from the next request read on any
// connection.
void CameraIpcPeer::SetFault(CameraPeerFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.fault = fault;
}

void CameraIpcPeer::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.delay = delay;
}

void CameraIpcPeer::SetEventLogger(std::function<void(const std::string&)> logger) {
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = std::move(logger);
}

std::vector<CameraPeerRequest> CameraIpcPeer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t CameraIpcPeer::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

size_t CameraIpcPeer::Replies() {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_;
}

size_t CameraIpcPeer::StrayFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return strays_;
}

std::vector<size_t> CameraIpcPeer::EndedConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

// Connection numbers count from 1. The predicate is tested before waiting, so a connection that
// has already ended gives true at once.
bool CameraIpcPeer::WaitForEnd(size_t number, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return std::find(ended_.begin(), ended_.end(), number) != ended_.end(); });
}

bool CameraIpcPeer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool CameraIpcPeer::WaitForConnections(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

bool CameraIpcPeer::WaitForReplies(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return replies_ >= count; });
}

bool CameraIpcPeer::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

// The logger is copied under the lock and called outside it. A logger that calls a locked getter
// such as Replies() would otherwise deadlock on the non-recursive mutex.
void CameraIpcPeer::Log(const std::string& line) {
  std::function<void(const std::string&)> logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    logger = logger_;
  }
  if (logger) logger(line);
}

// For id "7" with no response_members and kNone, the body is {"Response":{"RequestId":"7"}}, which
// is 30 bytes. The frame is then 70 bytes, with word 1 set to 30. kPaddedReply grows the frame to
// kBlockSize but leaves word 1 at the body's length. The reserved bytes 24 to 39 stay zero.
std::string CameraIpcPeer::BuildReply(const std::string& request_id, const Options& options) {
  std::string id = options.fault == CameraPeerFault::kWrongId ? "not-" + request_id : request_id;
  std::string body = "{\"Response\":{\"RequestId\":\"" + id + "\"";
  if (!options.response_members.empty()) body += "," + options.response_members;
  if (options.fault == CameraPeerFault::kLargeBody) {
    body += ",\"Padding\":\"" + std::string(kLargeBodyPadding, 'x') + "\"";
  }
  if (options.fault == CameraPeerFault::kHugeNumber) body += ",\"Height\":24E308";
  body += "}}";
  std::string frame(kHeaderSize, '\0');
  PutWord(frame, 0, options.fault == CameraPeerFault::kWrongHeaderSize ? 41 : kHeaderSize);
  PutWord(frame, 1, static_cast<int32_t>(body.size()));
  PutWord(frame, 2, options.fault == CameraPeerFault::kBodyType2 ? 2 : 1);
  for (int i = 3; i < 6; ++i) PutWord(frame, i, 1);
  frame += body;
  if (options.fault == CameraPeerFault::kPaddedReply) frame.resize(kBlockSize, '\0');
  return frame;
}

// Once the wake pipe is readable, the loop ends even if a connection is waiting; poll errors other
// than EINTR end it too.
void CameraIpcPeer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int accepted = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) continue;
    size_t number = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Numbers are handed out from 1 in accept order, under the lock that Connections() and
      // WaitForConnections read through.
      number = ++connections_;
    }
    changed_.notify_all();
    Log("connection accepted");
    // When the peer serves inline, this loop does not accept again until Serve returns.
    if (options_.one_connection_at_a_time) {
      // Meanwhile later connections wait in the listen backlog.
      Serve(zq_camera_service::UniqueFd(accepted), number);
      continue;
    }
    // Only this thread touches servers_ until Stop() has joined it.
    servers_.emplace_back(&CameraIpcPeer::Serve, this, zq_camera_service::UniqueFd(accepted), number);
  }
}

// The loop gathers partial reads until length bytes are in. A readable wake pipe wins even when
// data is waiting, and recv returning 0 (end of stream) gives false.
bool CameraIpcPeer::ReadExactly(int fd, char* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    ssize_t n = recv(fd, buffer + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// silenced is decided once per connection from options_. With silent_connections 2, connections 1
// and 2 never answer.
void CameraIpcPeer::Serve(zq_camera_service::UniqueFd connection, size_t number) {
  std::vector<char> block(kBlockSize);
  // This is a connection left unanswered: one of the first silent ones, or
  // the one kSilentThenAnswer picks.
  bool silenced = number <= options_.silent_connections;
  while (ReadExactly(connection.get(), block.data(), block.size())) {
    CameraPeerRequest request = InspectRequest(block.data(), block.size());
    // The time is taken after the whole block has been read, not when its first byte arrived.
    request.arrival = std::chrono::steady_clock::now();
    Options options;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The index stays valid while other threads push_back, because entries are only ever
      // appended. It lets the reply mark this very entry later.
      index = requests_.size();
      requests_.push_back(request);
      options = options_;
    }
    changed_.notify_all();
    Log(request.well_formed ? "request " + request.request_id + ": " + request.body
                            : "malformed request: " + request.problem);
    bool close_now = options.fault == CameraPeerFault::kCloseAfterRequest;
    // closed_once_ is shared by all connections, so only the first request under this fault closes
    // its connection.
    if (options.fault == CameraPeerFault::kCloseThenAnswer) {
      std::lock_guard<std::mutex> lock(mutex_);
      close_now = !closed_once_;
      closed_once_ = true;
    }
    if (close_now) {
      Log("closing the connection");
      // This return skips the ended_ bookkeeping, so a connection the peer drops itself never
      // shows in EndedConnections().
      return;
    }
    // The first connection to get a request under this fault keeps silenced true for all its later
    // requests. Other connections answer.
    if (options.fault == CameraPeerFault::kSilentThenAnswer && !silenced) {
      std::lock_guard<std::mutex> lock(mutex_);
      silenced = !silenced_once_;
      silenced_once_ = true;
    }
    if (silenced) {
      Log("leaving request " + request.request_id + " unanswered on this connection");
      continue;
    }
    // Malformed requests and kSilent are recorded but get no answer, and reading goes on.
    if (!request.well_formed || options.fault == CameraPeerFault::kSilent) continue;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // With a delay of 0, the predicate is checked once and there is no wait. A stop during the
      // delay ends Serve without recording an end.
      if (changed_.wait_for(lock, options.delay, [&] { return stopping_; })) return;
    }
    std::string reply = BuildReply(request.request_id, options);
    if (!WriteReply(connection.get(), request.request_id, reply, options.fault)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++replies_;
      requests_[index].replied = true;
      requests_[index].replied_at = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
    std::string fault = options.fault == CameraPeerFault::kNone
                            ? std::string()
                            : std::string(", fault ") + CameraPeerFaultName(options.fault);
    Log("reply sent for " + request.request_id + " (" + std::to_string(reply.size()) + " bytes" + fault + ")");
    if (!WriteAfterReply(connection.get(), request.request_id, reply, options.fault)) return;
  }
  // The read ended: the other end closed (or broke) the connection, unless
  // the peer itself is stopping.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    ended_.push_back(number);
  }
  changed_.notify_all();
  Log("connection " + std::to_string(number) + " closed by the other end");
}

}  // namespace zq_fakes

namespace zq_fakes {

// This returns true after the whole pause, and false at once if the peer is already stopping or
// stops meanwhile.
bool CameraIpcPeer::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, pause, [&] { return stopping_; });
}

bool CameraIpcPeer::WriteReply(int fd, const std::string& request_id, const std::string& reply,
                               CameraPeerFault mode) {
  switch (mode) {
    case CameraPeerFault::kSplitHeaderBody:
      // The header alone, then the body once the first part has surely been read.
      return zq_camera_service::SendAll(fd, reply.data(), kHeaderSize) && Pause(kSplitPause) &&
             zq_camera_service::SendAll(fd, reply.data() + kHeaderSize, reply.size() - kHeaderSize);
    case CameraPeerFault::kByteByByte: {
      // Without Nagle's delay and with a pause between the writes, each byte
      // reaches the other end on its own.
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // A 70-byte frame takes at least 70 ms this way. TCP_NODELAY stays set for the rest of the
      // connection.
      for (size_t i = 0; i < reply.size(); ++i) {
        if (!zq_camera_service::SendAll(fd, reply.data() + i, 1)) return false;
        if (!Pause(std::chrono::milliseconds(1))) return false;
      }
      return true;
    }
    case CameraPeerFault::kStrayFirst:
    case CameraPeerFault::kStraysFirst: {
      // kStraysFirst sends stray-<id>, stray-<id>-2 and stray-<id>-3, each followed by a 300 ms
      // pause, so the answer comes about 900 ms after the first stray.
      int strays = mode == CameraPeerFault::kStrayFirst ? 1 : kStrayCount;
      for (int n = 1; n <= strays; ++n) {
        if (!WriteStray(fd, request_id, n) || !Pause(kStrayPause)) return false;
      }
      return zq_camera_service::SendAll(fd, reply.data(), reply.size());
    }
    case CameraPeerFault::kMergedReplies: {
      // The first frame answers an id nobody asked for; the second is the answer.
      Options plain;
      plain.response_members.clear();
      std::string both = BuildReply(UnaskedId(request_id), plain) + reply;
      return zq_camera_service::SendAll(fd, both.data(), both.size());
    }
    default:
      // One send of the whole frame.
      return zq_camera_service::SendAll(fd, reply.data(), reply.size());
  }
}

bool CameraIpcPeer::WriteAfterReply(int fd, const std::string& request_id, const std::string& reply,
                                    CameraPeerFault mode) {
  switch (mode) {
    case CameraPeerFault::kStrayAfter:
      return Pause(kStrayPause) && WriteStray(fd, request_id, 1);
    // The repeated frame counts as a stray, not as a reply, so Replies() rises by one only.
    case CameraPeerFault::kRepeatedReply:
      if (!Pause(kStrayPause) || !zq_camera_service::SendAll(fd, reply.data(), reply.size())) return false;
      CountStray("reply for " + request_id + " sent again");
      return true;
    default:
      return true;
  }
}

bool CameraIpcPeer::WriteStray(int fd, const std::string& request_id, int n) {
  // The stray is shaped like a kNone frame with only a RequestId, whatever the fault in force.
  Options plain;
  plain.response_members.clear();
  std::string id = StrayId(request_id, n);
  std::string frame = BuildReply(id, plain);
  // Each stray goes out on its own, so that the other end can read it alone.
  int on = 1;
  // Without Nagle's delay, the small frame is not held back to go out together with the next
  // write.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!zq_camera_service::SendAll(fd, frame.data(), frame.size())) return false;
  CountStray("stray frame " + id + " sent");
  return true;
}

// The count is raised and waiters are woken before logging, so the logger runs without the lock
// held.
void CameraIpcPeer::CountStray(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++strays_;
  }
  changed_.notify_all();
  Log(line);
}

}  // namespace zq_fakes
