/*
 * Redirects a descriptor, standard output by default, into a file in a temporary directory for the
 * life of a StdoutCapture, and restores it on destruction. A process-wide record, guarded by a
 * mutex, counts the active captures of descriptor 1 and keeps a copy of the standard output from
 * before the first of them, for WritePastStdoutCapture. The last capture of descriptor 1 to end
 * closes that copy.
 */
#include "support/stdout_capture.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "base/fd_write.h"
#include "support/child_process.h"

namespace zq_test {

namespace {

// The standard output from before the first of the active captures of it,
// held in a descriptor of its own: captures may end in any order, and each
// closes the descriptor it saved.
struct UncapturedStdout {
  std::mutex mutex;
  int captures = 0;
  int fd = -1;
};

UncapturedStdout& Uncaptured() {
  static UncapturedStdout* uncaptured = new UncapturedStdout;  // outlives every capture
  return *uncaptured;
}

}  // namespace

StdoutCapture::StdoutCapture(int target) : dir_("zqcapture"), path_(dir_ / "stdout"), fd_(target) {
  // Flushing first sends what stdio had buffered to the old target rather than into the capture
  // file.
  fflush(stdout);
  fflush(stderr);
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open the capture file");
  UncapturedStdout& uncaptured = Uncaptured();
  std::lock_guard<std::mutex> lock(uncaptured.mutex);
  saved_fd_ = dup(fd_);
  // Only the first capture of descriptor 1 keeps the original, since a nested capture's saved_fd_
  // points at the outer capture's file; the copy is close-on-exec so children do not inherit it.
  if (fd_ == STDOUT_FILENO && uncaptured.captures++ == 0) uncaptured.fd = fcntl(saved_fd_, F_DUPFD_CLOEXEC, 0);
  dup2(fd, fd_);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  fflush(stdout);
  fflush(stderr);
  UncapturedStdout& uncaptured = Uncaptured();
  std::lock_guard<std::mutex> lock(uncaptured.mutex);
  // Puts back whatever the descriptor was at construction, which is an outer capture's file when
  // captures nest.
  dup2(saved_fd_, fd_);
  close(saved_fd_);
  if (fd_ == STDOUT_FILENO && --uncaptured.captures == 0) {
    close(uncaptured.fd);
    uncaptured.fd = -1;
  }
}

std::string StdoutCapture::Text() {
  fflush(stdout);
  fflush(stderr);
  return ReadFile(path_);
}

bool StdoutCapture::WaitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t count) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Re-reads the whole file every 20 ms; with a 1000 ms timeout that is about 50 reads before it
  // gives up.
  while (CountOccurrences(Text(), needle) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool WritePastStdoutCapture(const std::string& text) {
  UncapturedStdout& uncaptured = Uncaptured();
  std::lock_guard<std::mutex> lock(uncaptured.mutex);
  // A descriptor of -1 means no capture of standard output is active, so nothing is written and
  // the result is false.
  return uncaptured.fd >= 0 && zq_camera_service::WriteAll(uncaptured.fd, text.data(), text.size());
}

}  // namespace zq_test
