/*
 * Reads the headers and glibc version records of a little-endian ELF file in small bounded pieces,
 * never as a whole. read_elf looks at the identification bytes, then fills an ElfImage through the
 * 32-bit or 64-bit form of read_headers; the other public functions work from that image, so it
 * comes first. glibc_floor goes on from the segments to the dynamic table, the string table and
 * the version-needed records, with file_offset turning virtual addresses into file offsets.
 * Failures travel up as a Refusal, in which read_failed sets a failed read apart from a broken
 * rule of the format.
 */
#include "examine/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quibor::inspect {
namespace {

std::unexpected<Refusal> refuse(std::string reason) { return std::unexpected(Refusal{std::move(reason)}); }
std::unexpected<Refusal> unreadable(const pack::Failure& failure) {
    return std::unexpected(Refusal{failure.message, true});
}

// Subtracts instead of adding, so that a huge offset plus size cannot wrap round and pass. With
// 100 bytes available, offset 90 and size 20 fail because 20 > 10; an empty range at offset 100
// passes.
bool within(std::uint64_t available, std::uint64_t offset, std::uint64_t size) {
    return offset <= available && size <= available - offset;
}

// A T at `offset` of the file; `outside` is the refusal when it does not lie
// inside.
template <typename T>
std::expected<T, Refusal> read_at(const PackageFile& file, std::uint64_t offset, std::string_view outside) {
    if (!within(file.size(), offset, sizeof(T))) return refuse(std::string(outside));
    T value;
    if (auto got = file.read(offset, std::span(reinterpret_cast<char*>(&value), sizeof value)); !got)
        return unreadable(got.error());
    return value;
}

// Elf32 and Elf64 headers use the same field names, so one body serves both; the fields widen to
// the 64 bits of Segment. Segments are kept in the order of the table.
template <typename Ehdr, typename Phdr>
std::expected<void, Refusal> read_headers(const PackageFile& file, ElfImage& elf) {
    auto header = read_at<Ehdr>(file, 0, "the ELF header is cut short");
    if (!header) return std::unexpected(header.error());
    elf.machine = header->e_machine;
    elf.flags = header->e_flags;
    if (header->e_phnum == 0) return refuse("no program headers");
    // The loop below steps by sizeof(Phdr), so a table with any other entry size would be read out
    // of step.
    if (header->e_phentsize != sizeof(Phdr)) return refuse("program headers of an unknown size");
    if (!within(file.size(), header->e_phoff, std::uint64_t{header->e_phnum} * sizeof(Phdr)))
        return refuse("the program headers run past the end of the file");
    // Sums of two fields of at most 64 bits each: wide enough not to wrap.
    auto end_of = [](std::uint64_t offset, std::uint64_t size) {
        return static_cast<unsigned __int128>(offset) + size;
    };
    // Starts from the end of the section header table, then grows to the furthest segment end. A
    // table at 1000 with 10 entries of 64 bytes gives 1640; a segment of 2000 bytes at offset 0
    // raises that to 2000.
    unsigned __int128 described = end_of(header->e_shoff, std::uint64_t{header->e_shnum} * header->e_shentsize);
    for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
        // The whole table was checked against the file's size above, so neither this offset nor
        // the read can leave the file.
        auto ph = read_at<Phdr>(file, header->e_phoff + i * sizeof(Phdr), "");
        if (!ph) return std::unexpected(ph.error());
        elf.segments.push_back({ph->p_type, ph->p_offset, ph->p_vaddr, ph->p_filesz, ph->p_align});
        described = std::max(described, end_of(ph->p_offset, ph->p_filesz));
    }
    // Clamped, since plain truncation would turn an enormous claimed size into a small, believable
    // one.
    elf.described_size = static_cast<std::uint64_t>(std::min<unsigned __int128>(described, UINT64_MAX));
    return {};
}

// The first segment of the type in table order. The pointer goes into elf.segments and lasts only
// as long as that vector is unchanged.
const Segment* find_segment(const ElfImage& elf, std::uint32_t type) {
    for (const Segment& s : elf.segments)
        if (s.type == type) return &s;
    return nullptr;
}

