// How much memory the system can still give this process: what the kernel
// says it could make available without swapping ("MemAvailable" of the
// meminfo file), and, when the process runs in a memory control group with
// a limit, what that limit leaves (v2 and v1 hierarchies). A process that
// takes more than either is a candidate for the out-of-memory killer, which
// on a small board may as well pick the camera software beside it.
//
//   std::optional<unsigned long long> free = AvailableMemoryBytes();
//   if (free && needed > *free) ... refuse ...
#pragma once

#include <optional>
#include <string>

namespace zq_camera_service {

// Where the figures are read; the defaults are the running system's.
struct MemorySources {
  std::string meminfo = "/proc/meminfo";
  std::string own_cgroup = "/proc/self/cgroup";
  // Mount point of the v2 hierarchy, which holds the v1 "memory" one.
  std::string cgroup_root = "/sys/fs/cgroup";
};

// "MemAvailable" in bytes. A kernel older than that figure gets the
// estimate it replaced: free, buffers and page cache. nullopt when the file
// says neither.
std::optional<unsigned long long> MeminfoAvailableBytes(const std::string& meminfo);

// What the memory limits of the process's control group and of each group
// above it leave, the least of them: limit less usage, where file pages the
// kernel could drop first ("inactive_file") do not count as used. nullopt
// when no group of the process has a limit.
std::optional<unsigned long long> CgroupHeadroomBytes(const std::string& own_cgroup, const std::string& cgroup_root);

// The smaller of the two figures; nullopt when neither can be read.
std::optional<unsigned long long> AvailableMemoryBytes(const MemorySources& sources = MemorySources());

}  // namespace zq_camera_service
