#include "gateway/elf_file.h"

#include <elf.h>

#include <cstring>
#include <optional>

namespace quibor::testing {
namespace {

template <typename T>
std::optional<T> read_at(const std::string& image, std::uint64_t offset) {
    if (offset > image.size() || image.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// The file offset of a virtual address, through the segment that loads it.
std::optional<std::uint64_t> file_offset(const std::vector<Elf64_Phdr>& segments, std::uint64_t address) {
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz) {
            return segment.p_offset + (address - segment.p_vaddr);
        }
    }
    return std::nullopt;
}

std::optional<std::string> string_at(const std::string& image, std::uint64_t offset) {
    if (offset >= image.size()) return std::nullopt;
    const auto end = image.find('\0', offset);
    if (end == std::string::npos) return std::nullopt;
    return image.substr(offset, end - offset);
}

}  // namespace

std::expected<ElfSummary, std::string> summarize_elf(const std::string& image) {
    const auto header = read_at<Elf64_Ehdr>(image, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) {
        return std::unexpected("not an ELF file");
    }
    if (header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB) {
        return std::unexpected("not a 64-bit little-endian ELF file");
    }
    if (header->e_phentsize != sizeof(Elf64_Phdr)) {
        return std::unexpected("unexpected program header size");
    }
    std::vector<Elf64_Phdr> segments;
    for (unsigned i = 0; i < header->e_phnum; ++i) {
        const auto segment = read_at<Elf64_Phdr>(image, header->e_phoff + std::uint64_t{i} * sizeof(Elf64_Phdr));
        if (!segment) return std::unexpected("program header " + std::to_string(i) + " lies outside the file");
        segments.push_back(*segment);
    }

    ElfSummary summary;
    summary.machine = header->e_machine;
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type == PT_INTERP) {
            const auto name = string_at(image, segment.p_offset);
            if (!name) return std::unexpected("PT_INTERP lies outside the file");
            summary.interpreter = *name;
        }
    }
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type != PT_DYNAMIC) continue;
        std::vector<std::uint64_t> needed_offsets;
        std::optional<std::uint64_t> strtab;
        for (std::uint64_t at = segment.p_offset; at + sizeof(Elf64_Dyn) <= segment.p_offset + segment.p_filesz;
             at += sizeof(Elf64_Dyn)) {
            const auto entry = read_at<Elf64_Dyn>(image, at);
            if (!entry) return std::unexpected("PT_DYNAMIC lies outside the file");
            if (entry->d_tag == DT_NULL) break;
            if (entry->d_tag == DT_NEEDED) needed_offsets.push_back(entry->d_un.d_val);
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

}  // namespace quibor::testing
