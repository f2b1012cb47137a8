/*
 * Reads the program headers of an ELF file into an image and answers questions from it: the
 * machine's name, the notes, and the newest glibc version its dynamic symbols ask for. read_elf
 * comes first, as the other functions work on the image it returns. Offsets and sizes from the
 * file are checked against its real length before the bytes are used. The dynamic table holds
 * memory addresses, which are translated to file offsets through the loadable segments. Numbers
 * are copied without swapping bytes, hence the limit to little-endian files.
 */
#include "package_reader/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace quibor::inspect {
namespace {

// Subtracting after the first comparison avoids an addition that could wrap. memcpy is used
// because the offset need not be aligned for T.
template <typename T>
std::optional<T> read_at(std::string_view file, std::uint64_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

// offset + size could wrap: 100 plus the largest 64-bit value is 99 and would seem to fit a
// 200-byte file. Here that size is compared with the 100 bytes that remain. An empty range at the
// very end counts as inside.
bool within(std::string_view file, std::uint64_t offset, std::uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
}

// Fills `elf` step by step, so after a failure it is only partly set; read_elf then returns the
// error instead of the image.
template <typename Ehdr, typename Phdr>
std::expected<void, std::string> read_headers(ElfImage& elf) {
    auto header = read_at<Ehdr>(elf.file, 0);
    if (!header) return std::unexpected("the ELF header is cut short");
    elf.machine = header->e_machine;
    elf.flags = header->e_flags;
    if (header->e_phnum == 0) return std::unexpected("no program headers");
    // The loop below steps by sizeof(Phdr), which is right only if the file uses the same entry
    // size.
    if (header->e_phentsize != sizeof(Phdr)) return std::unexpected("program headers of an unknown size");
    // Checks the whole table at once, which is why the loop can dereference read_at's result
    // without a test.
    if (!within(elf.file, header->e_phoff, std::uint64_t{header->e_phnum} * sizeof(Phdr)))
        return std::unexpected("the program headers run past the end of the file");
    // Sums of two fields of at most 64 bits each: wide enough not to wrap.
    auto end_of = [](std::uint64_t offset, std::uint64_t size) {
        return static_cast<unsigned __int128>(offset) + size;
    };
    // The furthest end that the headers mention. Ten section headers of 64 bytes at 9000 end at
    // 9640, which wins over a segment ending at 8192.
    unsigned __int128 described = end_of(header->e_shoff, std::uint64_t{header->e_shnum} * header->e_shentsize);
    for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
        Phdr ph = *read_at<Phdr>(elf.file, header->e_phoff + i * sizeof(Phdr));
        elf.segments.push_back({ph.p_type, ph.p_offset, ph.p_vaddr, ph.p_filesz, ph.p_align});
        described = std::max(described, end_of(ph.p_offset, ph.p_filesz));
    }
    // An end beyond 64 bits is stored as the largest value instead of wrapping to a small one.
    elf.described_size = static_cast<std::uint64_t>(std::min<unsigned __int128>(described, UINT64_MAX));
    return {};
}

// The first segment of the type, or null. The pointer refers into elf.segments and is valid only
// as long as those stay unchanged.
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
    // Vectors compare number by number, so 2.34 ranks above 2.4, which a comparison of the text
    // would get wrong.
    std::vector<unsigned> parts;
    while (true) {
        unsigned value = 0;
        std::size_t digits = 0;
        // Stopping at 100000 keeps the value below a million, far from overflow. Digits left over
        // from a longer number are then no '.', and the name is rejected.
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && value < 100000)
            value = value * 10 + static_cast<unsigned>(name[digits++] - '0');
        // Rejects names such as GLIBC_PRIVATE and an empty part, as after the dot in "2.".
        if (digits == 0) return std::nullopt;
        parts.push_back(value);
        name.remove_prefix(digits);
        if (name.empty()) return parts;
        if (name.front() != '.') return std::nullopt;
        name.remove_prefix(1);
    }
}

// Zero stands for an entry that is absent. strtab and verneed are memory addresses, strsz is a
// length in bytes, verneednum a count of records.
struct DynamicTable {
    std::uint64_t strtab = 0, strsz = 0, verneed = 0, verneednum = 0;
};

