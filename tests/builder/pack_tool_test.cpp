// quibor-pack run as a program: what it writes, what it refuses, and how
// two packages relate. The packages themselves are only inspected, not run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include "builder/pack_helpers.h"
#include "format/scramble.h"
#include "common/sha256.h"
#include "format/tar_format.h"
#include "support/process.h"

namespace quibor::pack {
namespace {

namespace fs = std::filesystem;
using quibor::testing::RunOptions;
using quibor::testing::RunResult;
using quibor::testing::TempDir;  // the test's folder, not the tool's pack::TempDir
using quibor::testing::base_environment;
using quibor::testing::read_file;
using quibor::testing::run_process;
using quibor::testing::write_file;
using testing::find_all;
using testing::summary_field;

const std::string script_text = "#!/bin/sh\n# upgrade \xe2\x9c\x93\necho \"digest $FW_SHA256SUM\"\nexit 0\n";
const std::string digest_key_hex = "0123456789abcdef";
const std::string script_key_hex = "f0e1d2c3b4a59687";
const std::string epoch = "1764028800";
constexpr std::string_view xz_magic{"\xfd" "7zXZ\0", 6};

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Digest item as the runner expects it, computed here on its own.
std::string expected_digest_item(const std::string& digest_hex, const std::string& key_hex) {
    std::string digest = unhex(digest_hex), key = unhex(key_hex), item;
    char pair[3];
    for (std::size_t i = 0; i < digest.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(digest[i] ^ key[i % 8]));
        item += pair;
    }
    return item;
}

std::string expected_script_item(const std::string& script, const std::string& key_hex) {
    std::string key = unhex(key_hex), item = script;
    for (std::size_t i = 0; i < item.size(); ++i) item[i] = static_cast<char>(item[i] ^ key[i % 8]);
    return item;
}

class PackTool : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "upgrade.sh", script_text);
        if (!fs::exists(testing::pack_tool())) GTEST_SKIP() << "quibor-pack is not built: " << testing::pack_tool();
    }

    // Runs quibor-pack with SOURCE_DATE_EPOCH set as given, or unset.
    RunResult pack(std::vector<std::string> extra, std::optional<std::string> source_date_epoch = epoch) {
        std::vector<std::string> argv = {testing::pack_tool()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        RunOptions options;
        options.env = base_environment();
        if (source_date_epoch) options.env["SOURCE_DATE_EPOCH"] = *source_date_epoch;
        return run_process(argv, options);
    }

    // A build from the sample inputs with known keys into `output`.
    RunResult pack_sample(const std::string& output, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--tree",       testing::sample_tree(), "--script",     dir / "upgrade.sh",
                                         "--build-info", testing::sample_build_info(), "-o",       output};
        if (std::find(extra.begin(), extra.end(), "--digest-key") == extra.end())
            args.insert(args.end(), {"--digest-key", digest_key_hex});
        if (std::find(extra.begin(), extra.end(), "--script-key") == extra.end())
            args.insert(args.end(), {"--script-key", script_key_hex});
        args.insert(args.end(), extra.begin(), extra.end());
        return pack(args);
    }

    TempDir dir;
};

TEST_F(PackTool, HelpAndVersion) {
    for (std::string option : {"--help", "-h", "--he"}) {
        SCOPED_TRACE(option);
        auto help = pack({option});
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_TRUE(help.out.starts_with(
            "Usage: quibor-pack (--tree DIR | --tar FILE) --script FILE --build-info FILE -o FILE [options]\n"))
            << help.out;
        for (std::string_view part :
             {"  -o, --output FILE ", "      --random-keys ", "      --keep-modes ", "      --keep-file-times ", "      --json ", "  -j, --jobs N ", "x86_64, aarch64 or armhf", "  -h, --help ", "  -V, --version ",
              "0775 becomes 0755, 0664 becomes 0644, 0600 stays", "\nTimes: every member's modification time is 0",
              "HMAC-SHA256", "\nEnvironment:\n",
              "\n  SOURCE_DATE_EPOCH ", "\n  TMPDIR ", "\nExit status:\n", "\n  0 ", "\n  1 ", "\n  2 ",
              "\n  128+N "})
            EXPECT_NE(help.out.find(part), std::string::npos) << part;
        EXPECT_EQ(help.err, "");
    }
    for (std::string option : {"--version", "-V"}) {
        auto version = pack({option});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_TRUE(version.out.starts_with("quibor-pack ")) << version.out;
        EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
    }
}

