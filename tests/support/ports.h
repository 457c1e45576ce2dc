// Loopback ports for tests, and the lock that serialises tests using the
// fixed ports of the system (the camera peer's 9658, ...) across test
// processes and across checkouts building on one machine.
#pragma once

#include <cstdint>
#include <utility>

#include "base/unique_fd.h"

namespace zq_test {

// A port that was free on 127.0.0.1 a moment ago. Nothing keeps it free:
// for a port that code under test must find closed, use ClosedTcpPort.
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();

// A loopback TCP port that is bound and never listened on, for as long as
// this lives: a connection to it is refused, and the kernel hands it to no
// other socket, neither to a bind nor as the local end of a connect (a
// connect to a closed port in the ephemeral range can otherwise meet
// itself). A port that was merely free a moment ago can be taken by another
// test, or by the very connects that are meant to be refused.
class ClosedTcpPort {
 public:
  ClosedTcpPort();  // throws when no port can be bound
  uint16_t port() const { return port_; }
  // Hands the bound socket over, for a peer that starts listening on it
  // (the port then stays taken throughout).
  zq_camera_service::UniqueFd Release() { return std::move(socket_); }
  // Lets the port go, for a server that can only bind it itself: only the
  // moment until that bind is left open.
  void Free() { socket_.reset(); }

 private:
  zq_camera_service::UniqueFd socket_;
  uint16_t port_ = 0;
};

// Holds an exclusive flock on a file in /tmp while alive; nested holders in
// one process share the lock. Takes nothing once FixedPortsAreOurs() ran.
class FixedPortsLock {
 public:
  FixedPortsLock();
  ~FixedPortsLock();
  FixedPortsLock(const FixedPortsLock&) = delete;
  FixedPortsLock& operator=(const FixedPortsLock&) = delete;
};

// The process has a network of its own (see own_network.h): nobody else
// can be on its fixed ports, so FixedPortsLock need not wait for anyone.
void FixedPortsAreOurs();

}  // namespace zq_test
