/*
 * Extracts the machine, interpreter path and needed library names from an ELF image held in
 * memory. summarize_elf checks the identification bytes and picks the 32- or 64-bit structures for
 * summarize_class, which copies out the program headers and then reads the segments they describe.
 * File contents are reached through read_at and string_at, whose nullopt for bytes outside the
 * image becomes an error text. Section headers are not consulted.
 */
#include "gateway/elf_file.h"

#include <elf.h>

#include <cstring>
#include <optional>

namespace quibor::testing {
namespace {

// Copies with memcpy because an offset taken from the file need not be aligned for T.
template <typename T>
std::optional<T> read_at(const std::string& image, std::uint64_t offset) {
    // Testing the size first keeps the subtraction from wrapping, and no sum of offset and
    // sizeof(T) can overflow. In a 64-byte image a 56-byte T fits at offset 8 but not at 9.
    if (offset > image.size() || image.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// The file offset of a virtual address, through the segment that loads it.
template <typename Phdr>
std::optional<std::uint64_t> file_offset(const std::vector<Phdr>& segments, std::uint64_t address) {
    for (const Phdr& segment : segments) {
        // The lower bound comes first so that the unsigned difference can't wrap. Memory past
        // p_filesz has no bytes in the file. With p_vaddr 0x1000 and p_offset 0x200, address
        // 0x1010 gives 0x210.
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz) {
            return segment.p_offset + (address - segment.p_vaddr);
        }
    }
    return std::nullopt;
}

std::optional<std::string> string_at(const std::string& image, std::uint64_t offset) {
    if (offset >= image.size()) return std::nullopt;
    const auto end = image.find('\0', offset);
    // A string must end inside the image; one that runs to its end without a NUL is refused.
    if (end == std::string::npos) return std::nullopt;
    return image.substr(offset, end - offset);
}

// One ELF class: Elf64_* or Elf32_* types.
template <typename Ehdr, typename Phdr, typename Dyn>
std::expected<ElfSummary, std::string> summarize_class(const std::string& image) {
    const auto header = read_at<Ehdr>(image, 0);
    if (!header) return std::unexpected("ELF header lies outside the file");
    // The loop below steps by sizeof(Phdr), which is right only if the file uses the same entry
    // size.
    if (header->e_phentsize != sizeof(Phdr)) {
        return std::unexpected("unexpected program header size");
    }
    std::vector<Phdr> segments;
    for (unsigned i = 0; i < header->e_phnum; ++i) {
        const auto segment = read_at<Phdr>(image, header->e_phoff + std::uint64_t{i} * sizeof(Phdr));
        if (!segment) return std::unexpected("program header " + std::to_string(i) + " lies outside the file");
        segments.push_back(*segment);
    }

    ElfSummary summary;
    summary.machine = header->e_machine;
    for (const Phdr& segment : segments) {
        if (segment.p_type == PT_INTERP) {
            const auto name = string_at(image, segment.p_offset);
            if (!name) return std::unexpected("PT_INTERP lies outside the file");
            summary.interpreter = *name;
        }
    }
    for (const Phdr& segment : segments) {
        if (segment.p_type != PT_DYNAMIC) continue;
        // Offsets are collected first because DT_STRTAB may follow the DT_NEEDED entries that
        // depend on it.
        std::vector<std::uint64_t> needed_offsets;
        std::optional<std::uint64_t> strtab;
        for (std::uint64_t at = segment.p_offset; at + sizeof(Dyn) <= segment.p_offset + segment.p_filesz;
             at += sizeof(Dyn)) {
            const auto entry = read_at<Dyn>(image, at);
            if (!entry) return std::unexpected("PT_DYNAMIC lies outside the file");
            if (entry->d_tag == DT_NULL) break;
            if (entry->d_tag == DT_NEEDED) needed_offsets.push_back(entry->d_un.d_val);
            // DT_STRTAB holds a virtual address, not a file offset.
            if (entry->d_tag == DT_STRTAB) strtab = file_offset(segments, entry->d_un.d_ptr);
        }
        if (!needed_offsets.empty() && !strtab) return std::unexpected("DT_STRTAB missing or not loaded");
        for (const std::uint64_t offset : needed_offsets) {
            const auto name = string_at(image, *strtab + offset);
            if (!name) return std::unexpected("DT_NEEDED name lies outside the file");
            summary.needed.push_back(*name);
        }
    }
    return summary;
}

}  // namespace

std::expected<ElfSummary, std::string> summarize_elf(const std::string& image) {
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        return std::unexpected("not an ELF file");
    }
    // Fields are copied out without byte swapping.
    if (image[EI_DATA] != ELFDATA2LSB) return std::unexpected("not a little-endian ELF file");
    if (image[EI_CLASS] == ELFCLASS64) return summarize_class<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image);
    if (image[EI_CLASS] == ELFCLASS32) return summarize_class<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image);
    return std::unexpected("unknown ELF class");
}

}  // namespace quibor::testing