TEST_F(PackTool, SamplePackageCarriesEveryItem) {
    std::string output = dir / "pkg";
    auto built = pack_sample(output);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(built.err, "");
    std::string package = read_file(output);
    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(testing::folder_entries(dir.path()), (std::vector<std::string>{"pkg", "upgrade.sh"}));

    // The summary.
    EXPECT_EQ(summary_field(built.out, "digest item"), "64 bytes");
    EXPECT_EQ(summary_field(built.out, "script item"), std::to_string(script_text.size()) + " bytes");
    EXPECT_EQ(summary_field(built.out, "build info"), "135 bytes");
    EXPECT_EQ(summary_field(built.out, "target"), "x86_64 (glibc >= 2.2.5)");
    EXPECT_EQ(summary_field(built.out, "output"), output);
    auto payload_field = summary_field(built.out, "payload item");
    ASSERT_TRUE(payload_field) << built.out;
    std::size_t payload_size = std::stoull(*payload_field);
    auto digest_text = summary_field(built.out, "digest text");
    ASSERT_TRUE(digest_text);

    // The payload item: found by its magic, exactly as long as the summary says.
    auto starts = find_all(package, xz_magic);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_LE(starts[0] + payload_size, package.size());
    std::string payload = package.substr(starts[0], payload_size);
    EXPECT_EQ(payload.substr(payload.size() - 2), "YZ");
    write_file(dir / "payload.xz", payload);

    testing::expect_payload_layout(dir / "payload.xz");

    // The digest is the SHA-256 of exactly these bytes.
    auto sum = run_process({"sha256sum", dir / "payload.xz"});
    ASSERT_EQ(sum.exit_code, 0);
    EXPECT_EQ(sum.out.substr(0, 64), *digest_text);

    // The tar inside, as the real tools see it.
    auto tar_bytes = run_process({"xz", "-dc", dir / "payload.xz"});
    ASSERT_EQ(tar_bytes.exit_code, 0) << tar_bytes.err;
    EXPECT_EQ(tar_bytes.out.size() % 10240, 0u);
    EXPECT_EQ(tar_bytes.out.substr(257, 8), std::string("ustar  \0", 8));
    write_file(dir / "payload.tar", tar_bytes.out);
    auto names = run_process({"tar", "-tf", dir / "payload.tar"});
    ASSERT_EQ(names.exit_code, 0) << names.err;
    std::vector<std::string> members;
    std::istringstream lines(names.out);
    for (std::string line; std::getline(lines, line);) members.push_back(line);
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members.front(), "quibor_app/");
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));
    EXPECT_EQ(summary_field(built.out, "members"), std::to_string(members.size()));
    for (std::string_view sub : {"app/", "bin/", "sbin/", "etc/", "lib/", "opkg/", "platspec/", "scriptbin/", "share/",
                                 "ssldir/"})
        EXPECT_NE(std::find(members.begin(), members.end(), "quibor_app/" + std::string(sub)), members.end()) << sub;
    auto verbose = run_process({"tar", "--numeric-owner", "-tvf", dir / "payload.tar"});
    std::istringstream entries(verbose.out);
    std::size_t links = 0;
    for (std::string line; std::getline(entries, line);) {
        std::istringstream fields(line);
        std::string mode, owner;
        fields >> mode >> owner;
        EXPECT_EQ(owner, "0/0") << line;
        EXPECT_TRUE(mode[0] == '-' || mode[0] == 'd' || mode[0] == 'l') << line;
        links += mode[0] == 'l';
    }
    EXPECT_GT(links, 0u);
    auto pax = run_process({"tar", "--format=gnu", "-tvf", dir / "payload.tar"});
    EXPECT_EQ(pax.err, "");

    // The scrambled items and the keys, each exactly where the runner finds them.
    EXPECT_EQ(find_all(package, expected_digest_item(*digest_text, digest_key_hex)).size(), 1u);
    EXPECT_EQ(find_all(package, expected_script_item(script_text, script_key_hex)).size(), 1u);
    EXPECT_EQ(find_all(package, unhex(digest_key_hex)).size(), 1u);
    EXPECT_EQ(find_all(package, unhex(script_key_hex)).size(), 1u);
    EXPECT_EQ(find_all(package, read_file(testing::sample_build_info())).size(), 1u);
    EXPECT_TRUE(find_all(package, script_text).empty()) << "the script is stored in plain text";

    // Stripped, and nothing beyond glibc.
    auto sections = run_process({"readelf", "-SW", output});
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos);
    auto dynamic = run_process({"readelf", "-dW", output});
    std::istringstream needed_lines(dynamic.out);
    std::vector<std::string> needed;
    for (std::string line; std::getline(needed_lines, line);) {
        auto open = line.find("(NEEDED)");
        if (open == std::string::npos) continue;
        needed.push_back(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
    }
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end()) << dynamic.out;
    for (const std::string& lib : needed)
        EXPECT_TRUE(lib == "libc.so.6" || lib.starts_with("ld-linux")) << "needs " << lib;
}

