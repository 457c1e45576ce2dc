/*
 * Keeps a child's name look-ups on this machine. A temporary directory holds the child's own
 * resolv.conf, hosts and nsswitch.conf, and a command binds them over /etc in a mount namespace of
 * the child's own. A loopback UDP listener on port 53 counts the queries it gets and answers none.
 * PrivateNameServiceUnavailable checks the three system files and the namespace, then runs grep
 * through that same command to prove the bind takes effect. SilentNameServer binds before it
 * starts its serving thread, and its destructor wakes that thread through an eventfd and joins it.
 */
#include "support/private_name_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zq_test {

namespace {

// Binds the three files over the system's, then runs the program with its
// arguments in the same process.
const char* const kBindScript =
    "mount --bind \"$1/resolv.conf\" /etc/resolv.conf && mount --bind \"$1/hosts\" /etc/hosts && "
    "mount --bind \"$1/nsswitch.conf\" /etc/nsswitch.conf && shift && exec \"$@\"";

}  // namespace

NameServiceFiles::NameServiceFiles(const std::string& extra_hosts) : dir_("zqnames") {
  WriteFile(dir_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  WriteFile(dir_ / "hosts", "127.0.0.1 localhost\n" + extra_hosts);
  WriteFile(dir_ / "nsswitch.conf",
            "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\nnetworks: files\n"
            "protocols: files\nservices: files\nethers: files\nrpc: files\nnetgroup: files\n");
}

ProgramCommand NameServiceFiles::Command(const std::string& program) const {
  // The directory goes first so the script sees it as $1; after the script's shift, "$@" is the
  // program alone, which exec then runs in place of the shell.
  return ShellInOwnMountNamespace(kBindScript, {dir(), program});
}

std::string PrivateNameServiceUnavailable() {
  // A bind needs a file to cover: a minimal root may have no hosts file, a
  // container no resolv.conf. Each missing one is named, apart from whether
  // the namespace itself is refused.
  std::string why;
  for (const char* path : {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf"}) {
    if (access(path, F_OK) != 0) why += std::string(why.empty() ? "" : "; ") + "no " + path + " to bind the test's own over";
  }
  const std::string no_namespace = PrivateMountNamespaceUnavailable();
  if (!no_namespace.empty()) why += (why.empty() ? "" : "; ") + no_namespace;
  if (!why.empty()) return why;
  // grep -qx succeeds only when the child sees the exact nameserver line, that is, when the test's
  // resolv.conf and not the system's is bound over /etc/resolv.conf.
  NameServiceFiles files;
  ProgramCommand command = files.Command("/bin/grep");
  command.args.insert(command.args.end(), {"-qx", "nameserver 127.0.0.1", "/etc/resolv.conf"});
  return RunsHere(command, "no mount namespace of the test's own with its resolv.conf bound over the system's");
}

SilentNameServer::SilentNameServer()
    : socket_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), stop_(eventfd(0, EFD_CLOEXEC)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(53);
  if (!socket_.valid() || !stop_.valid()) {
    error_ = std::string("socket: ") + strerror(errno);
    return;
  }
  if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error_ = std::string("bind 127.0.0.1:53: ") + strerror(errno);
    return;
  }
  // The thread starts only after both descriptors are valid and the bind succeeded; on any earlier
  // return error_ is set and no thread exists, which is what the destructor's joinable() check
  // relies on.
  thread_ = std::thread([this] { Serve(); });
}

SilentNameServer::~SilentNameServer() {
  if (thread_.joinable()) {
    // Writing 1 to the eventfd makes it readable, which wakes the poll in Serve even when no query
    // ever arrives.
    uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

void SilentNameServer::Serve() {
  char query[4096];
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // The poll has no timeout; EINTR retries, and any other poll failure ends the thread while
    // queries_ keeps its count.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor is checked first, so a query waiting on the socket cannot delay the end.
    if (fds[1].revents != 0) return;
    // Each datagram read counts one query; one longer than 4096 bytes is cut to fit but still
    // counted once.
    if (recv(socket_.get(), query, sizeof query, MSG_DONTWAIT) > 0) ++queries_;
  }
}

}  // namespace zq_test