// "2.34" out of "GLIBC_2.34" as numbers to compare; nothing for other names.
std::optional<std::vector<unsigned>> glibc_version(std::string_view name) {
    constexpr std::string_view prefix = "GLIBC_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::vector<unsigned> parts;
    while (true) {
        unsigned value = 0;
        std::size_t digits = 0;
        // The cap keeps value at 999999 or less, so it cannot overflow. A longer number leaves a
        // digit where a dot or the end is expected, and the name is turned down.
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && value < 100000)
            value = value * 10 + static_cast<unsigned>(name[digits++] - '0');
        // Reached by GLIBC_PRIVATE, by a bare prefix and by a trailing dot as in "GLIBC_2.".
        if (digits == 0) return std::nullopt;
        parts.push_back(value);
        name.remove_prefix(digits);
        if (name.empty()) return parts;
        if (name.front() != '.') return std::nullopt;
        name.remove_prefix(1);
    }
}

// strtab and verneed are virtual addresses, not file offsets; strsz is in bytes and verneednum
// counts records. Zero stands for an entry that was not found.
struct DynamicTable {
    std::uint64_t strtab = 0, strsz = 0, verneed = 0, verneednum = 0;
};

template <typename Dyn>
std::expected<DynamicTable, Refusal> read_dynamic(const PackageFile& file, const Segment& dynamic) {
    if (!within(file.size(), dynamic.offset, dynamic.filesz))
        return refuse("the dynamic segment runs past the end of the file");
    DynamicTable table;
    // Stops at DT_NULL or at the last whole entry; a partial one at the end is ignored. When a tag
    // is repeated, the last one counts.
    for (std::uint64_t at = 0; at + sizeof(Dyn) <= dynamic.filesz; at += sizeof(Dyn)) {
        auto d = read_at<Dyn>(file, dynamic.offset + at, "");
        if (!d) return std::unexpected(d.error());
        if (d->d_tag == DT_NULL) break;
        if (d->d_tag == DT_STRTAB) table.strtab = d->d_un.d_ptr;
        if (d->d_tag == DT_STRSZ) table.strsz = d->d_un.d_val;
        if (d->d_tag == DT_VERNEED) table.verneed = d->d_un.d_ptr;
        if (d->d_tag == DT_VERNEEDNUM) table.verneednum = d->d_un.d_val;
    }
    return table;
}

// Longer names are no glibc version and are only checked for their end.
constexpr std::size_t version_name_limit = 256;

// The NUL-terminated name at `at` of the string table [strings.offset,
// strings.offset + strings.size) of the file, which holds it whole; nothing
// for a name longer than version_name_limit.
std::expected<std::optional<std::string>, Refusal> version_name(const PackageFile& file, Region strings,
                                                                std::uint32_t at) {
    std::string name;
    bool kept = true;
    char piece[64];
    for (std::uint64_t offset = at; offset < strings.size; offset += sizeof piece) {
        auto length = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, strings.size - offset));
        if (auto got = file.read(strings.offset + offset, std::span(piece, length)); !got) return unreadable(got.error());
        std::string_view text(piece, length);
        std::size_t end = text.find('\0');
        // Without a NUL, end is npos and the whole piece is taken. Once the name passes the limit
        // nothing more is added, so it holds at most 256 + 64 bytes while the search for the NUL
        // goes on.
        if (kept) name += text.substr(0, end);
        if (name.size() > version_name_limit) kept = false;
        if (end != std::string_view::npos) return kept ? std::optional(name) : std::nullopt;
    }
    // Reached when `at` is already past the table, or when the table ends before a NUL.
    return refuse("a version name lies outside the dynamic string table");
}

}  // namespace

std::expected<ElfImage, Refusal> read_elf(const PackageFile& file) {
    ElfImage elf;
    elf.file_size = file.size();
    // The identification bytes have the same layout in both classes, so they can be read before
    // the class is known.
    auto ident = read_at<std::array<char, EI_NIDENT>>(file, 0, "not an ELF file");
    if (!ident) return std::unexpected(ident.error());
    if (std::memcmp(ident->data(), ELFMAG, SELFMAG) != 0) return refuse("not an ELF file");
    if ((*ident)[EI_DATA] != ELFDATA2LSB) return refuse("not a little-endian ELF file");
    std::expected<void, Refusal> read;
    if ((*ident)[EI_CLASS] == ELFCLASS64) {
        elf.is64 = true;
        read = read_headers<Elf64_Ehdr, Elf64_Phdr>(file, elf);
    } else if ((*ident)[EI_CLASS] == ELFCLASS32) {
        read = read_headers<Elf32_Ehdr, Elf32_Phdr>(file, elf);
    } else {
        return refuse("an ELF file of an unknown class");
    }
    if (!read) return std::unexpected(read.error());
    return elf;
}