TEST_F(PackTool, DigestValueAndDigestItemOptions) {
    const std::string digest(64, '0');
    struct Case {
        std::vector<std::string> args;
        std::string stored;                    // the digest item in the package
        std::optional<std::string> text;       // the digest text of the summary
    };
    const std::string zero_item = expected_digest_item(digest, digest_key_hex);
    std::string upper = zero_item;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {{"--digest", digest}, zero_item, digest},
        {{"--digest-item", upper}, upper, digest},
        {{"--digest-item", zero_item.substr(0, 63)}, zero_item.substr(0, 63), digest.substr(0, 62)},
        {{"--digest-item", ""}, "", ""},
        {{"--digest-item", "not hexadecimal!"}, "not hexadecimal!", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string output = dir / "pkg";
        auto built = pack_sample(output, c.args);
        ASSERT_EQ(built.exit_code, 0) << built.err;
        EXPECT_EQ(summary_field(built.out, "digest item"), std::to_string(c.stored.size()) + " bytes");
        if (c.text) {
            EXPECT_EQ(summary_field(built.out, "digest text"), *c.text);
        } else {
            EXPECT_NE(summary_field(built.out, "digest text")->find("not hexadecimal"), std::string::npos);
        }
        if (!c.stored.empty()) {
            EXPECT_EQ(find_all(read_file(output), c.stored).size(), 1u);
        }
    }
}

TEST_F(PackTool, SameInputsGiveTheSameBytes) {
    ASSERT_EQ(pack_sample(dir / "a").exit_code, 0);
    ASSERT_EQ(pack_sample(dir / "b", {"-q"}).exit_code, 0);
    EXPECT_TRUE(read_file(dir / "a") == read_file(dir / "b"));

    // Without SOURCE_DATE_EPOCH it repeats as well.
    std::vector<std::string> args = {"--tree",       testing::sample_tree(), "--script",     dir / "upgrade.sh",
                                     "--build-info", testing::sample_build_info(), "--digest-key", digest_key_hex,
                                     "--script-key", script_key_hex, "-q", "-o"};
    auto c = args, d = args;
    c.push_back(dir / "c");
    d.push_back(dir / "d");
    ASSERT_EQ(pack(c, std::nullopt).exit_code, 0);
    ASSERT_EQ(pack(d, std::nullopt).exit_code, 0);
    EXPECT_TRUE(read_file(dir / "c") == read_file(dir / "d"));
}

