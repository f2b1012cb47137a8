// What the build machine offers a parallel compression.
#pragma once

#include <cstdint>
#include <optional>

namespace quibor::pack {

// The cores this process may run on (its CPU affinity), at least 1.
unsigned available_cores();

// MemAvailable from /proc/meminfo in bytes; nothing when it can't be read.
std::optional<std::uint64_t> available_memory();

}  // namespace quibor::pack
