// The archive checks of quibor-pack --tar on mutated archives: no crash, no
// hang, and either a member count that a separate walk of the headers agrees
// with, or a one-line failure that names the archive.
//
// The first input byte chooses two repairs that let mutations get past the
// first checks and reach the later ones: bit 0 rewrites every header checksum
// to the right value, bit 1 pads the archive with zeros to a multiple of
// 10,240 bytes. The rest is the archive.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "format/tar_check.h"
#include "reference_utf8.h"

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kRecord = 20 * kBlock;
const std::string kArchiveName = "payload.tar";

bool zero_block(std::string_view block) { return block.find_first_not_of('\0') == std::string_view::npos; }

// The size field read leniently: octal digits after optional spaces.
std::uint64_t lenient_size(std::string_view header) {
    std::string_view field = header.substr(124, 12);
    std::size_t i = field.find_first_not_of(' ');
    std::uint64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7' && value < (std::uint64_t{1} << 40); ++i)
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    return value;
}

void write_checksum(std::string& archive, std::size_t offset) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const bool in_field = i >= 148 && i < 156;
        sum += in_field ? ' ' : static_cast<unsigned char>(archive[offset + i]);
    }
    char text[8];
    std::snprintf(text, sizeof text, "%06o", static_cast<unsigned>(sum & 0777777));
    archive.replace(offset + 148, 6, text, 6);
    archive[offset + 154] = '\0';
    archive[offset + 155] = ' ';
}

// Walks the headers up to the first zero block: the member count, the same
// way the archive is laid out (header, data rounded up to whole blocks). GNU
// long-name and long-link records ('L', 'K') belong to the member after them.
std::size_t count_members(std::string_view archive) {
    std::size_t members = 0;
    for (std::size_t offset = 0; offset + kBlock <= archive.size();) {
        const std::string_view header = archive.substr(offset, kBlock);
        if (zero_block(header)) break;
        if (header[156] != 'L' && header[156] != 'K') ++members;
        offset += kBlock + (lenient_size(header) + kBlock - 1) / kBlock * kBlock;
    }
    return members;
}

void repair_checksums(std::string& archive) {
    for (std::size_t offset = 0; offset + kBlock <= archive.size();) {
        if (zero_block(std::string_view(archive).substr(offset, kBlock))) break;
        write_checksum(archive, offset);
        const std::uint64_t data = (lenient_size(std::string_view(archive).substr(offset, kBlock)) + kBlock - 1) / kBlock;
        if (data > archive.size() / kBlock) break;
        offset += kBlock + data * kBlock;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    std::string archive(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (flags & 2) archive.resize((archive.size() + kRecord - 1) / kRecord * kRecord, '\0');
    if (flags & 1) repair_checksums(archive);

    const auto checked = quibor::pack::check_archive(archive, kArchiveName);
    if (checked) {
        QUIBOR_FUZZ_CHECK(*checked >= 1, archive);
        QUIBOR_FUZZ_CHECK(*checked == count_members(archive), archive);
        QUIBOR_FUZZ_CHECK(archive.size() % kRecord == 0, archive);
        QUIBOR_FUZZ_CHECK(archive.starts_with(std::string_view("quibor_app/\0", 12)), archive);
        return 0;
    }
    const std::string& message = checked.error().message;
    QUIBOR_FUZZ_CHECK(checked.error().status == 1, archive);
    QUIBOR_FUZZ_CHECK(message.starts_with(kArchiveName + ": ") && message.size() > kArchiveName.size() + 2, archive);
    // One line without control characters, whatever bytes the names hold.
    for (unsigned char c : message) QUIBOR_FUZZ_CHECK(c >= 0x20 && c != 0x7F, archive);
    return 0;
}