// Every entry below `root` (and `root`), links themselves included, gets the
// modification time `seconds`: a checkout made at that time.
void set_all_times(const fs::path& root, std::time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    std::vector<fs::path> paths = {root};
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
    // Deepest first: setting an entry's time leaves its folder's alone.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it)
        ASSERT_EQ(::utimensat(AT_FDCWD, it->c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << *it;
}

// Two clones of the same sources, made at different times, give the same
// package without SOURCE_DATE_EPOCH or key options; --keep-file-times keeps
// the clones' times, and so tells them apart.
TEST_F(PackTool, TwoClonesMadeAtDifferentTimesGiveTheSameBytes) {
    const std::pair<const char*, std::time_t> clones[] = {{"clone-2001", 1000000000}, {"clone-now", ::time(nullptr)}};
    for (const auto& [name, seconds] : clones) {
        fs::create_directories(dir / name);
        fs::copy(testing::sample_tree(), dir / name / "tree", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        write_file(dir / name / "upgrade.sh", script_text);
        fs::copy_file(testing::sample_build_info(), dir / name / "build-info.txt");
        set_all_times(dir / name, seconds);
    }
    auto build = [&](const char* name, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--tree", dir / name / "tree", "--script", dir / name / "upgrade.sh",
                                         "--build-info", dir / name / "build-info.txt", "-q", "-o",
                                         dir / (std::string(name) + "-" + std::to_string(extra.size()) + ".run")};
        args.insert(args.end(), extra.begin(), extra.end());
        auto built = pack(args, std::nullopt);
        EXPECT_EQ(built.exit_code, 0) << built.describe();
        return read_file(args[8]);
    };
    EXPECT_TRUE(build("clone-2001", {}) == build("clone-now", {}));
    EXPECT_FALSE(build("clone-2001", {"--keep-file-times"}) == build("clone-now", {"--keep-file-times"}));
}

// A tree large enough for four segments: settings text and program-like
// bytes, made the same every time.
void write_segmentable_tree(const fs::path& root) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "etc");
    std::uint32_t state = 1;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int i = 0; i < 6; ++i) {
        std::string text, program;
        while (text.size() < (400u << 10)) text += "option value" + std::to_string(next() % 500) + " enable\n";
        while (program.size() < (400u << 10)) {
            std::uint32_t word = next();
            for (int k = 0; k < 16; ++k) program.append(reinterpret_cast<const char*>(&word), 4), word += 8;
            if (next() % 4 == 0) program.append(std::to_string(next()));
        }
        write_file(root / "etc" / ("settings" + std::to_string(i) + ".conf"), text);
        write_file(root / "bin" / ("prog" + std::to_string(i)), program, fs::perms(0755));
    }
}

std::string payload_of(const std::string& package, std::string_view summary) {
    auto field = summary_field(summary, "payload item");
    auto starts = find_all(package, xz_magic);
    if (!field || starts.size() != 1) return {};
    return package.substr(starts[0], std::stoull(*field));
}

// The bytes depend on --jobs alone: the same on one core as on all, and the
// same tar inside as with one job.
TEST_F(PackTool, SegmentedBuildRepeatsOnAnyNumberOfCores) {
    write_segmentable_tree(dir / "tree");
    auto build = [&](const std::string& name, std::vector<std::string> prefix, std::vector<std::string> jobs) {
        std::vector<std::string> argv = prefix;
        argv.push_back(testing::pack_tool());
        argv.insert(argv.end(), {"--tree", dir / "tree", "--script", dir / "upgrade.sh", "--build-info",
                                 testing::sample_build_info(), "--digest-key", digest_key_hex, "--script-key",
                                 script_key_hex, "-o", dir / name});
        argv.insert(argv.end(), jobs.begin(), jobs.end());
        RunOptions options;
        options.env = base_environment();
        options.env["SOURCE_DATE_EPOCH"] = epoch;
        return run_process(argv, options);
    };
    auto wide = build("wide", {}, {"--jobs", "4"});
    ASSERT_EQ(wide.exit_code, 0) << wide.err;
    EXPECT_EQ(wide.err, "");
    auto segments = summary_field(wide.out, "segments");
    ASSERT_TRUE(segments) << wide.out;
    EXPECT_TRUE(segments->starts_with("4 (compressed on ")) << *segments;

    if (testing::have_program("taskset")) {
        auto narrow = build("narrow", {"taskset", "-c", "0"}, {"-j", "4"});
        ASSERT_EQ(narrow.exit_code, 0) << narrow.err;
        EXPECT_EQ(summary_field(narrow.out, "segments"), segments->substr(0, 17) + "1 thread" +
                                                              segments->substr(segments->find(',')));
        EXPECT_TRUE(read_file(dir / "narrow") == read_file(dir / "wide"));
    } else {
        std::cout << "skipping the one-core build: taskset is not installed\n";
    }

    auto single = build("single", {}, {});
    ASSERT_EQ(single.exit_code, 0) << single.err;
    EXPECT_EQ(summary_field(single.out, "segments"), "1 (compressed on 1 thread, dictionary 64 MiB)");
    std::string wide_payload = payload_of(read_file(dir / "wide"), wide.out);
    std::string single_payload = payload_of(read_file(dir / "single"), single.out);
    ASSERT_FALSE(wide_payload.empty() || single_payload.empty());
    EXPECT_FALSE(wide_payload == single_payload);
    EXPECT_EQ(summary_field(wide.out, "digest text"), to_hex(sha256(wide_payload)));
    write_file(dir / "wide.xz", wide_payload);
    write_file(dir / "single.xz", single_payload);
    testing::expect_payload_layout(dir / "wide.xz");
    auto wide_tar = run_process({"xz", "-dc", dir / "wide.xz"});
    auto single_tar = run_process({"xz", "-dc", dir / "single.xz"});
    ASSERT_EQ(wide_tar.exit_code, 0) << wide_tar.err;
    ASSERT_EQ(single_tar.exit_code, 0) << single_tar.err;
    EXPECT_GT(wide_tar.out.size(), 4u << 20);
    EXPECT_TRUE(wide_tar.out == single_tar.out);
}

