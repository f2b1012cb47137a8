// What the build machine offers a parallel compression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quibor::pack {

// The cores this process may run on (its CPU affinity), at least 1.
unsigned available_cores();

// Where the memory figures are read; tests point these at fixture files.
struct MemorySources {
    std::string meminfo = "/proc/meminfo";
    std::string cgroup = "/proc/self/cgroup";
    std::string mountinfo = "/proc/self/mountinfo";
};

struct AvailableMemory {
    std::uint64_t bytes = 0;
    // What set the figure: "MemAvailable", or the cgroup limit file that
    // leaves less ("cgroup memory.max of /sys/fs/cgroup/build.slice").
    std::string source;
};

// The memory this process may still take before it is reclaimed from or
// killed: MemAvailable, or less when a memory cgroup (v2 memory.max and
// memory.high, v1 memory.limit_in_bytes) of the process or of one above it
// leaves less. A cgroup's room is its limit less its usage, with its file
// cache counted as free, as MemAvailable counts the machine's. Nothing when
// neither can be read.
std::optional<AvailableMemory> available_memory(const MemorySources& sources = {});

}  // namespace quibor::pack
