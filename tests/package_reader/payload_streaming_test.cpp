// The payload checks in the form quibor-inspect runs them, on data handed
// over in pieces as it is read and decompressed: cut anywhere, the pieces give
// what the whole gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/tar_check.h"
#include "package/tar_format.h"

namespace quibor::pack {
namespace {

constexpr std::size_t piece_sizes[] = {1, 7, 511, 512, 513, 4096 + 3};

// The outcome of a check: the count or the message, and the members seen.
struct Outcome {
    std::string result;
    std::vector<std::string> seen;
};

Outcome outcome(const std::expected<std::size_t, Failure>& result, std::vector<std::string> seen) {
    return {result ? "members " + std::to_string(*result) : "refused: " + result.error().message, std::move(seen)};
}

Outcome checked_whole(std::string_view archive) {
    std::vector<std::string> seen;
    auto result = check_archive(archive, "p.tar", [&](const tar::Member& m) { seen.push_back(m.name + " " + m.linkname); });
    return outcome(result, seen);
}

Outcome checked_in_pieces(std::string_view archive, std::size_t piece) {
    std::vector<std::string> seen;
    ArchiveChecker checker("p.tar", [&](const tar::Member& m) { seen.push_back(m.name + " " + m.linkname); });
    for (std::size_t at = 0; at < archive.size(); at += piece) {
        if (!checker.write(archive.substr(at, piece))) break;
    }
    return outcome(checker.finish(), seen);
}

// A root, a file with data, a long name and a long link target, closed as
// the payload closes its archive.
std::string sample_archive() {
    std::string a = tar::encode_member({"quibor_app/", tar::Type::directory, 0755, 0, 0, {}});
    a += tar::encode_member({"quibor_app/data", tar::Type::regular, 0644, 0, 1000, {}}) + std::string(1000, 'd');
    a.resize((a.size() + 511) / 512 * 512, '\0');
    a += tar::encode_member({"quibor_app/" + std::string(150, 'n'), tar::Type::regular, 0644, 0, 0, {}});
    a += tar::encode_member({"quibor_app/l", tar::Type::symlink, 0777, 0, 0, std::string(300, 't')});
    a.resize((a.size() + 2 * 512 + 10239) / 10240 * 10240, '\0');
    return a;
}

// Every cut at a block boundary and a little after it, and a byte changed in
// each block: each state the archive can end or break in.
TEST(PayloadStreaming, ArchiveInPiecesAgreesWithTheWholeArchive) {
    const std::string good = sample_archive();
    std::vector<std::string> archives;
    for (std::size_t cut = 0; cut <= good.size(); cut += 512) {
        archives.push_back(good.substr(0, cut));
        if (cut + 100 < good.size()) archives.push_back(good.substr(0, cut + 100));
    }
    for (std::size_t at = 0; at < good.size(); at += 512) {
        std::string changed = good;
        changed[at + 150] ^= 0x01;
        archives.push_back(changed);
    }
    const std::vector<std::string> all = {"quibor_app/ ", "quibor_app/data ",
                                          "quibor_app/" + std::string(150, 'n') + " ",
                                          "quibor_app/l " + std::string(300, 't')};
    ASSERT_EQ(checked_whole(good).result, "members 4");
    ASSERT_EQ(checked_whole(good).seen, all);
    for (const std::string& archive : archives) {
        const Outcome whole = checked_whole(archive);
        for (std::size_t piece : piece_sizes) {
            SCOPED_TRACE(std::to_string(archive.size()) + " bytes in pieces of " + std::to_string(piece));
            const Outcome pieces = checked_in_pieces(archive, piece);
            EXPECT_EQ(pieces.result, whole.result);
            // Whole, the size is known before the first header; in pieces, the
            // members before a cut block have been seen when it shows.
            if (archive.size() % 512 == 0) {
                EXPECT_EQ(pieces.seen, whole.seen);
            }
        }
    }
}

}  // namespace
}  // namespace quibor::pack
