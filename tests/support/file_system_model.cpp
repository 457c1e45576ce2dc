/*
 * Models a file system in memory for power-cut tests. Inodes live in one vector indexed by id,
 * directories map names to ids, and each inode keeps its current state beside a durable copy that
 * Sync and SyncAll refresh. FromDirectory builds the model from disk, the namespace and content
 * calls replay what a program did, and View reads the tree back under one crash model. Inodes are
 * never erased, so ids stay valid after removals and renames.
 */
#include "support/file_system_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "support/files.h"

namespace zq_test {

const char* CrashModelName(CrashModel model) {
  switch (model) {
    case CrashModel::kOrdered:
      return "ordered";
    case CrashModel::kWriteBack:
      return "write-back";
    case CrashModel::kDirWriteBack:
      return "dir-write-back";
  }
  return "?";
}

FileSystemModel::FileSystemModel() {
  Inode root;
  root.kind = TreeEntry::kDirectory;
  root.mode = 0755;
  // The root is its own parent, so walks up the parent chain stop at kRoot.
  root.parent = kRoot;
  nodes_.push_back(root);
}

namespace {

bool ReadLink(const std::string& path, std::string* target) {
  std::vector<char> buffer(4096);
  ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
  // A result that fills the whole buffer may have been cut short, so it is refused rather than
  // stored truncated.
  if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return false;
  target->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

bool ReadEntries(const std::string& path, std::vector<std::string>* names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  return true;
}

}  // namespace

bool FileSystemModel::FromDirectory(const std::string& directory, FileSystemModel* model, std::string* error) {
  *model = FileSystemModel();
  struct stat root_info {};
  if (stat(directory.c_str(), &root_info) != 0 || !S_ISDIR(root_info.st_mode)) {
    *error = directory + " is not a directory";
    return false;
  }
  // Only the permission, set-id and sticky bits are kept, as Create and SetMode keep them.
  model->nodes_[kRoot].mode = root_info.st_mode & 07777;
  // Directories still to read: (inode, path on disk).
  std::vector<std::pair<int, std::string>> pending{{kRoot, directory}};
  // Depth-first with an explicit stack; the order in which directories are read does not matter,
  // since each entry lands under the inode id its parent got.
  while (!pending.empty()) {
    auto [dir, path] = pending.back();
    pending.pop_back();
    std::vector<std::string> names;
    if (!ReadEntries(path, &names)) {
      *error = "cannot list " + path + ": " + strerror(errno);
      return false;
    }
    for (const std::string& name : names) {
      std::string child_path = path + "/" + name;
      struct stat info {};
      // lstat, so a link is recorded as a link and never followed into its target.
      if (lstat(child_path.c_str(), &info) != 0) {
        *error = "cannot examine " + child_path;
        return false;
      }
      // Devices, pipes and sockets become kOther entries with no bytes.
      TreeEntry::Kind kind = S_ISREG(info.st_mode)   ? TreeEntry::kFile
                             : S_ISDIR(info.st_mode) ? TreeEntry::kDirectory
                             : S_ISLNK(info.st_mode) ? TreeEntry::kLink
                                                     : TreeEntry::kOther;
      std::string target;
      if (kind == TreeEntry::kLink && !ReadLink(child_path, &target)) {
        *error = "cannot read the link " + child_path;
        return false;
      }
      int id = model->Create(dir, name, kind, info.st_mode, target, error);
      if (id < 0) return false;
      if (kind == TreeEntry::kFile) {
        model->nodes_[static_cast<size_t>(id)].data = ReadFile(child_path);
      } else if (kind == TreeEntry::kDirectory) {
        pending.emplace_back(id, child_path);
      }
    }
  }
  // Making everything durable makes all three views of the fresh model match the disk.
  model->SyncAll();
  return true;
}

int FileSystemModel::Child(int dir, const std::string& name) const {
  const Inode& node = nodes_[static_cast<size_t>(dir)];
  auto it = node.entries.find(name);
  return it == node.entries.end() ? -1 : it->second;
}

// Climbs parent links and finds each directory's name by scanning its parent's entries. Example:
// root holds a (id 1), which holds b (id 2); PathOf(2) finds b under 1, then a under the root,
// giving a/b. Only directories carry a parent, so dir must be one.
std::string FileSystemModel::PathOf(int dir) const {
  std::string path;
  for (int at = dir; at != kRoot;) {
    int parent = nodes_[static_cast<size_t>(at)].parent;
    std::string name;
    for (const auto& entry : nodes_[static_cast<size_t>(parent)].entries) {
      if (entry.second == at) name = entry.first;
    }
    path = path.empty() ? name : name + "/" + path;
    at = parent;
  }
  return path;
}

int FileSystemModel::Create(int dir, const std::string& name, TreeEntry::Kind kind, mode_t mode,
                            const std::string& link_target, std::string* error) {
  if (nodes_[static_cast<size_t>(dir)].kind != TreeEntry::kDirectory) {
    *error = "creating " + name + " in something that is no directory";
    return -1;
  }
  if (Child(dir, name) >= 0) {
    *error = "creating " + name + " in /" + PathOf(dir) + ", which already holds it";
    return -1;
  }
  Inode node;
  node.kind = kind;
  node.mode = mode & 07777;
  if (kind == TreeEntry::kLink) node.data = link_target;
  // Only directories get a parent; files and links, which HardLink may place in several
  // directories, keep -1.
  if (kind == TreeEntry::kDirectory) node.parent = dir;
  nodes_.push_back(node);
  // The new id is the vector index; the new inode has no durable bytes or entries, so write-back
  // views show a new file empty and a new directory empty until a sync.
  int id = static_cast<int>(nodes_.size() - 1);
  nodes_[static_cast<size_t>(dir)].entries[name] = id;
  return id;
}

bool FileSystemModel::Rename(int from_dir, const std::string& from, int to_dir, const std::string& to, bool no_replace,
                             bool exchange, std::string* error) {
  int moved = Child(from_dir, from);
  if (moved < 0) {
    *error = "renaming /" + PathOf(from_dir) + "/" + from + ", which is not there";
    return false;
  }
  int replaced = Child(to_dir, to);
  // Two names of one inode, or a name onto itself: as with rename(2), nothing changes and the call
  // succeeds.
  if (replaced == moved) return true;
  // Exchange swaps the two entries and, for directories, their parents; both names must exist.
  if (exchange) {
    if (replaced < 0) {
      *error = "exchanging with " + to + ", which is not there";
      return false;
    }
    nodes_[static_cast<size_t>(from_dir)].entries[from] = replaced;
    nodes_[static_cast<size_t>(to_dir)].entries[to] = moved;
    if (nodes_[static_cast<size_t>(replaced)].kind == TreeEntry::kDirectory) {
      nodes_[static_cast<size_t>(replaced)].parent = from_dir;
    }
    if (nodes_[static_cast<size_t>(moved)].kind == TreeEntry::kDirectory) nodes_[static_cast<size_t>(moved)].parent = to_dir;
    return true;
  }
  bool moved_is_dir = nodes_[static_cast<size_t>(moved)].kind == TreeEntry::kDirectory;
  if (moved_is_dir) {
    // Refuses to move a directory below itself by climbing from the target up to the root.
    // Example: moving a into a/b starts at b, whose parent is a, the moved inode.
    for (int at = to_dir; at != kRoot; at = nodes_[static_cast<size_t>(at)].parent) {
      if (at == moved) {
        *error = "renaming a directory into itself";
        return false;
      }
    }
  }
  if (replaced >= 0) {
    const Inode& old = nodes_[static_cast<size_t>(replaced)];
    bool replaced_is_dir = old.kind == TreeEntry::kDirectory;
    // As with rename(2): with no_replace any existing target blocks; otherwise a file may replace
    // a file, and a directory may replace only an empty directory.
    if (no_replace || moved_is_dir != replaced_is_dir || (replaced_is_dir && !old.entries.empty())) {
      *error = "renaming over /" + PathOf(to_dir) + "/" + to + ", which cannot be replaced";
      return false;
    }
  }
  // The replaced inode only loses this name; it stays in nodes_ and keeps any other hard links.
  nodes_[static_cast<size_t>(from_dir)].entries.erase(from);
  nodes_[static_cast<size_t>(to_dir)].entries[to] = moved;
  if (moved_is_dir) nodes_[static_cast<size_t>(moved)].parent = to_dir;
  return true;
}

bool FileSystemModel::Remove(int dir, const std::string& name, bool directory, std::string* error) {
  int id = Child(dir, name);
  if (id < 0) {
    *error = "removing /" + PathOf(dir) + "/" + name + ", which is not there";
    return false;
  }
  const Inode& node = nodes_[static_cast<size_t>(id)];
  bool is_dir = node.kind == TreeEntry::kDirectory;
  // directory says whether rmdir or unlink was called; the wrong kind, or a directory with
  // entries, is refused.
  if (is_dir != directory || (is_dir && !node.entries.empty())) {
    *error = "removing /" + PathOf(dir) + "/" + name + ", which is " +
             (is_dir ? (node.entries.empty() ? "a directory" : "a directory that holds entries") : "no directory");
    return false;
  }
  // Only the name goes; the inode stays reachable through other hard links and by its id.
  nodes_[static_cast<size_t>(dir)].entries.erase(name);
  return true;
}

bool FileSystemModel::HardLink(int inode, int dir, const std::string& name, std::string* error) {
  if (nodes_[static_cast<size_t>(inode)].kind == TreeEntry::kDirectory || Child(dir, name) >= 0) {
    *error = "linking " + name + ": a directory, or the name is taken";
    return false;
  }
  nodes_[static_cast<size_t>(dir)].entries[name] = inode;
  return true;
}

void FileSystemModel::Write(int inode, unsigned long long offset, const std::string& bytes) {
  std::string& data = nodes_[static_cast<size_t>(inode)].data;
  // Writing past the end fills the gap with zero bytes. Example: data ab, then Write at offset 4
  // of xy, gives a, b, two zero bytes, x, y. Only data changes; durable waits for a sync.
  if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size(), '\0');
  data.replace(offset, bytes.size(), bytes);
}

void FileSystemModel::Truncate(int inode, unsigned long long length) {
  Inode& node = nodes_[static_cast<size_t>(inode)];
  // Growing fills data with zero bytes; durable is only ever shortened here.
  node.data.resize(length, '\0');
  // The size is metadata: a journalling file system keeps a shortening in
  // order with the other metadata, while the bytes written after it may be
  // lost. So a truncated and rewritten file can come back empty.
  if (node.durable.size() > length) node.durable.resize(length);
}

// Copies both bytes and entries, so one call serves a file or a directory.
void FileSystemModel::Sync(int inode) {
  Inode& node = nodes_[static_cast<size_t>(inode)];
  node.durable = node.data;
  node.durable_entries = node.entries;
}

void FileSystemModel::SyncAll() {
  for (Inode& node : nodes_) {
    node.durable = node.data;
    node.durable_entries = node.entries;
  }
}

// Walks the tree depth-first from the root and lists every entry by its path; the root itself is
// not listed. Directory entries come from durable_entries only under kDirWriteBack. File bytes are
// current only under kOrdered and durable otherwise. Link targets are always current, being set
// when the link is made.
TreeState FileSystemModel::View(CrashModel model) const {
  const bool durable_entries = model == CrashModel::kDirWriteBack;
  TreeState state;
  // (directory, its path, the directories above it): entries synced at
  // different times can bring a directory back below itself, which the
  // walk then does not enter again.
  struct Pending {
    int dir;
    std::string path;
    std::vector<int> above;
  };
  std::vector<Pending> pending{{kRoot, "", {}}};
  while (!pending.empty()) {
    Pending at = std::move(pending.back());
    pending.pop_back();
    const Inode& dir = nodes_[static_cast<size_t>(at.dir)];
    at.above.push_back(at.dir);
    // Under kDirWriteBack one inode can stand under several paths, as when a rename was synced in
    // only one of its directories, and each of those paths is listed.
    for (const auto& entry : durable_entries ? dir.durable_entries : dir.entries) {
      const Inode& node = nodes_[static_cast<size_t>(entry.second)];
      std::string child = at.path.empty() ? entry.first : at.path + "/" + entry.first;
      TreeEntry out;
      out.kind = node.kind;
      out.mode = node.mode;
      if (node.kind == TreeEntry::kLink) out.bytes = node.data;
      if (node.kind == TreeEntry::kFile) out.bytes = model == CrashModel::kOrdered ? node.data : node.durable;
      state[child] = out;
      // Entering a directory already on the path above would loop forever, so such a directory is
      // listed but not walked.
      if (node.kind == TreeEntry::kDirectory &&
          std::find(at.above.begin(), at.above.end(), entry.second) == at.above.end()) {
        pending.push_back({entry.second, child, at.above});
      }
    }
  }
  return state;
}

bool ReadTreeState(const std::string& directory, TreeState* state, std::string* error) {
  // Read through the model so that trees on disk and modelled crash trees share one form.
  FileSystemModel model;
  if (!FileSystemModel::FromDirectory(directory, &model, error)) return false;
  *state = model.View(CrashModel::kOrdered);
  return true;
}

bool WriteTreeState(const TreeState& state, const std::string& directory, std::string* error) {
  std::error_code ignored;
  std::vector<std::string> names;
  if (!ReadEntries(directory, &names)) {
    *error = "cannot list " + directory;
    return false;
  }
  for (const std::string& name : names) {
    // Giving the owner full rights first lets remove_all empty read-only directories left by an
    // earlier state. Errors are ignored here and show up as failed creations below.
    std::filesystem::permissions(directory + "/" + name, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ignored);
    std::filesystem::remove_all(directory + "/" + name, ignored);
  }
  // Parents sort before what they hold; directories get their own mode
  // once they are filled.
  std::vector<std::pair<std::string, mode_t>> directories;
  for (const auto& entry : state) {
    std::string path = directory + "/" + entry.first;
    const TreeEntry& e = entry.second;
    bool made = false;
    if (e.kind == TreeEntry::kDirectory) {
      // 0700 keeps each directory writable while its entries are made.
      made = mkdir(path.c_str(), 0700) == 0;
      directories.emplace_back(path, e.mode);
    } else if (e.kind == TreeEntry::kLink) {
      made = symlink(e.bytes.c_str(), path.c_str()) == 0;
    } else if (e.kind == TreeEntry::kFile) {
      // O_EXCL fails on any leftover; the file stays 0600 until fchmod sets the recorded mode.
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      made = fd >= 0 && write(fd, e.bytes.data(), e.bytes.size()) == static_cast<ssize_t>(e.bytes.size()) &&
             fchmod(fd, e.mode) == 0;
      // Close runs whenever the file opened, and a failed close also fails the entry.
      if (fd >= 0) made = close(fd) == 0 && made;
    }
    // Special files have no branch above, so made stays false and the rebuild fails.
    if (!made) {
      *error = "cannot rebuild " + path + ": " + strerror(errno);
      return false;
    }
  }
  // Reverse map order sets deeper directories first, so a parent whose mode drops its write bit
  // changes only after everything below it. chmod errors are ignored.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) chmod(it->first.c_str(), it->second);
  return true;
}

std::string TreeStateDifference(const TreeState& expected, const TreeState& actual) {
  static const char* const kKinds[] = {"file", "directory", "link", "special file"};
  std::string account;
  // Reports at most one reason per expected path, checked as kind, then bytes, then mode; paths
  // found only in actual come last as extra. Example: 3 bytes expected at a and 5 found gives
  // differs: a (3 vs 5 bytes).
  for (const auto& entry : expected) {
    auto found = actual.find(entry.first);
    if (found == actual.end()) {
      account += "missing: " + entry.first + "\n";
    } else if (found->second.kind != entry.second.kind) {
      account += "differs: " + entry.first + " is a " + kKinds[found->second.kind] + ", not a " +
                 kKinds[entry.second.kind] + "\n";
    } else if (found->second.bytes != entry.second.bytes) {
      account += "differs: " + entry.first + " (" + std::to_string(entry.second.bytes.size()) + " vs " +
                 std::to_string(found->second.bytes.size()) + " bytes)\n";
    } else if (found->second.mode != entry.second.mode) {
      char modes[64];
      snprintf(modes, sizeof modes, " (mode %04o vs %04o)\n", static_cast<unsigned>(entry.second.mode),
               static_cast<unsigned>(found->second.mode));
      account += "differs: " + entry.first + modes;
    }
  }
  for (const auto& entry : actual) {
    if (expected.count(entry.first) == 0) account += "extra: " + entry.first + "\n";
  }
  return account;
}

}  // namespace zq_test