template <typename Dyn>
std::expected<DynamicTable, std::string> read_dynamic(const ElfImage& elf, const Segment& dynamic) {
    if (!within(elf.file, dynamic.offset, dynamic.filesz))
        return std::unexpected("the dynamic segment runs past the end of the file");
    DynamicTable table;
    // Ends at DT_NULL or at the last complete entry; a partial one at the end is ignored. If a tag
    // is repeated, the later value wins.
    for (std::uint64_t at = 0; at + sizeof(Dyn) <= dynamic.filesz; at += sizeof(Dyn)) {
        Dyn d = *read_at<Dyn>(elf.file, dynamic.offset + at);
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_STRTAB) table.strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_STRSZ) table.strsz = d.d_un.d_val;
        if (d.d_tag == DT_VERNEED) table.verneed = d.d_un.d_ptr;
        if (d.d_tag == DT_VERNEEDNUM) table.verneednum = d.d_un.d_val;
    }
    return table;
}

}  // namespace

std::expected<ElfImage, std::string> read_elf(std::string_view file) {
    ElfImage elf;
    elf.file = file;
    // The length test comes first because the class and data bytes are indexed directly below.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        return std::unexpected("not an ELF file");
    if (file[EI_DATA] != ELFDATA2LSB) return std::unexpected("not a little-endian ELF file");
    std::expected<void, std::string> read;
    if (file[EI_CLASS] == ELFCLASS64) {
        elf.is64 = true;
        read = read_headers<Elf64_Ehdr, Elf64_Phdr>(elf);
    } else if (file[EI_CLASS] == ELFCLASS32) {
        read = read_headers<Elf32_Ehdr, Elf32_Phdr>(elf);
    } else {
        return std::unexpected("an ELF file of an unknown class");
    }
    if (!read) return std::unexpected(read.error());
    return elf;
}

// Class and machine must both match, so an x86-64 file of the 32-bit class gets no name. ARM
// counts only with the hard-float flag set.
std::optional<std::string> machine_name(const ElfImage& elf) {
    if (elf.is64 && elf.machine == EM_X86_64) return "x86_64";
    if (elf.is64 && elf.machine == EM_AARCH64) return "aarch64";
    if (!elf.is64 && elf.machine == EM_ARM && (elf.flags & EF_ARM_ABI_FLOAT_HARD) != 0) return "armhf";
    return std::nullopt;
}

std::expected<std::vector<Note>, std::string> read_notes(const ElfImage& elf) {
    std::vector<Note> notes;
    for (const Segment& segment : elf.segments) {
        if (segment.type != PT_NOTE) continue;
        if (!within(elf.file, segment.offset, segment.filesz))
            return std::unexpected("a note segment runs past the end of the file");
        // Notes are 4-aligned, except in 8-aligned segments (GNU properties).
        std::uint64_t align = segment.align == 8 ? 8 : 4;
        // Rounds up to the alignment: with 4, a 5 becomes 8 and an 8 stays.
        auto padded = [align](std::uint64_t n) { return (n + align - 1) / align * align; };
        std::string_view bytes = elf.file.substr(segment.offset, segment.filesz);
        std::uint64_t at = 0;
        // A note starts with three 32-bit numbers, 12 bytes; a shorter rest is ignored. The
        // subtraction can't wrap, because the loop is left once `at` passes the end.
        while (bytes.size() - at >= 12) {
            std::uint32_t namesz = *read_at<std::uint32_t>(bytes, at);
            std::uint32_t descsz = *read_at<std::uint32_t>(bytes, at + 4);
            std::uint32_t type = *read_at<std::uint32_t>(bytes, at + 8);
            std::uint64_t name_at = at + 12;
            // Name and padding are measured together with the 12-byte header: a 4-byte name ends
            // at 16, which suits both alignments, while a 5-byte name ends at 17 and moves the
            // descriptor to 20 or 24.
            std::uint64_t desc_at = padded(name_at + namesz);
            if (!within(bytes, name_at, namesz) || !within(bytes, desc_at, descsz))
                return std::unexpected("a note runs past the end of its segment");
            std::string_view name = bytes.substr(name_at, namesz);
            // namesz includes the terminating zero, so "GNU" is stored as four bytes; one zero is
            // removed.
            if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
            notes.push_back({name, type, bytes.substr(desc_at, descsz), segment.vaddr + desc_at});
            at = desc_at + padded(descsz);
            // The last note's padding may be missing from the segment. The note itself has passed
            // its checks and is kept.
            if (at > bytes.size()) break;
        }
    }
    return notes;
}