// The class counts as well as the machine number: a 32-bit file for EM_X86_64 gets no name, nor
// does 32-bit Arm without the hard-float flag.
std::optional<std::string> machine_name(const ElfImage& elf) {
    if (elf.is64 && elf.machine == EM_X86_64) return "x86_64";
    if (elf.is64 && elf.machine == EM_AARCH64) return "aarch64";
    if (!elf.is64 && elf.machine == EM_ARM && (elf.flags & EF_ARM_ABI_FLOAT_HARD) != 0) return "armhf";
    return std::nullopt;
}

// With a segment at vaddr 0x1000, offset 0x400 and filesz 0x200, address 0x1100 and size 0x20 give
// 0x500. Addresses past filesz, such as zero-filled data, have no bytes in the file and are not
// found.
std::optional<std::uint64_t> file_offset(const ElfImage& elf, std::uint64_t vaddr, std::uint64_t size) {
    for (const Segment& s : elf.segments) {
        if (s.type != PT_LOAD || vaddr < s.vaddr) continue;
        std::uint64_t into = vaddr - s.vaddr;
        if (into <= s.filesz && size <= s.filesz - into) return s.offset + into;
    }
    return std::nullopt;
}

std::expected<std::string, Refusal> glibc_floor(const PackageFile& file, const ElfImage& elf) {
    // The interpreter alone decides: a static position-independent executable has a dynamic
    // segment too.
    if (find_segment(elf, PT_INTERP) == nullptr) return "static";
    const Segment* dynamic = find_segment(elf, PT_DYNAMIC);
    if (dynamic == nullptr) return refuse("a program interpreter but no dynamic segment");
    auto table = elf.is64 ? read_dynamic<Elf64_Dyn>(file, *dynamic) : read_dynamic<Elf32_Dyn>(file, *dynamic);
    if (!table) return std::unexpected(table.error());
    // Tested before the string table is looked up, so a file without version records is not
    // refused over a table it does not need.
    if (table->verneed == 0 || table->verneednum == 0) return "unversioned";
    auto strtab = file_offset(elf, table->strtab, table->strsz);
    if (!strtab || !within(file.size(), *strtab, table->strsz))
        return refuse("the dynamic string table lies outside the file");
    const Region strings{*strtab, table->strsz};

    // Elf32_Verneed/Vernaux and Elf64_Verneed/Vernaux have the same layout.
    auto record = file_offset(elf, table->verneed, sizeof(Elf64_Verneed));
    std::optional<std::vector<unsigned>> best;
    std::string best_text;
    // A chain ends at a zero link; counts beyond what the file could hold,
    // or links that loop, are cut off by the budget.
    std::uint64_t budget = file.size() / sizeof(Elf64_Verneed);  // records, of either kind, it could hold
    constexpr std::string_view outside = "the version-needed records lie outside the file";
    // Both loops draw on one budget: a file of 16000 bytes allows 1000 records of 16 bytes. When
    // it runs out, the search ends with the best version so far, not with a refusal.
    for (std::uint64_t n = 0; n < table->verneednum && budget > 0; ++n, --budget) {
        if (!record) return refuse(std::string(outside));
        auto need = read_at<Elf64_Verneed>(file, *record, outside);
        if (!need) return std::unexpected(need.error());
        // Links are byte distances from the record that holds them, so they are added to file
        // offsets without going through file_offset again; read_at checks each place reached.
        std::uint64_t aux_at = *record + need->vn_aux;
        for (std::uint32_t k = 0; k < need->vn_cnt && budget > 0; ++k, --budget) {
            auto aux = read_at<Elf64_Vernaux>(file, aux_at, outside);
            if (!aux) return std::unexpected(aux.error());
            auto name = version_name(file, strings, aux->vna_name);
            if (!name) return std::unexpected(name.error());
            std::optional<std::vector<unsigned>> version;
            if (*name) version = glibc_version(**name);
            // Compares number by number: {2, 34} beats {2, 4}, which a comparison of the texts
            // would get wrong, and {2, 2, 5} beats {2, 2}.
            if (version && (!best || *version > *best)) {
                best = version;
                // Drops the six characters of "GLIBC_", which glibc_version has already found
                // there.
                best_text = (*name)->substr(6);
            }
            if (aux->vna_next == 0) break;
            aux_at += aux->vna_next;
        }
        if (need->vn_next == 0) break;
        *record += need->vn_next;
    }
    return best ? best_text : "unversioned";
}

}  // namespace quibor::inspect
