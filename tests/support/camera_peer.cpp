/*
 * Wraps the fake camera peer so it always listens on the fixed port, with `options.port`
 * overridden by both constructors. The fixed-ports lock is taken first because lock_ is declared
 * before peer_. Start turns a failed listen into an exception.
 */
#include "support/camera_peer.h"

#include <stdexcept>

namespace zq_test {

namespace {

zq_fakes::CameraIpcPeer::Options OnFixedPort(zq_fakes::CameraIpcPeer::Options options) {
  options.port = CameraPeer::kPort;
  return options;
}

zq_fakes::CameraIpcPeer::Options FixedPortOptions(std::chrono::milliseconds delay, zq_fakes::CameraPeerFault fault) {
  zq_fakes::CameraIpcPeer::Options options;
  options.delay = delay;
  options.fault = fault;
  return OnFixedPort(options);
}

}  // namespace

CameraPeer::CameraPeer(std::chrono::milliseconds delay, zq_fakes::CameraPeerFault fault, Listen listen)
    : peer_(FixedPortOptions(delay, fault)) {
  if (listen == Listen::kNow) Start();
}

CameraPeer::CameraPeer(zq_fakes::CameraIpcPeer::Options options) : peer_(OnFixedPort(std::move(options))) { Start(); }

void CameraPeer::Start() {
  if (!peer_.Start()) throw std::runtime_error("the fake camera peer cannot listen on 127.0.0.1:9658");
}

}  // namespace zq_test