TEST_F(PackTool, DifferentKeysChangeOnlyKeysAndScrambledItems) {
    const std::string other_digest_key = "8899aabbccddeeff", other_script_key = "1122334455667788";
    auto a = pack_sample(dir / "a");
    auto b = pack_sample(dir / "b", {"--digest-key", other_digest_key, "--script-key", other_script_key});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    std::string pa = read_file(dir / "a"), pb = read_file(dir / "b");
    ASSERT_EQ(pa.size(), pb.size());
    auto digest_text = summary_field(a.out, "digest text");
    ASSERT_TRUE(digest_text);
    EXPECT_EQ(summary_field(b.out, "digest text"), digest_text);

    // Each scrambled piece at one offset, the same in both packages.
    struct Piece {
        std::string in_a, in_b;
    };
    const Piece pieces[] = {
        {unhex(digest_key_hex), unhex(other_digest_key)},
        {unhex(script_key_hex), unhex(other_script_key)},
        {expected_digest_item(*digest_text, digest_key_hex), expected_digest_item(*digest_text, other_digest_key)},
        {expected_script_item(script_text, script_key_hex), expected_script_item(script_text, other_script_key)},
    };
    std::vector<bool> covered(pa.size(), false);
    for (const Piece& piece : pieces) {
        auto at_a = find_all(pa, piece.in_a), at_b = find_all(pb, piece.in_b);
        ASSERT_EQ(at_a.size(), 1u);
        ASSERT_EQ(at_b, at_a);
        for (std::size_t i = 0; i < piece.in_a.size(); ++i) covered[at_a[0] + i] = true;
    }
    std::size_t differing = 0;
    for (std::size_t i = 0; i < pa.size(); ++i) {
        if (pa[i] == pb[i]) continue;
        ++differing;
        EXPECT_TRUE(covered[i]) << "byte " << i << " differs outside the keys and scrambled items";
    }
    EXPECT_GT(differing, 0u);

    // Fresh random keys when asked for.
    std::vector<std::string> args = {"--tree",       testing::sample_tree(), "--script", dir / "upgrade.sh",
                                     "--build-info", testing::sample_build_info(), "--random-keys", "-q", "-o"};
    auto c = args, d = args;
    c.push_back(dir / "c");
    d.push_back(dir / "d");
    ASSERT_EQ(pack(c).exit_code, 0);
    ASSERT_EQ(pack(d).exit_code, 0);
    EXPECT_FALSE(read_file(dir / "c") == read_file(dir / "d"));
}

