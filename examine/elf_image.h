// What quibor-inspect reads of an ELF executable: its machine, its segments
// and the glibc versions it needs. 32- and
// 64-bit little-endian files; every offset is checked against the file's
// size before it is read, and only the headers and records are read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "examine/package_file.h"

namespace quibor::inspect {

struct Segment {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t filesz = 0;
    std::uint64_t align = 0;
};

struct ElfImage {
    std::uint64_t file_size = 0;
    bool is64 = false;
    std::uint16_t machine = 0;
    std::uint32_t flags = 0;
    std::vector<Segment> segments;
    // How long the headers say the file is: the end of the section header
    // table or of the last segment's bytes, whichever is later.
    std::uint64_t described_size = 0;
};

// Why the headers are of no use: a rule of the format that the file breaks,
// or a read that failed, which says nothing about the file's bytes and so is
// told apart (its message is the whole text, naming the file).
struct Refusal {
    std::string message;
    bool read_failed = false;
};

// The headers of `file`.
[[nodiscard]] std::expected<ElfImage, Refusal> read_elf(const PackageFile& file);

// "x86_64", "aarch64", "armhf" (32-bit Arm, hard-float), or nothing for a
// machine no package is built for.
std::optional<std::string> machine_name(const ElfImage& elf);

// The file offset of [vaddr, vaddr + size) within one PT_LOAD segment's file
// bytes; nothing when no segment holds all of it. Not checked against the
// file's size: the caller does that with its own message.
std::optional<std::uint64_t> file_offset(const ElfImage& elf, std::uint64_t vaddr, std::uint64_t size);

// The highest GLIBC_x.y version the file needs (from its version-needed
// records, reached through PT_DYNAMIC), "static" without a program
// interpreter, "unversioned" when it is dynamic but asks for no version.
[[nodiscard]] std::expected<std::string, Refusal> glibc_floor(const PackageFile& file, const ElfImage& elf);

}  // namespace quibor::inspect
