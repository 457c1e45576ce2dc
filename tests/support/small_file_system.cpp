/*
 * Gives code a tmpfs of a chosen size on a directory without touching the machine's mounts, in one
 * of two ways. A forked child can unshare its mount namespace, with a user namespace mapping
 * itself to root when not root, make / private and mount the tmpfs, then run a callback and report
 * back through a pipe. A command for unshare(1) can mount the tmpfs, optionally seed it, and exec
 * a program. PrivateMountsUnavailable tries both ways on a 1 MiB probe, and SeenBy reaches a
 * child's view of its mounts through /proc/PID/root.
 */
#include "support/small_file_system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd_write.h"
#include "support/files.h"

namespace zq_test {

namespace {

// The whole text must go in one write; a short write counts as failure.
bool WriteProcFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Reads errno at once, so it must be called straight after the failing call.
std::string Refused(const std::string& what) { return what + ": " + strerror(errno); }

// In the child: a mount namespace of its own (inside a user namespace when
// not root), nothing shared back, and the tmpfs on `directory`. "" once
// mounted; otherwise which step the kernel refused, and why.
std::string MountPrivately(const std::string& directory, size_t bytes) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // Root can unshare the mount namespace directly; any other user first needs a user namespace in
  // which it holds the right to mount.
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) return Refused("unshare(CLONE_NEWNS)");
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Refused("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // setgroups must be denied before an unprivileged process may write gid_map. For uid 1000 the
    // map "0 1000 1" makes id 0 inside stand for 1000 outside, one id wide.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return Refused("mapping this user to root in its own user namespace");
    }
  }
  // Without a recursive private /, a mount made below a shared mount would propagate back into the
  // parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Refused("making / private");
  std::string options = "size=" + std::to_string(bytes);
  // For bytes = 1 << 20 the options are "size=1048576".
  if (mount("zq-small", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return Refused("mounting a tmpfs");
  }
  return "";
}

// The child's exit status when it could not mount; what it reported is why.
constexpr int kNotMounted = 99;

}  // namespace

std::optional<std::string> RunOnSmallFileSystem(const std::string& directory, size_t bytes,
                                                const std::function<std::string()>& body, std::string* why_not) {
  int report[2];
  if (pipe(report) != 0) return std::nullopt;
  // Flushing every stdio stream before the fork stops buffered output from being written twice,
  // once by each process.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(report[0]);
    const std::string refused = MountPrivately(directory, bytes);
    if (!refused.empty()) {
      zq_camera_service::WriteAll(report[1], refused.data(), refused.size());
      // _exit skips the atexit handlers and stdio buffers the child inherited from the test
      // process.
      _exit(kNotMounted);
    }
    const std::string text = body();
    // Status 98 means the report could not be written whole; the parent then says only that the
    // child failed.
    _exit(zq_camera_service::WriteAll(report[1], text.data(), text.size()) ? 0 : 98);
  }
  // The parent must drop its copy of the write end, or the read loop would never see end of file
  // once the child is done.
  close(report[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  // Waits out EINTR so the status is always that of the ended child.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal or exiting other than 0 or 99 leaves "the child failed" in why_not.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  if (why_not != nullptr) {
    *why_not = WIFEXITED(status) && WEXITSTATUS(status) == kNotMounted ? text : "the child failed";
  }
  return std::nullopt;
}

SmallFileSystemCommand RunProgramOnSmallFileSystem(const std::string& directory, size_t bytes,
                                                   const std::string& program, const std::string& seed) {
  // $1 is the directory, $2 the program and $3 the seed, in the order of the argument list passed
  // below.
  std::string script = "mount -t tmpfs -o size=" + std::to_string(bytes) + " zq-small \"$1\" && ";
  // "$3/." copies the seed's contents, hidden files included; cp -a keeps their modes and times.
  if (!seed.empty()) script += "cp -a \"$3/.\" \"$1/\" && ";
  script += "exec \"$2\"";
  return ShellInOwnMountNamespace(script, {directory, program, seed});
}

std::string SeenBy(pid_t pid, const std::string& path) { return "/proc/" + std::to_string(pid) + "/root" + path; }

std::string PrivateMountsUnavailable() {
  std::string why = PrivateMountNamespaceUnavailable();
  if (!why.empty()) return why;
  TempDir probe("zqmount");
  // The first probe uses the system calls directly.
  if (!RunOnSmallFileSystem(probe.path(), 1 << 20, [] { return std::string(); }, &why)) {
    return "no tmpfs in a private mount namespace: " + why;
  }
  // The second probe tests the unshare(1) path separately, since tests running a program use that
  // path instead.
  return RunsHere(RunProgramOnSmallFileSystem(probe.path(), 1 << 20, "/bin/true"),
                  "unshare(1) cannot mount a tmpfs here");
}

}  // namespace zq_test
