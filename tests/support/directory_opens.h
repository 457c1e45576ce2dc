// How often the directories directly inside one directory were opened, by
// name, from the file system's own notifications: whoever opened them
// (this process or a child), however fast or busy the machine. A tree that
// is listed round after round instead of once shows there without a clock.
#pragma once

#include <map>
#include <string>

#include "base/unique_fd.h"

namespace zq_test {

class DirectoryOpens {
 public:
  // Counts from now on; a failed watch fails the test that made it.
  explicit DirectoryOpens(const std::string& directory);
  DirectoryOpens(const DirectoryOpens&) = delete;
  DirectoryOpens& operator=(const DirectoryOpens&) = delete;

  // Takes the notifications that arrived so far; false when some were lost
  // (the kernel's queue overflowed) or the watch failed.
  bool Collect();
  // Opens of the directory `name` (directly inside the watched one) so far.
  int Opens(const std::string& name) const;

 private:
  zq_camera_service::UniqueFd fd_;
  std::map<std::string, int> opens_;
  bool lost_ = false;
};

}  // namespace zq_test