// The range must lie in the file-backed part of a single loadable segment. With a segment at
// address 0x2000, offset 0x1000 and filesz 0x500, address 0x2100 gives 0x1100. The segment's own
// offset is not compared with the file's length here, so callers check the result.
std::optional<std::uint64_t> file_offset(const ElfImage& elf, std::uint64_t vaddr, std::uint64_t size) {
    for (const Segment& s : elf.segments) {
        if (s.type != PT_LOAD || vaddr < s.vaddr) continue;
        std::uint64_t into = vaddr - s.vaddr;
        if (into <= s.filesz && size <= s.filesz - into) return s.offset + into;
    }
    return std::nullopt;
}

// Gives "static" without a program interpreter, "unversioned" when no numbered GLIBC_ name is
// required, and otherwise the highest version as text, such as "2.34".
std::expected<std::string, std::string> glibc_floor(const ElfImage& elf) {
    if (find_segment(elf, PT_INTERP) == nullptr) return "static";
    const Segment* dynamic = find_segment(elf, PT_DYNAMIC);
    if (dynamic == nullptr) return std::unexpected("a program interpreter but no dynamic segment");
    auto table = elf.is64 ? read_dynamic<Elf64_Dyn>(elf, *dynamic) : read_dynamic<Elf32_Dyn>(elf, *dynamic);
    if (!table) return std::unexpected(table.error());
    if (table->verneed == 0 || table->verneednum == 0) return "unversioned";
    auto strtab = file_offset(elf, table->strtab, table->strsz);
    if (!strtab || !within(elf.file, *strtab, table->strsz))
        return std::unexpected("the dynamic string table lies outside the file");
    std::string_view strings = elf.file.substr(*strtab, table->strsz);
    auto string_at = [&](std::uint32_t at) -> std::optional<std::string_view> {
        // A name must start inside the table and end with a zero there; otherwise nothing is
        // returned.
        if (at >= strings.size()) return std::nullopt;
        std::string_view rest = strings.substr(at);
        std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        return rest.substr(0, end);
    };

    // Elf32_Verneed/Vernaux and Elf64_Verneed/Vernaux have the same layout.
    auto record = file_offset(elf, table->verneed, sizeof(Elf64_Verneed));
    std::optional<std::vector<unsigned>> best;
    std::string best_text;
    // A chain ends at a zero link; counts beyond what the file could hold,
    // or links that loop, are cut off by the budget.
    std::uint64_t budget = elf.file.size() / sizeof(Elf64_Verneed);  // records, of either kind, it could hold
    // Both loops draw on one budget. Records of either kind take 16 bytes, so a 1600-byte file
    // allows 100 steps in total, whatever its counts and links say.
    for (std::uint64_t n = 0; n < table->verneednum && budget > 0; ++n, --budget) {
        auto need = record ? read_at<Elf64_Verneed>(elf.file, *record) : std::nullopt;
        if (!need) return std::unexpected("the version-needed records lie outside the file");
        // Links are byte distances from the record that holds them: vn_aux and vn_next count from
        // this one, vna_next from the current auxiliary record.
        std::uint64_t aux_at = *record + need->vn_aux;
        for (std::uint32_t k = 0; k < need->vn_cnt && budget > 0; ++k, --budget) {
            auto aux = read_at<Elf64_Vernaux>(elf.file, aux_at);
            if (!aux) return std::unexpected("the version-needed records lie outside the file");
            auto name = string_at(aux->vna_name);
            if (!name) return std::unexpected("a version name lies outside the dynamic string table");
            // Names without the GLIBC_ prefix give no version and are passed over. The library
            // that a record names is not looked at.
            if (auto version = glibc_version(*name); version && (!best || *version > *best)) {
                best = version;
                // Drops the six characters of "GLIBC_".
                best_text = std::string(name->substr(6));
            }
            if (aux->vna_next == 0) break;
            aux_at += aux->vna_next;
        }
        if (need->vn_next == 0) break;
        *record += need->vn_next;
    }
    // Records that exist but hold no numbered GLIBC_ name end up here as "unversioned" too.
    return best ? best_text : "unversioned";
}

}  // namespace quibor::inspect
