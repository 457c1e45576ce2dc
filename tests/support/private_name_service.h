// Name look-ups of a service child that never leave this machine: the child
// runs in a mount namespace of its own with a resolv.conf naming only
// 127.0.0.1, a hosts file and a name-service switch of the test's bound over
// the system's, and a name server on 127.0.0.1:53 that reads every query and
// never answers, as on a network that drops outbound DNS.
//
//   std::string why = zq_test::PrivateNameServiceUnavailable();
//   if (!why.empty()) GTEST_SKIP() << why;
//   zq_test::SilentNameServer server;            // in the test's own network
//   zq_test::NameServiceFiles files("127.0.0.1 receiver.example.invalid\n");
//   zq_test::ProgramCommand command = files.Command(ZQ_SERVICE_BINARY);
//   zq_test::ChildProcess service(env, command.program, command.args);
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/child_process.h"
#include "support/files.h"

namespace zq_test {

// "" when this machine lets a child bind files over /etc in a mount
// namespace of its own; otherwise why not: each of the three files that is
// missing, and the namespace refused, are named apart.
std::string PrivateNameServiceUnavailable();

// The files a child sees in place of the system's: "resolv.conf" naming
// 127.0.0.1 alone (5 s per try, two tries: what the fault was measured
// with), "hosts" with localhost and `extra_hosts`, and "nsswitch.conf" that
// asks those two and nothing else for names.
class NameServiceFiles {
 public:
  explicit NameServiceFiles(const std::string& extra_hosts = "");
  const std::string& dir() const { return dir_.path(); }
  // unshare(1) and a shell that binds the files and execs `program`: the
  // child process is `program` itself, in its own mount namespace.
  ProgramCommand Command(const std::string& program) const;

 private:
  TempDir dir_;
};

// A UDP socket on 127.0.0.1:53 that counts the queries it reads and answers
// none. Bind it only in a network of the test's own.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // "" once it listens; otherwise why not.
  const std::string& error() const { return error_; }
  size_t queries() const { return queries_.load(); }

 private:
  void Serve();

  zq_camera_service::UniqueFd socket_;
  zq_camera_service::UniqueFd stop_;
  std::string error_;
  std::atomic<size_t> queries_{0};
  std::thread thread_;
};

}  // namespace zq_test