TEST_F(PackTool, NonUtf8ScriptNeedsItsOption) {
    const std::string script = "#!/bin/sh\necho caf\xe9\n";
    write_file(dir / "latin1.sh", script);
    std::vector<std::string> base = {"--tree",       testing::sample_tree(), "--script",     dir / "latin1.sh",
                                     "--build-info", testing::sample_build_info(), "--script-key", script_key_hex,
                                     "-o",           dir / "pkg"};
    auto refused = pack(base);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "quibor-pack: " + (dir / "latin1.sh").string() +
                               ": not UTF-8 (ill-formed sequence at byte 18); use --allow-non-utf8-script to accept it\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "pkg")));

    base.push_back("--allow-non-utf8-script");
    auto accepted = pack(base);
    ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
    EXPECT_NE(accepted.err.find("quibor-pack: warning: " + (dir / "latin1.sh").string()), std::string::npos)
        << accepted.err;
    EXPECT_NE(accepted.err.find("replace ill-formed parts"), std::string::npos) << accepted.err;
    // Stored as given; the package repairs it only when it writes the script.
    EXPECT_EQ(find_all(read_file(dir / "pkg"), expected_script_item(script, script_key_hex)).size(), 1u);
}

TEST_F(PackTool, BadInputIsRefusedWithoutAnOutputFile) {
    // Inputs used by the cases.
    write_file(dir / "info.txt", "info\n");
    ::mkdir((dir / "fifo-tree").c_str(), 0755);
    ::mkfifo((dir / "fifo-tree/pipe").c_str(), 0644);
    ::mkdir((dir / "long-tree").c_str(), 0755);
    write_file(dir / "long.tar", [] {
        // A long-name record whose name has more than 4,096 bytes.
        std::string archive = tar::encode_member({"quibor_app/", tar::Type::directory, 0755, 0, 0, {}});
        archive += tar::encode_member({"quibor_app/" + std::string(4086, 'n'), tar::Type::regular, 0644, 0, 0, {}});
        archive.resize(10240, '\0');
        return archive;
    }());
    write_file(dir / "loose.tar", [] {
        // A root that everyone may write to.
        std::string archive = tar::encode_member({"quibor_app/", tar::Type::directory, 0777, 0, 0, {}});
        archive.resize(10240, '\0');
        return archive;
    }());
    ::mkdir((dir / "quibor_app").c_str(), 0755);
    write_file(dir / "quibor_app/f", "x");
    ::link((dir / "quibor_app/f").c_str(), (dir / "quibor_app/g").c_str());
    auto made = run_process({"tar", "--format=gnu", "--sort=name", "--numeric-owner", "--owner=0", "--group=0", "-C", dir.path(), "-cf",
                     dir / "hard.tar", "quibor_app"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    made = run_process({"tar", "--format=posix", "-C", dir.path(), "-cf", dir / "posix.tar", "quibor_app/f"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    write_file(dir / "dotdot.tar", [&] {
        // A well-formed GNU archive whose second name has a '..' component.
        std::string archive = read_file(dir / "hard.tar");
        std::string name = "quibor_app/x/../y";
        archive.replace(512, name.size() + 1, name + '\0');
        unsigned sum = 0;
        for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(archive[512 + i]);
        char field[8];
        std::snprintf(field, sizeof field, "%06o", sum);
        archive.replace(512 + 148, 8, std::string(field) + std::string("\0 ", 2));
        return archive;
    }());

    const std::string tree = testing::sample_tree(), info = testing::sample_build_info(), script = dir / "upgrade.sh";
    struct Case {
        std::string what;
        std::vector<std::string> args;  // -o is added
        int status;
        std::string message_part;
    };
    const Case cases[] = {
        {"no arguments", {}, 2, "quibor-pack: missing --tree DIR or --tar FILE (see quibor-pack --help)"},
        {"missing tree", {"--tree", dir / "none", "--script", script, "--build-info", info}, 1,
         "quibor-pack: " + (dir / "none: No such file or directory").string()},
        {"missing script", {"--tree", tree, "--script", dir / "none.sh", "--build-info", info}, 1,
         "quibor-pack: " + (dir / "none.sh: No such file or directory").string()},
        {"missing build info", {"--tree", tree, "--script", script, "--build-info", dir / "none.txt"}, 1,
         "quibor-pack: " + (dir / "none.txt: No such file or directory").string()},
        {"missing tar", {"--tar", dir / "none.tar", "--script", script, "--build-info", info}, 1,
         "quibor-pack: " + (dir / "none.tar: No such file or directory").string()},
        {"directory as script", {"--tree", tree, "--script", dir.path(), "--build-info", info}, 1,
         "is a directory"},
        {"short digest", {"--tree", tree, "--script", script, "--build-info", info, "--digest", std::string(63, 'a')},
         2, "--digest: \"" + std::string(63, 'a') + "\" is not 64 hexadecimal digits"},
        {"non-hex digest",
         {"--tree", tree, "--script", script, "--build-info", info, "--digest", std::string(63, 'a') + "x"}, 2,
         "is not 64 hexadecimal digits"},
        {"short digest key", {"--tree", tree, "--script", script, "--build-info", info, "--digest-key", "0123"}, 2,
         "--digest-key: \"0123\" is not 16 hexadecimal digits"},
        {"long script key",
         {"--tree", tree, "--script", script, "--build-info", info, "--script-key", "0123456789abcdef0"}, 2,
         "--script-key: \"0123456789abcdef0\" is not 16 hexadecimal digits"},
        {"unknown target", {"--tree", tree, "--script", script, "--build-info", info, "--target", "mips"}, 2,
         "unknown target \"mips\""},
        {"unknown option", {"--tree", tree, "--script", script, "--build-info", info, "--fast"}, 2,
         "unknown option --fast"},
        {"missing compiler", {"--tree", tree, "--script", script, "--build-info", info, "--cxx", dir / "no-g++"}, 1,
         dir / "no-g++: cannot start the compiler"},
        {"tree with a fifo", {"--tree", dir / "fifo-tree", "--script", script, "--build-info", info}, 1,
         dir / "fifo-tree/pipe: is a FIFO"},
        {"tar with a name of 4,097 bytes", {"--tar", dir / "long.tar", "--script", script, "--build-info", info}, 1,
         "quibor-pack: " + (dir / "long.tar: long-name record at offset 512: its text must have 100 to 4094 bytes").string()},
        {"tar with a mode a tree never gives", {"--tar", dir / "loose.tar", "--script", script, "--build-info", info}, 1,
         "quibor-pack: " + (dir / "loose.tar: member quibor_app/: mode 0777 is not one a tree gives").string()},
        {"tar with a hard link", {"--tar", dir / "hard.tar", "--script", script, "--build-info", info}, 1,
         "quibor-pack: " + (dir / "hard.tar: member quibor_app/g: is a hard link").string()},
        {"posix tar", {"--tar", dir / "posix.tar", "--script", script, "--build-info", info}, 1,
         "not GNU tar format"},
        {"tar with dot-dot", {"--tar", dir / "dotdot.tar", "--script", script, "--build-info", info}, 1,
         "quibor-pack: " + (dir / "dotdot.tar: member quibor_app/x/../y: name has a '..' component").string()},
        {"tar that is no tar", {"--tar", dir / "info.txt", "--script", script, "--build-info", info}, 1,
         dir / "info.txt: size 5 is not a multiple of 512 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        std::string output = dir / "out/pkg";
        ::mkdir((dir / "out").c_str(), 0755);
        if (!args.empty()) args.insert(args.end(), {"-o", output});
        auto result = pack(args);
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_NE(result.err.find(c.message_part), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(result.err.starts_with("quibor-pack: ")) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(testing::folder_entries(dir / "out").empty()) << "left behind in the output folder";
    }
}

// Devices and FIFOs have no end to read to, and opening a FIFO waits for a
// writer: inputs come only from regular files, refused by type without a
// read. The address space is limited, so that a tool that read /dev/zero
// anyway would fail instead of filling the memory, and a thread stands by as
// a writer of each FIFO, so that a tool that opened one anyway would go on.
TEST_F(PackTool, InputsAreReadOnlyFromRegularFiles) {
    ::mkdir((dir / "out").c_str(), 0755);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    const std::string tree = testing::sample_tree(), info = testing::sample_build_info(), script = dir / "upgrade.sh";
    const std::string fifo = dir / "fifo";
    struct Case {
        std::vector<std::string> args;  // -o is added
        std::string message_part;
    };
    const Case cases[] = {
        {{"--tree", tree, "--script", "/dev/zero", "--build-info", info}, "/dev/zero: is a character device, not a regular file"},
        {{"--tree", tree, "--script", script, "--build-info", "/dev/urandom"}, "/dev/urandom: is a character device, not a regular file"},
        {{"--tar", "/dev/zero", "--script", script, "--build-info", info}, "/dev/zero: is a character device, not a regular file"},
        {{"--tree", tree, "--script", fifo, "--build-info", info}, fifo + ": is a FIFO, not a regular file"},
        {{"--tree", tree, "--script", script, "--build-info", fifo}, fifo + ": is a FIFO, not a regular file"},
        {{"--tar", fifo, "--script", script, "--build-info", info}, fifo + ": is a FIFO, not a regular file"},
    };
    const std::vector<std::string> limit = testing::memory_limited(std::size_t{1} << 30);
    if (limit.empty()) std::cout << "prlimit is not installed: the cases of /dev/zero and /dev/urandom are left out\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message_part);
        if (limit.empty() && c.message_part.starts_with("/dev/")) continue;
        testing::FifoWriter writer(fifo);
        std::vector<std::string> argv = limit;
        argv.push_back(testing::pack_tool());
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-o", dir / "out/pkg"});
        RunOptions options;
        options.env = base_environment();
        options.env["TMPDIR"] = dir / "out";
        auto result = run_process(argv, options);
        EXPECT_EQ(result.exit_code, 1) << result.describe();
        EXPECT_EQ(result.err, "quibor-pack: " + c.message_part + "\n");
        EXPECT_TRUE(testing::folder_entries(dir / "out").empty()) << "left behind in the output folder";
    }
}

TEST_F(PackTool, FailedBuildLeavesAnExistingOutputAlone) {
    write_file(dir / "pkg", "old package", fs::perms(0755));
    fs::create_directory(dir / "bin");
    write_file(dir / "bin/fails", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 1\n", fs::perms(0755));
    auto failed = pack_sample(dir / "pkg", {"--cxx", dir / "bin/fails"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("linking the package failed: " + (dir / "bin/fails").string() + " exited with status 1"),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(read_file(dir / "pkg"), "old package");
    EXPECT_EQ(testing::folder_entries(dir.path()), (std::vector<std::string>{"bin", "pkg", "upgrade.sh"}));
}

TEST_F(PackTool, AArch64Package) {
    if (!testing::have_program("aarch64-linux-gnu-g++"))
        GTEST_SKIP() << "aarch64-linux-gnu-g++ is not installed (Debian package g++-aarch64-linux-gnu)";
    std::string output = dir / "pkg-aarch64";
    auto built = pack_sample(output, {"--target", "aarch64"});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(summary_field(built.out, "target"), "aarch64 (glibc >= 2.17)");
    auto header = run_process({"readelf", "-hW", output});
    EXPECT_NE(header.out.find("Machine:                           AArch64"), std::string::npos) << header.out;
    EXPECT_NE(header.out.find("DYN (Position-Independent Executable file)"), std::string::npos) << header.out;
    auto dynamic = run_process({"readelf", "-dW", output});
    auto needed = find_all(dynamic.out, "(NEEDED)");
    EXPECT_EQ(needed.size(), 1u) << dynamic.out;
    EXPECT_NE(dynamic.out.find("Shared library: [libc.so.6]"), std::string::npos) << dynamic.out;
    auto sections = run_process({"readelf", "-SW", output});
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << "not stripped";

    // The same items as a native package of the same inputs.
    auto native = pack_sample(dir / "pkg-native");
    ASSERT_EQ(native.exit_code, 0) << native.err;
    EXPECT_EQ(summary_field(built.out, "digest text"), summary_field(native.out, "digest text"));
    std::string package = read_file(output);
    EXPECT_EQ(find_all(package, expected_script_item(script_text, script_key_hex)).size(), 1u);
    EXPECT_EQ(find_all(package, xz_magic).size(), 1u);
}

}  // namespace
}  // namespace quibor::pack
