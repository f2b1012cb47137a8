// What a test needs to know of an ELF executable: its machine, its program
// interpreter and the libraries it names as NEEDED.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quibor::testing {

struct ElfSummary {
    std::uint16_t machine = 0;        // EM_X86_64, EM_AARCH64, ...
    std::string interpreter;          // PT_INTERP, empty for a static executable
    std::vector<std::string> needed;  // DT_NEEDED, in order
};

// Reads a 32- or 64-bit little-endian ELF image; the error says what is wrong with it.
std::expected<ElfSummary, std::string> summarize_elf(const std::string& image);

}  // namespace quibor::testing
