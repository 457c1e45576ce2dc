/*
 * Counts opens of the directories directly inside one directory through a nonblocking inotify
 * descriptor that the constructor sets up. Collect drains the queued events into per-name tallies
 * and Opens reads them, so Collect must run before Opens can show recent opens.
 */
#include "support/directory_opens.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace zq_test {

DirectoryOpens::DirectoryOpens(const std::string& directory) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_.valid() || inotify_add_watch(fd_.get(), directory.c_str(), IN_OPEN | IN_ONLYDIR) < 0) {
    ADD_FAILURE() << "cannot watch " << directory << ": " << strerror(errno);
    lost_ = true;
  }
}

bool DirectoryOpens::Collect() {
  if (!fd_.valid()) return false;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(fd_.get(), buffer, sizeof buffer);
    // With IN_NONBLOCK an empty queue ends the drain with EAGAIN, the only success; end of file,
    // any other error or an earlier overflow yields false.
    if (n <= 0) return n < 0 && errno == EAGAIN && !lost_;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) lost_ = true;
      if ((event->mask & IN_ISDIR) != 0 && event->len > 0) ++opens_[event->name];
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

int DirectoryOpens::Opens(const std::string& name) const {
  auto found = opens_.find(name);
  return found == opens_.end() ? 0 : found->second;
}

}  // namespace zq_test
