/*
 * Checks a located package and puts the findings into text or JSON. inspect_package gathers the
 * header facts, the small items and the digest, then has check_payload hash the payload in one
 * pass that can also feed the decompressor and, through it, the archive checks. A finding about
 * the package joins a list of problems and the work goes on, while a file that can't be read ends
 * it with a failure. For text, the names and build info of the package are escaped by shown_name;
 * for JSON they go to JsonObject as they are.
 */
#include "examine/report.h"

#include <elf.h>

#include <langinfo.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "common/json.h"
#include "format/scramble.h"
#include "common/sha256.h"
#include "examine/xz_check.h"

namespace quibor::inspect {
namespace {

namespace index = format::items;

// The length of the well-formed UTF-8 character at the start of `text` when
// it is one of two to four bytes and not a C1 control, else 0.
std::size_t printable_utf8_length(std::string_view text) {
    // text must not be empty; shown_name calls this only with at least one byte left.
    auto lead = static_cast<unsigned char>(text[0]);
    // C0 and C1 could start only overlong forms, and F5 and above only code points past U+10FFFF,
    // so they get 0 like a stray continuation byte. The check that follows is given just this one
    // character, so that a fault later in the name doesn't count against it.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4                                   ? 4
                                                                                          : 0;
    if (length == 0 || text.size() < length || pack::first_ill_formed_utf8(text.substr(0, length))) return 0;
    // The C1 controls U+0080 to U+009F are C2 80 to C2 9F.
    if (lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) return 0;
    return length;
}

// Names as GNU tar -tv quotes them: \a \b \f \n \r \t \v and
// \\ for those bytes, \ooo for the other control bytes and for every byte
// that is not part of a printable character of a UTF-8 locale (every byte
// above ASCII in another locale; invalid sequences and the C1 controls
// U+0080 to U+009F, which some terminals obey as escapes); a
// name from a package received from elsewhere can't drive the terminal.
std::string shown_name(std::string_view name) {
    // The byte is split into 2, 3 and 3 bits: 0x1B becomes \033 and 0xC2 becomes \302. With three
    // digits every time, a digit that follows in the name can't be taken for part of the escape.
    auto octal = [](std::string& out, unsigned char b) {
        out += '\\';
        out += static_cast<char>('0' + (b >> 6));
        out += static_cast<char>('0' + ((b >> 3) & 7));
        out += static_cast<char>('0' + (b & 7));
    };
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        unsigned char b = static_cast<unsigned char>(name[i]);
        // The locale is asked for once, at the first byte above ASCII, and the answer kept, so a
        // setlocale after that has no effect here.
        if (b >= 0x80) {
            // Only a UTF-8 locale has characters above ASCII (the C locale has none).
            static const bool utf8_locale = std::string_view(::nl_langinfo(CODESET)) == "UTF-8";
            std::size_t length = utf8_locale ? printable_utf8_length(name.substr(i)) : 0;
            // Only the one byte is escaped and the next is looked at afresh, so a broken sequence
            // doesn't swallow what follows it: C3 41 becomes \303A.
            if (length == 0) {
                octal(out, b);
                ++i;
            } else {
                out += name.substr(i, length);
                i += length;
            }
            continue;
        }
        switch (b) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (b < 0x20 || b == 0x7F) octal(out, b);
                else out += static_cast<char>(b);
        }
        ++i;
    }
    return out;
}

}  // namespace

