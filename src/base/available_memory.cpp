#include "base/available_memory.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/path_text.h"

namespace zq_camera_service {

namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// The kernel's figure files are a few kilobytes; anything longer is not one.
constexpr size_t kMaxFigureFileBytes = 64u * 1024u;
// A limit this high is the kernel's way of saying "none" (v1 writes
// PAGE_COUNTER_MAX pages in bytes, just under 2^63).
constexpr unsigned long long kNoLimit = 1ull << 62;
// Group nesting is shallow in practice; the walk up stops here regardless.
constexpr int kMaxGroupLevels = 64;

// The whole text of a small file; nullopt when it cannot be read.
std::optional<std::string> ReadFigureFile(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "re"));
  if (!file) return std::nullopt;
  std::string text(kMaxFigureFileBytes, '\0');
  size_t length = fread(&text[0], 1, text.size(), file.get());
  if (ferror(file.get())) return std::nullopt;
  text.resize(length);
  return text;
}

// A decimal number at the start of `text` (after blanks); nullopt when
// there is none or it overflows.
std::optional<unsigned long long> LeadingNumber(std::string_view text) {
  size_t at = text.find_first_not_of(" \t");
  if (at == std::string_view::npos || text[at] < '0' || text[at] > '9') return std::nullopt;
  unsigned long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    unsigned digit = static_cast<unsigned>(text[at] - '0');
    if (value > (~0ull - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The number after `key` at the start of a line of `text` ("MemFree:" or
// "inactive_file "); nullopt when no line starts so.
std::optional<unsigned long long> KeyedNumber(std::string_view text, std::string_view key) {
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = text.substr(line, end - line);
    if (row.substr(0, key.size()) == key) return LeadingNumber(row.substr(key.size()));
    line = end + 1;
  }
  return std::nullopt;
}

std::optional<unsigned long long> FileNumber(const std::string& path) {
  std::optional<std::string> text = ReadFigureFile(path);
  if (!text) return std::nullopt;
  return LeadingNumber(*text);
}

std::optional<unsigned long long> Smaller(std::optional<unsigned long long> a, std::optional<unsigned long long> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

// The file names of one hierarchy's memory controller.
struct ControllerFiles {
  const char* limit;
  const char* usage;
  const char* inactive_file;  // key in memory.stat
};
constexpr ControllerFiles kVersion2{"memory.max", "memory.current", "inactive_file "};
constexpr ControllerFiles kVersion1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file "};

// What the limit of the group at `directory` leaves; nullopt when it has none.
std::optional<unsigned long long> GroupHeadroom(const std::string& directory, const ControllerFiles& files) {
  // "max" (v2) reads as no number: no limit.
  std::optional<unsigned long long> limit = FileNumber(directory + "/" + files.limit);
  if (!limit || *limit >= kNoLimit) return std::nullopt;
  std::optional<unsigned long long> usage = FileNumber(directory + "/" + files.usage);
  if (!usage) return std::nullopt;
  unsigned long long used = *usage;
  if (std::optional<std::string> stat = ReadFigureFile(directory + "/memory.stat")) {
    std::optional<unsigned long long> inactive = KeyedNumber(*stat, files.inactive_file);
    if (inactive) used -= std::min(*inactive, used);
  }
  return *limit > used ? *limit - used : 0;
}

// The least headroom of the group at `mount` + `path` and of every group
// above it up to the hierarchy's root.
std::optional<unsigned long long> HeadroomUpFrom(const std::string& mount, std::string path,
                                                 const ControllerFiles& files) {
  std::optional<unsigned long long> least;
  for (int level = 0; level < kMaxGroupLevels; ++level) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    least = Smaller(least, GroupHeadroom(path == "/" ? mount : mount + path, files));
    if (path == "/") break;
    path = DirectoryOf(path);
  }
  return least;
}

}  // namespace

std::optional<unsigned long long> MeminfoAvailableBytes(const std::string& meminfo) {
  std::optional<std::string> text = ReadFigureFile(meminfo);
  if (!text) return std::nullopt;
  std::optional<unsigned long long> kib = KeyedNumber(*text, "MemAvailable:");
  if (!kib) {
    std::optional<unsigned long long> free = KeyedNumber(*text, "MemFree:");
    if (!free) return std::nullopt;
    kib = *free + KeyedNumber(*text, "Buffers:").value_or(0) + KeyedNumber(*text, "Cached:").value_or(0);
  }
  if (*kib > ~0ull / 1024) return ~0ull;
  return *kib * 1024;
}

std::optional<unsigned long long> CgroupHeadroomBytes(const std::string& own_cgroup, const std::string& cgroup_root) {
  std::optional<std::string> text = ReadFigureFile(own_cgroup);
  if (!text) return std::nullopt;
  std::optional<unsigned long long> least;
  std::string_view lines = *text;
  // "hierarchy-id:controllers:path" per line; "0::path" is the v2 group.
  for (size_t line = 0; line < lines.size();) {
    size_t end = lines.find('\n', line);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view row = lines.substr(line, end - line);
    line = end + 1;
    size_t first = row.find(':');
    size_t second = first == std::string_view::npos ? first : row.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = row.substr(first + 1, second - first - 1);
    std::string path(row.substr(second + 1));
    if (path.empty() || path[0] != '/') continue;
    if (row.substr(0, first) == "0" && controllers.empty()) {
      least = Smaller(least, HeadroomUpFrom(cgroup_root, path, kVersion2));
      continue;
    }
    // A v1 hierarchy may carry several controllers ("cpu,memory").
    bool memory = false;
    for (size_t at = 0; at <= controllers.size();) {
      size_t comma = controllers.find(',', at);
      if (comma == std::string_view::npos) comma = controllers.size();
      memory = memory || controllers.substr(at, comma - at) == "memory";
      at = comma + 1;
    }
    if (memory) least = Smaller(least, HeadroomUpFrom(cgroup_root + "/memory", path, kVersion1));
  }
  return least;
}

std::optional<unsigned long long> AvailableMemoryBytes(const MemorySources& sources) {
  return Smaller(MeminfoAvailableBytes(sources.meminfo), CgroupHeadroomBytes(sources.own_cgroup, sources.cgroup_root));
}

}  // namespace zq_camera_service
