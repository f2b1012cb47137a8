/*
 * Puts the items into an already linked runner by growing its last loaded segment, with no linker
 * involved. place_items finds the item section, has lay_out assign the offsets, rewrites the ELF
 * headers in memory and streams head, items and tail to a new file. Both ELF classes share this
 * code through the Forms template. check_item_segment runs the same finder over a finished file,
 * so the rules for an item segment stand in one place, find_in.
 */
#include "builder/image/placement.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "builder/files/files.h"
#include "format/shown_text.h"

namespace quibor::pack {
namespace {

namespace table_format = format::items;

// Copies a T out of the image, or gives nothing when it doesn't fit. Comparing with what is left
// after `offset`, rather than adding to it, keeps a huge offset from wrapping round: 64 bytes at
// 40 of a 100-byte image fail, as only 60 are left. memcpy copes with offsets not aligned for T.
template <typename T>
std::optional<T> at(std::string_view bytes, std::uint64_t offset) {
    if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Tests no bounds: the caller must know that a T at `offset` lies within `bytes`, for instance
// because at() has just read it there.
template <typename T>
void put(std::string& bytes, std::uint64_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Rounds up to a multiple of `to`, which must not be 0: 13 to 8 gives 16, and 16 stays 16.
std::uint64_t aligned(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

// Both classes read into the 64-bit forms, field by field.
struct Header {
    std::uint64_t phoff, shoff;
    std::uint16_t phnum, shnum, shstrndx, phentsize, shentsize;
};
struct Program {
    std::uint32_t type, flags;
    std::uint64_t offset, vaddr, filesz, memsz;
};
struct Section {
    std::uint32_t name, type;
    std::uint64_t flags, addr, offset, size, addralign;
};

// The 32-bit and 64-bit headers differ in field widths and, for program headers, in field order
// too, so fields are taken by name. The search then works on the widened structs for both classes.
template <typename Ehdr, typename Phdr, typename Shdr>
struct Forms {
    static std::optional<Header> header(std::string_view b) {
        auto h = at<Ehdr>(b, 0);
        if (!h) return std::nullopt;
        return Header{h->e_phoff, h->e_shoff, h->e_phnum, h->e_shnum, h->e_shstrndx, h->e_phentsize, h->e_shentsize};
    }
    static std::optional<Program> program(std::string_view b, std::uint64_t offset) {
        auto p = at<Phdr>(b, offset);
        if (!p) return std::nullopt;
        return Program{p->p_type, p->p_flags, p->p_offset, p->p_vaddr, p->p_filesz, p->p_memsz};
    }
    static std::optional<Section> section(std::string_view b, std::uint64_t offset) {
        auto s = at<Shdr>(b, offset);
        if (!s) return std::nullopt;
        return Section{s->sh_name, s->sh_type, s->sh_flags, s->sh_addr, s->sh_offset, s->sh_size, s->sh_addralign};
    }
    // Moves the file's tail by `delta` and grows the item section and
    // segment by `grow`.
    static void rewrite(std::string& b, std::uint64_t item_offset, std::uint64_t grow, std::uint64_t delta) {
        // Expects an image that find_item_section has accepted, as the results of at() are used
        // untested.
        auto h = *at<Ehdr>(b, 0);
        for (std::uint16_t i = 0; i < h.e_phnum; ++i) {
            std::uint64_t where = h.e_phoff + std::uint64_t{i} * sizeof(Phdr);
            auto p = *at<Phdr>(b, where);
            // The item segment keeps its offset and address and only gets longer, which is
            // possible because no loaded segment starts above it. p_filesz and p_memsz grow
            // together, since find_in demands that they are equal.
            if (p.p_type == PT_LOAD && p.p_offset == item_offset) {
                p.p_filesz += grow;
                p.p_memsz += grow;
                put(b, where, p);
            }
        }
        for (std::uint16_t i = 0; i < h.e_shnum; ++i) {
            std::uint64_t where = h.e_shoff + std::uint64_t{i} * sizeof(Shdr);
            auto s = *at<Shdr>(b, where);
            if (s.sh_type == SHT_NULL) continue;
            // The loaded section at this offset is the item section, which grows in place; what
            // else starts here or later is tail and moves. For 5000 bytes of growth, the item
            // section gets 5000 longer and the tail moves by 8192.
            if (s.sh_offset == item_offset && (s.sh_flags & SHF_ALLOC) != 0) {
                s.sh_size += grow;
            } else if (s.sh_offset >= item_offset) {
                s.sh_offset += delta;
            }
            put(b, where, s);
        }
        // Changed only now, since the loop above still finds the section headers through the old
        // e_shoff.
        h.e_shoff += delta;
        put(b, 0, h);
    }
};
using Forms64 = Forms<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>;
using Forms32 = Forms<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>;

template <typename F>
std::expected<ItemSection, Failure> find_in(std::string_view b, const std::string& what, bool empty, bool is64) {
    auto refuse = [&](std::string why) {
        return std::unexpected(failure(shown_text(what) + ": not a quibor runner (" + why + ")"));
    };
    auto h = F::header(b);
    if (!h) return refuse("the ELF header is cut short");
    std::vector<Program> loads;
    for (std::uint16_t i = 0; i < h->phnum; ++i) {
        auto p = F::program(b, h->phoff + std::uint64_t{i} * h->phentsize);
        if (!p) return refuse("the program headers run past the end of the file");
        if (p->type == PT_LOAD) loads.push_back(*p);
    }
    if (loads.empty()) return refuse("no loaded segment");
    // Last by address, not by place in the header table: a segment with another one above it could
    // run into that one as it grows.
    const Program last = *std::max_element(loads.begin(), loads.end(),
                                           [](const Program& a, const Program& b) { return a.vaddr < b.vaddr; });
    if (last.flags != PF_R || last.filesz != last.memsz || last.filesz < table_format::table_bytes)
        return refuse("its last segment is not a read-only item segment");
    auto names = F::section(b, h->shoff + std::uint64_t{h->shstrndx} * h->shentsize);
    if (!names || names->offset > b.size() || names->size > b.size() - names->offset)
        return refuse("no section names");
    std::optional<Section> items;
    for (std::uint16_t i = 0; i < h->shnum; ++i) {
        auto s = F::section(b, h->shoff + std::uint64_t{i} * h->shentsize);
        if (!s) return refuse("the section headers run past the end of the file");
        std::string_view name = b.substr(names->offset, names->size);
        // A name offset beyond the string table gives an empty name, where substr would throw. The
        // name then ends at its first NUL.
        name = s->name < name.size() ? name.substr(s->name) : std::string_view{};
        name = name.substr(0, name.find('\0'));
        if (name == table_format::section) {
            items = s;
        } else if (empty && (s->flags & SHF_ALLOC) != 0 && s->offset >= last.offset) {
            return refuse("a loaded section lies after the item section");
        }
    }
    if (!items) return refuse("no " + std::string(table_format::section) + " section");
    // rewrite finds both the segment and the section by this one offset and grows them by the same
    // amount, so they have to agree in offset, address and size beforehand.
    if (items->type != SHT_PROGBITS || items->offset != last.offset || items->addr != last.vaddr ||
        items->size != last.filesz || items->offset > b.size() || items->size > b.size() - items->offset)
        return refuse("its item section is not its last segment");
    auto table = at<table_format::Table>(b, items->offset);
    if (!table || table->segment_bytes != items->size || !table_format::well_formed(*table)) {
        const auto reserved = table_format::empty_table();
        if (!(empty && table && std::memcmp(&*table, &reserved, sizeof reserved) == 0 &&
              items->size == table_format::table_bytes))
            return refuse(empty ? "its item table is not the empty one it was linked with" : "its item table is damaged");
    }
    return ItemSection{is64, items->offset, items->size, items->addr};
}

}  // namespace

std::expected<ItemSection, Failure> find_item_section(std::string_view elf, const std::string& what, bool empty) {
    // Fields are later copied without swapping bytes, hence the demand for little-endian data. The
    // size is tested first because the identification bytes are then read by index.
    if (elf.size() < EI_NIDENT || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0 || elf[EI_DATA] != ELFDATA2LSB)
        return std::unexpected(failure(shown_text(what) + ": not a quibor runner (no little-endian ELF header)"));
    if (elf[EI_CLASS] == ELFCLASS64) return find_in<Forms64>(elf, what, empty, true);
    if (elf[EI_CLASS] == ELFCLASS32) return find_in<Forms32>(elf, what, empty, false);
    return std::unexpected(failure(shown_text(what) + ": not a quibor runner (unknown ELF class)"));
}

std::expected<void, Failure> check_item_segment(const std::string& path, const std::string& what) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_failure(shown_text(path), errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return std::unexpected(failure(shown_text(what) + ": an empty file; nothing was written"));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return std::unexpected(os_failure(shown_text(path), errno));
    // `found` holds numbers or a message of its own, not a view of the file, so it can still be
    // used after the munmap.
    auto found = find_item_section(std::string_view(static_cast<const char*>(mapped), size), what, false);
    ::munmap(mapped, size);
    if (!found) return std::unexpected(failure(found.error().message + "; nothing was written"));
    return {};
}

// Offsets count from the start of the item section, so the first item comes after the table. With
// an alignment of 16, a 5-byte item at 128 ends at 133 and the next starts at 144. An empty item
// still gets an entry, with length 0.
format::items::Table lay_out(const ImageItems& items) {
    table_format::Table table = table_format::empty_table();
    // The order has to match the entry numbers of the table format and in_memory in place_items; a
    // swap would give one item the length of another.
    const std::uint64_t lengths[table_format::entry_count] = {
        items.digest_item.size(),
        items.script_item.size(),
        items.payload_file ? items.payload_file->size : items.payload_item.size(),
        items.build_info.size(),
        items.digest_key.size(),
        items.script_key.size(),
    };
    std::uint64_t offset = table_format::table_bytes;
    for (std::size_t entry = 0; entry < table_format::entry_count; ++entry) {
        offset = aligned(offset, table_format::item_alignment);
        table.entries[entry] = {offset, lengths[entry]};
        offset += lengths[entry];
    }
    table.segment_bytes = aligned(offset, table_format::item_alignment);
    return table;
}

std::expected<void, Failure> place_items(const std::string& runner, const ImageItems& items,
                                         const std::string& output) {
    auto bytes = read_file(runner);
    if (!bytes) return std::unexpected(bytes.error());
    auto section = find_item_section(*bytes, runner, true);
    if (!section) return std::unexpected(section.error());
    const table_format::Table table = lay_out(items);
    const std::uint64_t grow = table.segment_bytes - table_format::table_bytes;
    // The tail keeps its alignment: sections after the item section are
    // aligned to at most the page, and so is the move.
    const std::uint64_t delta = aligned(grow, 4096);
    // The runner is cut here, right behind its table: what comes before goes out ahead of the
    // items, and the rest after them.
    const std::uint64_t tail_at = section->offset + table_format::table_bytes;
    // The header fields, the table and the section headers (in the tail)
    // are rewritten in a copy of the runner, which is then written around
    // the items.
    std::string whole = std::move(*bytes);
    if (section->is64) Forms64::rewrite(whole, section->offset, grow, delta);
    else Forms32::rewrite(whole, section->offset, grow, delta);
    put(whole, section->offset, table);

    auto file = SpillFile::create_at(output);
    if (!file) return std::unexpected(file.error());
    auto append = [&](std::string_view piece) { return file->append(piece); };
    if (auto done = append(std::string_view(whole).substr(0, tail_at)); !done) return done;
    // Counts from the start of the item section, as the table's offsets do; the table itself has
    // gone out with the head.
    std::uint64_t written = table_format::table_bytes;
    auto pad_to = [&](std::uint64_t offset) -> std::expected<void, Failure> {
        if (offset <= written) return {};
        std::string zeros(static_cast<std::size_t>(offset - written), '\0');
        written = offset;
        return append(zeros);
    };
    auto key_bytes = [](const Key& key) { return std::string_view(reinterpret_cast<const char*>(key.data()), key.size()); };
    const std::string_view in_memory[table_format::entry_count] = {
        items.digest_item, items.script_item, items.payload_item, items.build_info,
        key_bytes(items.digest_key), key_bytes(items.script_key),
    };
    for (std::size_t entry = 0; entry < table_format::entry_count; ++entry) {
        if (auto padded = pad_to(table.entries[entry].offset); !padded) return padded;
        if (entry == table_format::payload_item && items.payload_file) {
            int fd = ::open(items.payload_file->path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::unexpected(os_failure(shown_text(items.payload_file->path), errno));
            std::string piece(std::size_t{1} << 20, '\0');
            std::uint64_t left = items.payload_file->size;
            // Exactly the stated size is taken, since the table already holds that length: bytes
            // beyond it are left out, and a file that ends early is a failure.
            while (left > 0) {
                ssize_t got = ::read(fd, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left)));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    int error = got < 0 ? errno : 0;
                    ::close(fd);
                    if (error != 0) return std::unexpected(os_failure(shown_text(items.payload_file->path), error));
                    return std::unexpected(failure(shown_text(items.payload_file->path) + ": shorter than the payload item"));
                }
                if (auto done = append(std::string_view(piece.data(), static_cast<std::size_t>(got))); !done) {
                    ::close(fd);
                    return done;
                }
                left -= static_cast<std::uint64_t>(got);
            }
            ::close(fd);
        } else if (auto done = append(in_memory[entry]); !done) {
            return done;
        }
        written += table.entries[entry].length;
    }
    // Fills up to where the tail has to start. If the segment grew by 5000 bytes, delta is 8192,
    // so at least 3192 zero bytes follow the items, and the tail lies 8192 bytes later than in the
    // runner, just as rewrite recorded in the section offsets.
    if (auto padded = pad_to(table_format::table_bytes + delta); !padded) return padded;
    return append(std::string_view(whole).substr(tail_at));
}

}  // namespace quibor::pack