// whole_file is only updated here, never finished: the caller takes the hash once this has
// returned without a failure.
std::expected<PayloadCheck, pack::Failure> check_payload(const PackageFile& file, Region payload, bool decompress,
                                                       const pack::MemberVisitor& each, pack::Sha256* whole_file) {
    PayloadCheck check;
    // The bytes before the payload, the payload and those after it: the
    // whole file in order. A payload that doesn't fit the file fails its own
    // reading below; the whole file is then read apart from it.
    auto hash_whole = [whole_file](std::string_view piece) -> std::expected<void, pack::Failure> {
        whole_file->update(piece);
        return {};
    };
    // Whether the payload's range fits the file, tested without a sum that could wrap. If it does,
    // the whole-file hash is fed in three stretches: for a payload of 500 bytes at 1000 in a file
    // of 1600, bytes 0 to 999 now, 1000 to 1499 during the payload's own pass, and 1500 to 1599
    // after it. A hash depends on the order of its bytes, so these steps can't be swapped.
    const bool in_order =
        whole_file != nullptr && payload.offset <= file.size() && payload.size <= file.size() - payload.offset;
    if (whole_file != nullptr) {
        auto hashed = file.read_pieces(in_order ? Region{0, payload.offset} : Region{0, file.size()}, hash_whole);
        if (!hashed) return std::unexpected(hashed.error());
    }
    // The layout check counts offsets from the start of the payload, so the lambda shifts them to
    // places in the file. Its reads are apart from the hashing pass and feed neither hash.
    auto layout = pack::check_payload_stream(payload.size, [&](std::uint64_t offset, std::span<char> out) {
        return file.read(payload.offset + offset, out);
    });
    if (!layout) return std::unexpected(layout.error());
    for (const std::string& p : layout->problems) check.problems.push_back("payload: " + p);
    // The size the layout check found is all there is without decompression. A 0 can also mean
    // that it found none.
    if (!decompress) check.uncompressed_bytes = layout->uncompressed_size.value_or(0);

    // A refused archive does not stop the decompression: its problem counts
    // only if the data is intact.
    pack::ArchiveChecker archive("payload archive", each);
    bool archive_refused = false;
    std::optional<pack::XzDecompressor> decompressor;
    std::optional<pack::Failure> decompression_failure;
    // If the layout check found no size, nothing is decompressed even when asked: members and
    // uncompressed_bytes stay 0, and the problems are those of the layout alone.
    if (decompress && layout->uncompressed_size) {
        auto created = pack::XzDecompressor::create([&](std::string_view data) -> std::expected<void, pack::Failure> {
            // Once refused, the archive gets no more data, yet the sink still answers with
            // success. Passing the refusal on could make it come back from the decompressor as if
            // the compressed data were broken.
            if (!archive_refused && !archive.write(data)) archive_refused = true;
            return {};
        });
        if (created) decompressor.emplace(std::move(*created));
        else decompression_failure = created.error();
    }
    pack::Sha256 sha;
    auto read = file.read_pieces(payload, [&](std::string_view piece) -> std::expected<void, pack::Failure> {
        sha.update(piece);
        if (in_order) whole_file->update(piece);
        // After a decompression failure the pieces are still read and hashed, because the SHA-256
        // has to cover the whole payload to be compared with the digest.
        if (decompressor && !decompression_failure) {
            if (auto written = decompressor->write(piece); !written) decompression_failure = written.error();
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    check.sha256 = pack::to_hex(sha.finish());
    if (in_order) {
        const std::uint64_t end = payload.offset + payload.size;
        auto hashed = file.read_pieces(Region{end, file.size() - end}, hash_whole);
        if (!hashed) return std::unexpected(hashed.error());
    }
    // With neither a decompressor nor a failure, decompression was not asked for or had no size to
    // go by. A decompressor that could not be created has left a failure and goes on to be
    // reported below.
    if (!decompressor && !decompression_failure) return check;

    if (!decompression_failure) {
        if (auto size = decompressor->finish(); size) check.uncompressed_bytes = *size;
        else decompression_failure = size.error();
    }
    if (decompression_failure) {
        check.problems.push_back("payload: " + decompression_failure->message);
        return check;
    }
    // Reached only when the data was decompressed to its end. A refusal during the pass left just
    // a flag, so this is where a problem of the archive enters the result.
    if (auto members = archive.finish(); members) check.members = *members;
    else check.problems.push_back(members.error().message);
    return check;
}

// tool_version and signature are not set here, so they must be filled in before the report is
// printed.
std::expected<Report, pack::Failure> inspect_package(const PackageFile& file, const PackageItems& package,
                                                     bool check_archive, bool hash_file) {
    Report r;
    if (file.size() < package.elf.described_size)
        r.problems.push_back("the file has " + std::to_string(file.size()) + " bytes but its ELF headers describe " +
                             std::to_string(package.elf.described_size) + "; it is truncated");
    if (auto name = machine_name(package.elf)) {
        r.machine = *name;
    } else {
        r.machine = "unknown";
        r.problems.push_back(package.elf.machine == EM_ARM
                                 ? std::string("a 32-bit Arm executable without the hard-float ABI; quibor builds armhf")
                                 : "ELF machine " + std::to_string(package.elf.machine) +
                                       " is not one quibor builds for");
    }
    // A failed read says nothing about the package, so it ends the inspection. Any other error
    // becomes a problem, and the report goes on with "unknown".
    if (auto floor = glibc_floor(file, package.elf)) {
        r.glibc_floor = *floor;
    } else if (floor.error().read_failed) {
        return std::unexpected(pack::failure(floor.error().message));
    } else {
        r.glibc_floor = "unknown";
        r.problems.push_back("dynamic section: " + floor.error().message);
    }
    auto build_info = file.read(package[index::build_info]);
    if (!build_info) return std::unexpected(build_info.error());
    r.build_info = std::move(*build_info);
    auto digest_item = file.read(package[index::digest_item]);
    if (!digest_item) return std::unexpected(digest_item.error());
    r.digest_item_bytes = digest_item->size();
    r.script_bytes = package[index::script_item].size;
    r.payload_bytes = package[index::payload_item].size;
    r.digest = pack::descramble_digest(*digest_item, package.digest_key);
    if (!r.digest)
        r.problems.push_back("the digest item is not hexadecimal: the package would stop with \"invalid sha256sum value\"");

    pack::Sha256 whole_file;
    auto payload =
        check_payload(file, package[index::payload_item], check_archive, {}, hash_file ? &whole_file : nullptr);
    if (!payload) return std::unexpected(payload.error());
    // The hash is complete only now that check_payload has fed it the bytes after the payload.
    // Without hash_file, package_sha256 stays empty.
    if (hash_file) r.package_sha256 = pack::to_hex(whole_file.finish());
    r.package_bytes = file.size();
    r.archive_checked = check_archive;
    // Judged by the payload's own problems, before they join the report's, so a digest that
    // doesn't match or an odd ELF header leaves this true.
    r.payload_format_ok = payload->problems.empty();
    r.payload_uncompressed_bytes = payload->uncompressed_bytes;
    r.members = payload->members;
    r.payload_sha256 = payload->sha256;
    // A missing digest counts as no match, but it has its own problem above, so the mismatch is
    // reported only when there is a digest to show.
    r.digest_matches = r.digest && *r.digest == r.payload_sha256;
    if (r.digest && !r.digest_matches)
        r.problems.push_back("the digest " + *r.digest + " does not match the payload's SHA-256 " + r.payload_sha256);
    r.problems.insert(r.problems.end(), payload->problems.begin(), payload->problems.end());
    return r;
}

// path is printed as it is given, so it must already be in printable form. The problems are not
// part of this text.
std::string report_text(const Report& r, std::string_view path) {
    auto bytes = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    std::string out;
    out += "package:        " + std::string(path) + "\n";
    out += "machine:        " + r.machine + "\n";
    out += "glibc floor:    " + r.glibc_floor + "\n";
    out += "digest item:    " + bytes(r.digest_item_bytes) + "\n";
    out += "script item:    " + bytes(r.script_bytes) + "\n";
    out += "payload item:   " + bytes(r.payload_bytes) + " (xz of " + bytes(r.payload_uncompressed_bytes) + ")\n";
    out += "members:        " + (r.archive_checked ? std::to_string(r.members) : std::string("not counted")) + "\n";
    out += "digest:         " + r.digest.value_or("none (the digest item is not hexadecimal)") + "\n";
    out += "payload sha256: " + r.payload_sha256 + "\n";
    // What was compared, and what the comparison rests on: the items were
    // found where the package's own item table says, which only a valid
    // signature vouches for.
    out += "digest check:   " +
           std::string(!r.digest           ? "none: the digest item is not hexadecimal"
                       : r.digest_matches ? "the payload item matches the digest the package carries"
                                          : "the payload item does not match the digest the package carries") +
           "\n";
    out += "payload format: " + std::string(r.payload_format_ok ? "ok" : "broken") +
           (r.archive_checked ? "" : " (archive not checked)") + "\n";
    out += "signature:      " + describe(r.signature) + "\n";
    out += "items:          found through the package's own item table, which " +
           std::string(r.signature.state == SignatureState::valid ? "the valid signature authenticates"
                                                                   : "only a valid signature authenticates") +
           "\n";
    out += "build info:     " + bytes(r.build_info.size()) + "\n";
    std::string_view block = r.build_info;
    // Split into lines first, since shown_name would turn each newline into a visible \n. When the
    // last line has no newline, find gives npos, substr takes the rest and the whole block is
    // removed, which ends the loop. A newline at the very end adds no empty line.
    while (!block.empty()) {
        std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        out += "  " + shown_name(line) + "\n";
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    }
    return out;
}

std::string report_json(const Report& r) {
    pack::JsonObject json;
    json.add("package_sha256", r.package_sha256);
    json.add("package_bytes", r.package_bytes);
    json.add("tool_version", r.tool_version);
    json.add("machine", r.machine);
    json.add("glibc_floor", r.glibc_floor);
    if (r.digest) json.add("digest", *r.digest);
    else json.add_null("digest");
    json.add("payload_sha256", r.payload_sha256);
    json.add("digest_matches", r.digest_matches);
    json.add("payload_format_ok", r.payload_format_ok);
    json.add("build_info", r.build_info);
    json.add("script_bytes", r.script_bytes);
    json.add("payload_bytes", r.payload_bytes);
    json.add("payload_uncompressed_bytes", r.payload_uncompressed_bytes);
    // Null, since a 0 would read as an archive that was checked and found empty.
    if (r.archive_checked) json.add("members", r.members);
    else json.add_null("members");
    pack::JsonObject signature;
    signature.add("state", state_name(r.signature.state));
    if (r.signature.state == SignatureState::unsigned_package || r.signature.state == SignatureState::damaged)
        signature.add_null("key_id");
    else
        signature.add("key_id", format::key_id_text(r.signature.key_id).view());
    json.add("signature", signature);
    json.add("problems", r.problems);
    return json.text();
}

std::string listing_line(const pack::tar::Member& m) {
    using pack::tar::Type;
    std::string mode = m.type == Type::directory ? "d" : m.type == Type::symlink ? "l" : "-";
    static constexpr char rwx[] = "rwxrwxrwx";
    // Goes from bit 8, the owner's read, down to bit 0, execute for others: 0754 gives rwxr-xr--.
    // The shift binds tighter than the &, so each bit is tested alone.
    for (int bit = 0; bit < 9; ++bit) mode += (m.mode >> (8 - bit) & 1) ? rwx[bit] : '-';
    // mode[0] is the type letter, so the three execute places are 3, 6 and 9. Each special bit
    // takes over one of them, and the case of its letter keeps what stood there: 04755 gives
    // rwsr-xr-x, but 04644 gives rwSr--r--.
    if (m.mode & 04000) mode[3] = mode[3] == 'x' ? 's' : 'S';
    if (m.mode & 02000) mode[6] = mode[6] == 'x' ? 's' : 'S';
    if (m.mode & 01000) mode[9] = mode[9] == 'x' ? 't' : 'T';

    // Owner/group and size share a column 19 wide, as GNU tar starts it.
    std::string owner = "0/0";
    std::string size = std::to_string(m.size);
    // For a size of 1234 the text takes 3 + 1 + 4 = 8 places, so 11 spaces fill it to 19. The
    // comparison comes before the subtraction because the unsigned result would wrap; a size of
    // more than 15 digits gets no padding and widens the column.
    std::string column = owner + " " + std::string(owner.size() + 1 + size.size() < 19 ? 19 - owner.size() - 1 - size.size() : 0, ' ') + size;

    char when[32] = "";
    std::time_t t = static_cast<std::time_t>(m.mtime);
    std::tm tm{};
    // gmtime_r fails when the year doesn't fit in a tm; when is then still empty and the line
    // shows no time.
    if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    std::string line = mode + " " + column + " " + when + " " + shown_name(m.name);
    if (m.type == Type::symlink) line += " -> " + shown_name(m.linkname);
    return line + "\n";
}

std::string listing_json(const pack::tar::Member& m) {
    using pack::tar::Type;
    char mode[8];
    // The mask leaves at most four octal digits, which fit in the buffer with their terminator.
    // The zero padding keeps the width at four, so 0644 is written "0644" and 04755 "4755".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(m.mode & 07777));
    pack::JsonObject json;
    // The name goes in without shown_name, whose backslash escapes would hand a program reading
    // the JSON a different name; the same holds for target.
    json.add("name", m.name);
    json.add("type", m.type == Type::directory ? "directory" : m.type == Type::symlink ? "symlink" : "file");
    json.add("mode", mode);
    json.add("size", m.size);
    json.add("mtime", m.mtime);
    if (m.type == Type::symlink) json.add("target", m.linkname);
    return json.text();
}

}  // namespace quibor::inspect
