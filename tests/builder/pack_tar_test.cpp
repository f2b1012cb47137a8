/*
 * Tests the writer that turns a folder tree into a GNU tar archive, the checker that judges a
 * ready archive, and whether GNU tar and BusyBox tar unpack the results as expected. Writer tests
 * build a tree in a temporary folder, archive it, and read the bytes back directly, through the
 * checker or with real programs. Checker tests change bytes of a good archive and repair its
 * header checksum, put archives together from encoded members, or let GNU tar make them. Some
 * tests change the working folder, which belongs to the whole process, and must restore it before
 * they end.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <climits>
#include <functional>
#include <optional>
#include <sstream>

#include "builder/pack_helpers.h"
#include "format/tar_check.h"
#include "format/tar_format.h"
#include "builder/archive/tar_writer.h"
#include "support/process.h"

namespace quibor::pack {
namespace {

namespace fs = std::filesystem;
using quibor::testing::RunOptions;
using quibor::testing::TempDir;  // the test's folder, not the tool's pack::TempDir
using quibor::testing::base_environment;
using quibor::testing::read_file;
using quibor::testing::run_process;
using quibor::testing::write_file;

// Lies well before the moment a test creates its files, so a freshly written file counts as later
// than this limit and is clamped to it unless a test sets an older time.
constexpr std::uint64_t epoch = 1700000000;  // 2023-11-14 22:13:20 UTC

// AT_SYMLINK_NOFOLLOW sets the time of a link itself. Without it, touching tree/config would
// change the folder etc that it points to, and the link's own time would go untested.
void set_mtime(const std::string& path, std::time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The chmod after mkdir is needed because mkdir takes the umask's bits away from the mode: with a
// umask of 077, 0755 would become 0700 and the modes in the archive would depend on who runs the
// test.
void make_dir(const std::string& path, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ::chmod(path.c_str(), mode);
}

// A tree with nested directories, an executable, a file with unusual
// permission bits, relative symbolic links (one to a directory, one
// dangling) and names whose byte order differs from a naive walk.
void make_tree(const std::string& root) {
    // With the root this makes 12 members: four folders, five files and three links. Tests count
    // on that number and on the sizes of single files, so an entry added here changes their
    // expected values.
    make_dir(root);
    make_dir(root + "/etc");
    make_dir(root + "/etc/ppp");
    write_file(root + "/etc/ppp/peer", "defaultroute\n");
    make_dir(root + "/bin");
    // These 17 bytes, and the 2 bytes of run-x below, are looked for together with the modes in
    // tar's listing.
    write_file(root + "/bin/run", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    write_file(root + "/bin/run-x", "x\n", fs::perms(0640));
    write_file(root + "/bin.txt", std::string(1000, 'b'));
    write_file(root + "/empty", "");
    ASSERT_EQ(::symlink("../etc/ppp/peer", (root + "/bin/peer").c_str()), 0);
    ASSERT_EQ(::symlink("etc", (root + "/config").c_str()), 0);
    ASSERT_EQ(::symlink("missing/target", (root + "/dangling").c_str()), 0);
}

// The listing is compared as text, so whatever could vary is fixed: UTC for the times, numbers
// instead of the machine's user names, and times down to the second.
std::string tar_listing(const std::string& archive) {
    RunOptions options;
    options.env = base_environment();
    options.env["TZ"] = "UTC";
    auto result = run_process({"tar", "--numeric-owner", "--full-time", "-tvf", archive}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

// Gives the names in the order of the archive, which is what the order test needs; folders show
// with their trailing slash.
std::vector<std::string> tar_names(const std::string& archive) {
    auto result = run_process({"tar", "-tf", archive});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> names;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

TEST(PackTarWriter, ArchiveFollowsThePayloadRules) {
    TempDir dir;
    make_tree(dir / "tree");
    auto archive = archive_tree(dir / "tree", TreeRules{});
    ASSERT_TRUE(archive) << archive.error().message;
    write_file(dir / "a.tar", archive->bytes);

    // tar pads an archive to whole records of 20 blocks, and 20 times 512 is 10,240.
    EXPECT_EQ(archive->bytes.size() % 10240, 0u);
    EXPECT_EQ(archive->members, 12u);
    // Members in byte order of their full names: '-' and '.' sort before '/'.
    std::vector<std::string> expected = {
        "quibor_app/",         "quibor_app/bin.txt",     "quibor_app/bin/",  "quibor_app/bin/peer",
        "quibor_app/bin/run",  "quibor_app/bin/run-x",   "quibor_app/config", "quibor_app/dangling",
        "quibor_app/empty",    "quibor_app/etc/",        "quibor_app/etc/ppp/", "quibor_app/etc/ppp/peer"};
    // The sort leaves the root in first place and puts the rest in byte order. '-' is 0x2d, '.' is
    // 0x2e and '/' is 0x2f, so bin.txt comes before bin/, although a walk by folder would list bin
    // first. The next check makes sure the list really shows that case.
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(expected[1], "quibor_app/bin.txt");
    EXPECT_EQ(tar_names(dir / "a.tar"), expected);

    // Every header: GNU magic, owner and group 0, empty names.
    std::size_t headers = 0;
    // Steps from header to header without the project's own parser. The data is rounded up to
    // whole blocks: a file of 17 bytes moves the offset by 512 + 512, one of 1,000 bytes by 512 +
    // 1,024, and a folder or link, with size 0, by 512 alone.
    for (std::size_t offset = 0; offset + 512 <= archive->bytes.size();) {
        std::string_view block = std::string_view(archive->bytes).substr(offset, 512);
        // The first block of zeros is the end marker. Without this stop the padding after it would
        // be taken for headers.
        if (block.find_first_not_of('\0') == std::string_view::npos) break;
        ++headers;
        EXPECT_EQ(block.substr(257, 8), std::string_view("ustar  \0", 8)) << offset;
        EXPECT_EQ(block.substr(108, 8), std::string_view("0000000\0", 8)) << offset;
        EXPECT_EQ(block.substr(116, 8), std::string_view("0000000\0", 8)) << offset;
        // The owner's and the group's name fields, 32 bytes each, lie next to each other, so one
        // comparison covers both.
        EXPECT_EQ(block.substr(265, 64), std::string(64, '\0')) << offset;
        // The size is octal text in 11 digits; the field's twelfth byte is its terminator and is
        // left out.
        std::uint64_t size = std::stoull(std::string(block.substr(124, 11)), nullptr, 8);
        offset += 512 + (size + 511) / 512 * 512;
    }
    // Holds because this tree has no name or link target of 100 bytes or more. A long-name or
    // long-link record has a header of its own, which this loop would count as well.
    EXPECT_EQ(headers, archive->members);

    std::string listing = tar_listing(dir / "a.tar");
    EXPECT_NE(listing.find("-rwxr-xr-x 0/0              17 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("-rw-r----- 0/0               2 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("quibor_app/bin/peer -> ../etc/ppp/peer"), std::string::npos) << listing;
    EXPECT_NE(listing.find("quibor_app/config -> etc"), std::string::npos) << listing;
    EXPECT_NE(listing.find("quibor_app/dangling -> missing/target"), std::string::npos) << listing;
}

TEST(PackTarWriter, RealTarExtractsTheSameTree) {
    TempDir dir;
    make_tree(dir / "tree");
    auto archive = archive_tree(dir / "tree", TreeRules{});
    ASSERT_TRUE(archive) << archive.error().message;
    write_file(dir / "a.tar", archive->bytes);
    make_dir(dir / "out");
    auto extracted = run_process({"tar", "-xf", dir / "a.tar", "-C", dir / "out"});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    // Without --no-dereference diff would follow the links: it would compare the files behind them
    // instead of their targets, and stumble over the dangling one.
    auto diff = run_process({"diff", "-r", "--no-dereference", dir / "tree", dir / "out/quibor_app"});
    EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
    // diff compares contents and kinds of entries but not permissions, so the mode is checked
    // separately, on the file whose bits are the least usual. A common umask of 022 takes nothing
    // away from 0640.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out/quibor_app/bin/run-x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// By default every member has the time 0, whatever the files' times.
TEST(PackTarWriter, EveryMemberHasTimeZeroUnlessTheFileTimesAreKept) {
    TempDir dir;
    make_tree(dir / "tree");
    auto first = archive_tree(dir / "tree", TreeRules{});
    ASSERT_TRUE(first) << first.error().message;
    write_file(dir / "a.tar", first->bytes);
    std::istringstream lines(tar_listing(dir / "a.tar"));
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find(" 1970-01-01 00:00:00 quibor_app/"), std::string::npos) << line;
    }

    // One time before and one after the limit, the second on a link. If file times entered the
    // archive at all, at least one of these would change its bytes.
    set_mtime(dir / "tree/bin/run", epoch - 3600);
    set_mtime(dir / "tree/config", static_cast<std::time_t>(epoch) + 6000);
    auto touched = archive_tree(dir / "tree", TreeRules{});
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->bytes, first->bytes);
    // A limit alone doesn't bring the files' times in. Members keep time 0 until the third value
    // of TreeRules asks for the real times, as the next test does.
    auto clamped = archive_tree(dir / "tree", TreeRules{epoch});
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->bytes, first->bytes);
}

TEST(PackTarWriter, KeptModificationTimesAreClampedAndTheArchiveIsReproducible) {
    TempDir dir;
    make_tree(dir / "tree");
    set_mtime(dir / "tree/bin/run", epoch - 3600);  // older than the limit: kept
    auto first = archive_tree(dir / "tree", TreeRules{epoch, false, true});
    ASSERT_TRUE(first) << first.error().message;
    write_file(dir / "a.tar", first->bytes);
    std::string listing = tar_listing(dir / "a.tar");
    // One hour before the limit, so this time is kept as it is, while the root and the link, both
    // made just now, show the limit itself.
    EXPECT_NE(listing.find("2023-11-14 21:13:20 quibor_app/bin/run\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("2023-11-14 22:13:20 quibor_app/\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("2023-11-14 22:13:20 quibor_app/config -> etc"), std::string::npos) << listing;

    // Touching files later than the limit changes nothing.
    set_mtime(dir / "tree/etc/ppp/peer", static_cast<std::time_t>(epoch) + 5000);
    set_mtime(dir / "tree/config", static_cast<std::time_t>(epoch) + 6000);
    // A new run over the touched tree must give the old bytes: both new times are past the limit
    // and are cut back to the value they had in the first archive.
    auto second = archive_tree(dir / "tree", TreeRules{epoch, false, true});
    ASSERT_TRUE(second);
    EXPECT_EQ(first->bytes, second->bytes);

    // Without a limit the file times are used as they are.
    auto unclamped = archive_tree(dir / "tree", TreeRules{std::nullopt, false, true});
    ASSERT_TRUE(unclamped);
    // The files made just now carry their real times here instead of the limit, so equal bytes
    // would mean that clamping goes on without a limit.
    EXPECT_NE(unclamped->bytes, first->bytes);
}

TEST(PackTarWriter, OutputOfTheWriterPassesTheChecker) {
    TempDir dir;
    make_tree(dir / "tree");
    auto archive = archive_tree(dir / "tree", TreeRules{epoch});
    ASSERT_TRUE(archive);
    // The checker works on the bytes in memory; the name given with them only labels its messages.
    // Its result is the number of members, which must agree with the writer's own count.
    auto members = check_archive(archive->bytes, "a.tar");
    ASSERT_TRUE(members) << members.error().message;
    EXPECT_EQ(*members, archive->members);
}

TEST(PackTarWriter, RejectsEntriesThePayloadCannotHold) {
    struct Case {
        std::string what;
        std::function<void(const std::string& tree)> make;  // adds the bad entry, gives nothing
        std::string path;                                   // below the tree, named in the message
        std::string message_part;
    };
    const Case cases[] = {
        {"fifo", [](const std::string& t) { ASSERT_EQ(::mkfifo((t + "/etc/fifo").c_str(), 0644), 0); }, "etc/fifo",
         "is a FIFO"},
        {"socket",
         [](const std::string& t) {
             // The socket's name stays in the folder after the descriptor is closed, so the tree
             // still holds the entry when it is archived.
             int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // Bound by a relative name, so that the folder's path may be longer than sun_path.
             std::strcpy(addr.sun_path, "sock");
             // Keeps a way back to the working folder. bind's result is stored and checked only
             // after fchdir, because a failing ASSERT returns at once and would leave the whole
             // process inside a folder that is about to be deleted.
             const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ASSERT_EQ(::chdir(t.c_str()), 0);
             const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             ASSERT_EQ(::fchdir(here), 0);
             ::close(here);
             ::close(fd);
             ASSERT_EQ(bound, 0);
         },
         "sock", "is a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_tree(dir / "tree");
        c.make(dir / "tree");
        auto archive = archive_tree(dir / "tree", TreeRules{epoch});
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error().status, 1);
        // The message must give the entry's full path on disk followed by a colon, so that a user
        // can find the entry to remove.
        EXPECT_NE(archive.error().message.find((dir / "tree" / c.path).string() + ":"), std::string::npos)
            << archive.error().message;
        EXPECT_NE(archive.error().message.find(c.message_part), std::string::npos) << archive.error().message;
    }
}

// Names and link targets of 100 bytes or more go into GNU long-name and
// long-link records; GNU tar and BusyBox tar unpack them exactly.
TEST(PackTarWriter, LongNamesAndLinkTargetsUnpackExactly) {
    TempDir dir;
    make_dir(dir / "tree");
    const std::string root = "quibor_app/";
    // With the 11 bytes of the root these make member names of 99 and 100 bytes, either side of
    // the point where the 100-byte name field no longer has room for the closing NUL. 255 bytes is
    // the longest name a common Linux file system takes for one entry.
    const std::string name99(99 - root.size(), 'a'), name100(100 - root.size(), 'b'), name255(255, 'c');
    write_file(dir / "tree" / name99, "99");
    write_file(dir / "tree" / name100, "100");
    write_file(dir / "tree" / name255, "255");
    // A directory of exactly 100 bytes with its slash, and a deep path of about 1,500 bytes.
    const std::string dir100(99 - root.size(), 'd');
    make_dir(dir / "tree" / dir100);
    std::string deep = dir100;
    // Six more levels of 241 bytes each, slash included, on top of 88 make a path of 1,534 bytes
    // below the tree. A different letter per level makes a swapped or lost component show in the
    // comparison.
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(240, static_cast<char>('e' + i));
        make_dir(dir / "tree" / deep);
    }
    write_file(dir / "tree" / deep / "file", "deep");
    ASSERT_EQ(::symlink(std::string(99, 't').c_str(), (dir / "tree/l99").c_str()), 0);
    ASSERT_EQ(::symlink(std::string(100, 'u').c_str(), (dir / "tree/l100").c_str()), 0);
    // A name of 255 bytes with a target of about 1,540, so this one member needs a long-name and a
    // long-link record at once, and unpacks rightly only if both are applied to it.
    ASSERT_EQ(::symlink(("./" + deep + "/file").c_str(), (dir / "tree" / (name255.substr(0, 250) + ".link")).c_str()), 0);
    auto archive = archive_tree(dir / "tree", TreeRules{epoch});
    ASSERT_TRUE(archive) << archive.error().message;
    // The root, three files, the 100-byte folder, six deeper folders, the file at the bottom and
    // three links.
    EXPECT_EQ(archive->members, 15u);
    write_file(dir / "a.tar", archive->bytes);
    auto checked = check_archive(archive->bytes, "a.tar");
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(*checked, archive->members);
    // GNU format only: long-name and long-link records, never pax headers.
    EXPECT_EQ(testing::find_all(archive->bytes, std::string_view("././@LongLink\0", 14)).size(), 13u);
    // The marker is the record's name, at the very start of its header, so 156 bytes on is that
    // header's type. An 'x' there would be a pax header.
    for (std::size_t at : testing::find_all(archive->bytes, std::string_view("././@LongLink\0", 14)))
        EXPECT_NE(archive->bytes[at + 156], 'x');

    struct Unpacker {
        std::string name;
        std::vector<std::string> argv;  // the archive and the folder are appended
    };
    std::vector<Unpacker> unpackers;
    if (testing::have_program("tar")) unpackers.push_back({"GNU tar", {"tar", "-xf"}});
    if (testing::have_program("busybox")) unpackers.push_back({"BusyBox tar", {"busybox", "tar", "-xf"}});
    // Where this variable is set, a missing unpacker is a failure and not a reason to skip, so a
    // machine meant to run the whole comparison can't pass without it.
    if (unpackers.size() < 2 && ::getenv("QUIBOR_REQUIRE_GATEWAY") != nullptr)
        FAIL() << "GNU tar and BusyBox are needed";
    for (const Unpacker& unpacker : unpackers) {
        SCOPED_TRACE(unpacker.name);
        // The distance from the first element gives each unpacker a folder of its own, out-0 and
        // out-1, so the second can't succeed on files left by the first.
        const fs::path out = dir / ("out-" + std::to_string(&unpacker - unpackers.data()));
        make_dir(out);
        std::vector<std::string> argv = unpacker.argv;
        argv.push_back(dir / "a.tar");
        argv.insert(argv.end(), {"-C", out});
        auto unpacked = run_process(argv);
        ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
        auto diff = run_process({"diff", "-r", "--no-dereference", dir / "tree", out / "quibor_app"});
        EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
        EXPECT_EQ(fs::read_symlink(out / "quibor_app/l100"), std::string(100, 'u'));
        EXPECT_EQ(fs::read_symlink(out / "quibor_app" / (name255.substr(0, 250) + ".link")), "./" + deep + "/file");
        EXPECT_EQ(read_file(out / "quibor_app" / deep / "file"), "deep");
    }
    // Comes last, so an unpacker that is installed has been tested by now; the skip only makes the
    // incomplete comparison visible.
    if (unpackers.size() < 2) GTEST_SKIP() << "only " << unpackers.size() << " of GNU tar and BusyBox installed";
}

// Works in `folder` for the scope, so that paths below it are made by names
// relative to it, however long the folder's own path.
class InFolder {
public:
    // The old folder is opened before the change, since "." means something else afterwards. The
    // working folder belongs to the whole process: while an object lives, any relative path used
    // elsewhere in the test starts from the new folder too.
    explicit InFolder(const fs::path& folder) : here_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(here_, 0);
        EXPECT_EQ(::chdir(folder.c_str()), 0) << folder;
    }
    // Going back by descriptor works even if the old folder's path is very long or was renamed.
    // Declare the object after the TempDir it works in, so that it leaves the folder before that
    // is deleted.
    ~InFolder() {
        EXPECT_EQ(::fchdir(here_), 0);
        ::close(here_);
    }
    // A copy would hold the same descriptor, and the second destructor would go back through one
    // that is already closed.
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    int here_;
};

// Folders of 250-byte names, one in the other, below the working folder:
// 15 of them and their slashes take 3,764 bytes, which leaves 224 for a last
// name in a member name of 4,000 bytes. Gives their path.
std::string make_deep_folders() {
    std::string relative;
    for (int i = 0; i < 15; ++i) {
        relative += (relative.empty() ? "" : "/") + std::string(250, static_cast<char>('a' + i));
        // The path passed to mkdir grows to 3,764 bytes, still below PATH_MAX, but only because it
        // starts at the working folder. EXPECT is used here since ASSERT can't leave a function
        // that returns a value.
        EXPECT_EQ(::mkdir(relative.c_str(), 0755), 0) << relative.size();
    }
    return relative;
}

// Names above 4,000 bytes are refused, named, and a folder's trailing slash
// counts: the gateway removes an installed tree by full paths, which must
// stay within PATH_MAX below its install folder.
TEST(PackTarWriter, RefusesNamesAbove4000BytesCountingAFoldersSlash) {
    TempDir dir;
    make_dir(dir / "tree");
    InFolder in_tree(dir / "tree");
    const std::string relative = make_deep_folders();
    // The last name has 4000 - 11 - 3764 - 1 = 224 letters, which makes 3,989 bytes below the tree
    // and exactly 4,000 with quibor_app/ in front.
    const std::string at_limit = relative + "/" + std::string(4000 - 11 - relative.size() - 1, 'n');
    struct Case {
        std::string what;
        std::string path;  // below the tree
        bool folder;
        std::string member;
    };
    // Both names have 4,001 bytes, one through an extra letter and one through the slash a
    // folder's member name ends in. The folder's case would pass if the limit were applied to the
    // path without its slash.
    const Case cases[] = {
        {"file", at_limit + "f", false, "quibor_app/" + at_limit + "f"},
        {"folder", at_limit, true, "quibor_app/" + at_limit + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.folder) make_dir(c.path);
        else write_file(c.path, "x");
        auto archive = archive_tree(dir / "tree", TreeRules{epoch});
        // Removed before the result is judged, so that the next case finds a tree whose only fault
        // is its own.
        if (c.folder) ::rmdir(c.path.c_str());
        else ::unlink(c.path.c_str());
        ASSERT_FALSE(archive);
        const std::string expected =
            "member " + c.member + ": name has 4001 bytes; the payload stores at most 4000, so that the gateway can remove the installed tree";
        // The message holds a name of 4,001 bytes, so only its tail is printed, where the wording
        // is; EXPECT_EQ would print the long name twice.
        EXPECT_TRUE(archive.error().message == expected) << "..." << archive.error().message.substr(3900);
    }
}

// At the limits, from a --tree path so long that the members' full paths on
// disk exceed PATH_MAX (only their own paths count): a name of 4,000 bytes
// and a link target of 4,094 unpack exactly with GNU tar and BusyBox tar; a
// link target one byte longer is refused, since BusyBox tar refuses a record
// of 4,096 bytes (the text and its NUL) as a bad archive.
TEST(PackTarWriter, NamesAndLinkTargetsOfTheLimitUnpackFromALongTreePath) {
    TempDir dir;
    const fs::path tree = dir / std::string(200, 'L') / "tree";
    make_dir(dir / std::string(200, 'L'));
    make_dir(tree);
    make_dir(dir / "out-gnu");
    make_dir(dir / "out-busybox");
    // An optional, so that the test can leave the tree before its end. It is built in place
    // because InFolder can't be copied.
    std::optional<InFolder> in_tree(std::in_place, tree);
    const std::string relative = make_deep_folders();
    const std::string at_limit = relative + "/" + std::string(4000 - 11 - relative.size() - 1, 'y');
    // Guards the test's own premise: were the full path short enough for PATH_MAX, a writer that
    // opens members by full path would pass unnoticed.
    ASSERT_GT(tree.string().size() + at_limit.size() + 1, std::size_t{PATH_MAX});
    write_file(at_limit, "at the limit");
    ASSERT_EQ(::symlink(std::string(4094, 't').c_str(), "link"), 0);
    auto archive = archive_tree(tree, TreeRules{epoch});
    // Added only after the good archive was made and removed right after the second run, so one
    // costly tree serves both cases and the listing below doesn't see this link.
    ASSERT_EQ(::symlink(std::string(4095, 'u').c_str(), "link-past"), 0);
    auto long_target = archive_tree(tree, TreeRules{epoch});
    ::unlink("link-past");
    // Programs started from here on inherit the working folder, so it is restored before any of
    // them runs.
    in_tree.reset();

    ASSERT_TRUE(archive) << archive.error().message.substr(0, 300);
    ASSERT_TRUE(check_archive(archive->bytes, "a.tar"));
    ASSERT_FALSE(long_target);
    EXPECT_NE(long_target.error().message.find("link-past: symbolic link target has 4095 bytes; the payload stores at most 4094"),
              std::string::npos)
        << long_target.error().message.substr(long_target.error().message.size() - 200);

    write_file(dir / "a.tar", archive->bytes);
    // find walks folders by descriptor, so it lists paths longer than PATH_MAX.
    auto listing = [](const fs::path& top) {
        // %P leaves out the starting folder, so listings of the tree and of an unpacked copy can
        // be compared as they are. The backslash is doubled because find itself, not C++, turns \n
        // into a line end.
        auto listed = run_process({"find", top.string(), "-mindepth", "1", "-printf", "%y %s %P %l\\n"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err.substr(0, 300);
        std::vector<std::string> lines;
        std::istringstream in(listed.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const auto expected = listing(tree);
    ASSERT_EQ(expected.size(), 17u);  // 15 folders, the file and the link
    for (const auto& [name, argv] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"gnu", {"tar", "-xf"}}, {"busybox", {"busybox", "tar", "-xf"}}}) {
        SCOPED_TRACE(name);
        if (!testing::have_program(argv.front())) {
            if (::getenv("QUIBOR_REQUIRE_GATEWAY") != nullptr) ADD_FAILURE() << argv.front() << " is needed";
            continue;
        }
        std::vector<std::string> args = argv;
        args.insert(args.end(), {(dir / "a.tar").string(), "-C", (dir / ("out-" + name)).string()});
        auto unpacked = run_process(args);
        ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err.substr(0, 300);
        EXPECT_EQ(listing(dir / ("out-" + name) / "quibor_app"), expected);
    }
}

// The tree is listed first and its files are read afterwards. What changes
// in between is refused, never followed or waited for: a file that became a
// FIFO (a thread stands by as its writer, so that a walk that opened it
// blocking would go on), a folder that became a link to a folder outside
// the tree or was replaced by another, and a file replaced by another.
TEST(PackTarWriter, MembersChangedWhileTheTreeIsReadAreRefused) {
    struct Case {
        std::string what;
        // The writer belongs to the loop, not to the callback: it has to outlive the call that
        // creates it and still be there when the archive code comes to the FIFO.
        std::function<void(const fs::path& dir, std::optional<testing::FifoWriter>& writer)> change;
        std::string message;  // after the tree's path
    };
    const Case cases[] = {
        {"file became a FIFO",
         [](const fs::path& dir, std::optional<testing::FifoWriter>& writer) {
             ASSERT_EQ(::unlink((dir / "tree/etc/ppp/peer").c_str()), 0);
             ASSERT_EQ(::mkfifo((dir / "tree/etc/ppp/peer").c_str(), 0644), 0);
             writer.emplace(dir / "tree/etc/ppp/peer");
         },
         "/etc/ppp/peer: changed while the tree was read (now a FIFO)"},
        {"folder became a link",
         [](const fs::path& dir, std::optional<testing::FifoWriter>&) {
             fs::rename(dir / "tree/etc", dir / "etc.old");
             fs::create_directory_symlink(dir / "outside", dir / "tree/etc");
         },
         "/etc/ppp/peer: changed while the tree was read (a folder on its path is no longer a folder)"},
        {"folder replaced",
         [](const fs::path& dir, std::optional<testing::FifoWriter>&) {
             fs::rename(dir / "tree/etc", dir / "etc.old");
             fs::rename(dir / "outside", dir / "tree/etc");
         },
         "/etc/ppp/peer: changed while the tree was read (another file took its name)"},
        {"file replaced",
         [](const fs::path& dir, std::optional<testing::FifoWriter>&) {
             fs::rename(dir / "outside/ppp/peer", dir / "tree/etc/ppp/peer");
         },
         "/etc/ppp/peer: changed while the tree was read (another file took its name)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_tree(dir / "tree");
        // Outside the tree: a file of the same name and size as etc/ppp/peer.
        fs::create_directories(dir / "outside/ppp");
        // Both texts have 13 bytes, so the size in the header would fit either file. The exchange
        // has to be noticed by something other than a different length.
        write_file(dir / "outside/ppp/peer", "not the peer\n");
        std::optional<testing::FifoWriter> writer;
        bool changed = false;
        // The first piece comes after the listing and before any file is read.
        auto archive = stream_archive_tree(dir / "tree", TreeRules{epoch}, [&](std::string_view) -> std::expected<void, Failure> {
            // The sink is called for every piece, but the change must happen once: a second rename
            // of the same folder would fail. By the first piece the root's header has been made,
            // so the listing is done and etc/ppp/peer is still unread.
            if (!changed) c.change(dir.path(), writer);
            changed = true;
            return {};
        });
        if (archive) ADD_FAILURE() << "the changed tree was archived";
        else EXPECT_EQ(archive.error().message, (dir / "tree").string() + c.message);
    }
}

// A tree deeper than the descriptors a process may have open is read whole:
// 300 folders one in the other, with files at the bottom, halfway and beside
// the first, read with at most 100 descriptors, and unpacked by GNU tar the
// same as on disk.
TEST(PackTarWriter, DeepTreeIsReadWithFewDescriptors) {
    TempDir dir;
    make_dir(dir / "tree");
    {
        // A block of its own, so that the working folder is back to the old one before the fork
        // and before any program is started.
        InFolder in_tree(dir / "tree");
        std::string path = "d";
        // The path is extended after each round, so at depth 300 it is 599 bytes long: far below
        // PATH_MAX, which keeps this test about descriptors and not about long names.
        for (int depth = 1; depth <= 300; ++depth, path += "/d") {
            make_dir(path);
            if (depth == 150 || depth == 300) write_file(path + "/f", std::to_string(depth));
        }
        write_file("e", "beside");
    }
    // The limit is lowered in a child, because it holds for the whole process and would affect
    // every later test. The child leaves by _exit, which skips destructors and exit handlers; a
    // normal return would delete the test folder the parent still needs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A reader that holds one descriptor per level would need 300 at the bottom and fail, so
        // the writer has to close folders on its way down.
        const rlimit few{100, 100};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
        auto archive = archive_tree(dir / "tree", TreeRules{epoch});
        if (!archive) {
            std::fprintf(stderr, "%s\n", archive.error().message.substr(0, 300).c_str());
            ::_exit(1);
        }
        // Memory isn't shared after a fork, so the archive goes back to the parent through a file.
        // The exit status tells the causes apart: 2 if the limit couldn't be set, 1 if the tree
        // was refused.
        write_file(dir / "a.tar", archive->bytes);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    make_dir(dir / "out");
    auto unpacked = run_process({"tar", "-xf", dir / "a.tar", "-C", dir / "out"});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    auto diff = run_process({"diff", "-r", dir / "tree", dir / "out/quibor_app"});
    EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
}

TEST(PackTarWriter, MissingOrUnreadableTree) {
    TempDir dir;
    auto missing = archive_tree(dir / "none", TreeRules{epoch});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find(dir / "none: No such file or directory"), std::string::npos);
    write_file(dir / "file", "x");
    auto file = archive_tree(dir / "file", TreeRules{epoch});
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message.find("not a directory"), std::string::npos);
    // Root reads a file whatever its permission bits say, so mode 0 would refuse nothing and the
    // case would fail for the wrong reason.
    if (::geteuid() != 0) {
        make_tree(dir / "tree");
        ::chmod((dir / "tree/etc/ppp/peer").c_str(), 0);
        auto unreadable = archive_tree(dir / "tree", TreeRules{epoch});
        ASSERT_FALSE(unreadable);
        EXPECT_NE(unreadable.error().message.find(dir / "tree/etc/ppp/peer: Permission denied"), std::string::npos)
            << unreadable.error().message;
    }
}

// ---- the checker of ready archives ----

// Header field offsets, as the format defines them.
struct At {
    std::size_t offset, width;
};
// magic_at takes the magic and the version field as one, 6 + 2 bytes, because GNU tar writes
// "ustar", two spaces and a NUL across both.
constexpr At name_at{0, 100}, uid_at{108, 8}, gid_at{116, 8}, size_at{124, 12}, sum_at{148, 8}, type_at{156, 1},
    magic_at{257, 8}, uname_at{265, 32}, prefix_at{345, 155};

// Replaces the whole field, so nothing of the old value is left behind a shorter text, and cuts a
// text that is too long, so the archive's length and its neighbouring fields never change. A text
// as wide as the field leaves no closing NUL, which one of the cases relies on.
void put(std::string& archive, std::size_t header, At at, std::string_view text) {
    std::string field(at.width, '\0');
    field.replace(0, std::min(text.size(), at.width), text.substr(0, at.width));
    archive.replace(header + at.offset, at.width, field);
}

// The sum runs over all 512 bytes, with the checksum field itself counted as eight spaces, so the
// old value doesn't matter. At most 512 * 255 = 130,560, or 377000 in octal, comes out, which fits
// the six digits. Call it after the last change to a header.
void fix_checksum(std::string& archive, std::size_t header) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
        sum += (i >= sum_at.offset && i < sum_at.offset + sum_at.width) ? ' '
                                                                        : static_cast<unsigned char>(archive[header + i]);
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    put(archive, header, sum_at, std::string(text) + std::string("\0 ", 2));
}

// Offsets of the members' headers.
std::vector<std::size_t> headers_of(const std::string& archive) {
    // Counts every header, so a long-name record would be one too. Only archives without such
    // records give one offset per member, which lets the cases pick a member by its index.
    std::vector<std::size_t> offsets;
    for (std::size_t offset = 0; offset + 512 <= archive.size();) {
        if (archive.compare(offset, 512, std::string(512, '\0')) == 0) break;
        offsets.push_back(offset);
        offset += 512 + (std::stoull(archive.substr(offset + size_at.offset, 11), nullptr, 8) + 511) / 512 * 512;
    }
    return offsets;
}

// quibor_app/, quibor_app/a.txt (600 bytes), quibor_app/d/, quibor_app/d/b, quibor_app/l -> a.txt
std::string small_archive() {
    // The headers lie at 0, 512, 2048, 2560 and 3584: the 600 bytes of a.txt fill two blocks and
    // the one byte of b fills one. The messages expected below name some of these offsets. The
    // folder is gone when the function returns; the archive lives on in memory.
    TempDir dir;
    make_dir(dir / "t");
    write_file(dir / "t/a.txt", std::string(600, 'a'));
    make_dir(dir / "t/d");
    write_file(dir / "t/d/b", "b");
    EXPECT_EQ(::symlink("a.txt", (dir / "t/l").c_str()), 0);
    auto archive = archive_tree(dir / "t", TreeRules{epoch});
    EXPECT_TRUE(archive);
    return archive ? archive->bytes : std::string();
}

TEST(PackTarCheck, RejectsHeadersThatBreakTheRules) {
    struct Case {
        std::string what;
        std::size_t member;  // whose header is changed
        std::function<void(std::string&, std::size_t)> change;
        std::string message;  // expected message after "p.tar: "
    };
    // Turns a field and a text into a change to be made later. Both are captured by value, because
    // the returned function is called long after this call has ended.
    auto field = [](At at, std::string text) {
        return [=](std::string& a, std::size_t h) { put(a, h, at, text); };
    };
    // The first broken rule decides the message, so a change must not trip an earlier one. With
    // type 'L', the 600 bytes of a.txt are within the length allowed for a name and fail only for
    // lack of a NUL. With folder d renamed, d/b is refused before the link l is reached, whose
    // name would clash.
    const Case cases[] = {
        {"posix magic", 0, field(magic_at, std::string("ustar\0" "00", 8)),
         "header at offset 0: not GNU tar format (no \"ustar  \" magic)"},
        {"no magic", 1, field(magic_at, ""), "header at offset 512: not GNU tar format (no \"ustar  \" magic)"},
        {"pax header", 1, field(type_at, "x"), "member quibor_app/a.txt: is a pax extended header"},
        {"pax global header", 1, field(type_at, "g"), "member quibor_app/a.txt: is a pax global header"},
        // a.txt's data, read as the record's text, has no NUL.
        {"long-name record without its NUL", 1, field(type_at, "L"),
         "long-name record at offset 512: its text must end with its only NUL byte"},
        {"long-link record without its NUL", 1, field(type_at, "K"),
         "long-link record at offset 512: its text must end with its only NUL byte"},
        {"hard link", 3, field(type_at, "1"), "member quibor_app/d/b: is a hard link"},
        {"character device", 3, field(type_at, "3"), "member quibor_app/d/b: is a character device"},
        {"block device", 3, field(type_at, "4"), "member quibor_app/d/b: is a block device"},
        {"fifo", 3, field(type_at, "6"), "member quibor_app/d/b: is a FIFO"},
        {"unknown type", 3, field(type_at, "Z"), "member quibor_app/d/b: has the unsupported type 'Z'"},
        {"outside the root", 3, field(name_at, "other/b"), "member other/b: name is not below quibor_app/"},
        {"root prefix without slash", 3, field(name_at, "quibor_appx/b"),
         "member quibor_appx/b: name is not below quibor_app/"},
        {"absolute", 3, field(name_at, "/quibor_app/d/b"), "member /quibor_app/d/b: name is absolute"},
        {"dot-dot", 3, field(name_at, "quibor_app/x/../y"), "member quibor_app/x/../y: name has a '..' component"},
        {"trailing dot-dot", 3, field(name_at, "quibor_app/.."), "member quibor_app/..: name has a '..' component"},
        {"first is not the root", 0, field(name_at, "quibor_app/x/"),
         "member quibor_app/x/: the first member must be the directory quibor_app/"},
        {"second root", 2, field(name_at, "quibor_app/"), "member quibor_app/: name is not below quibor_app/"},
        {"100-byte name", 3, field(name_at, "quibor_app/" + std::string(89, 'n')),
         "member quibor_app/" + std::string(89, 'n') + "...: name fills its field without a long-name record"},
        {"owner", 3, field(uid_at, "0001750"), "member quibor_app/d/b: owner is not 0"},
        {"group", 3, field(gid_at, "0001750"), "member quibor_app/d/b: group is not 0"},
        {"owner name", 3, field(uname_at, "root"), "member quibor_app/d/b: owner name is not empty"},
        {"directory with data", 2, field(size_at, "00000000001"),
         "member quibor_app/d/: a directory or symbolic link with a non-zero size"},
        {"size not octal", 3, field(size_at, "0000000009x"), "member quibor_app/d/b: size field is not an octal number"},
        {"data past the end", 3, field(size_at, "77777777"), "member quibor_app/d/b: data runs past the end of the archive"},
        {"prefix field", 3, field(prefix_at, "../../../etc"),
         "member quibor_app/d/b: the ustar prefix field holds \"../../../etc\", which BusyBox tar would put before the "
         "name and GNU tar ignores"},
        {"file named as a folder", 1, field(name_at, "quibor_app/a.txt/"),
         "member quibor_app/a.txt/: name ends in '/' but the member is not a directory"},
        {"link named as a folder", 4, field(name_at, "quibor_app/l/"),
         "member quibor_app/l/: name ends in '/' but the member is not a directory"},
        {"empty component", 3, field(name_at, "quibor_app/d//b"), "member quibor_app/d//b: name has an empty or '.' component"},
        {"dot component", 3, field(name_at, "quibor_app/./b"), "member quibor_app/./b: name has an empty or '.' component"},
        {"folder that is no member", 3, field(name_at, "quibor_app/e/b"),
         "member quibor_app/e/b: its folder quibor_app/e/ is not an earlier directory member"},
        {"below a file", 3, field(name_at, "quibor_app/a.txt/b"),
         "member quibor_app/a.txt/b: its folder quibor_app/a.txt/ is not an earlier directory member"},
        {"below a later folder", 2, field(name_at, "quibor_app/l/"),
         "member quibor_app/d/b: its folder quibor_app/d/ is not an earlier directory member"},
        {"a name twice", 3, field(name_at, "quibor_app/a.txt"), "member quibor_app/a.txt: a second member of that name"},
        {"a name twice, once as a folder", 2, field(name_at, "quibor_app/a.txt/"),
         "member quibor_app/a.txt/: a second member of that name"},
    };
    const std::string good = small_archive();
    // The cases name members by index 0 to 4, so the number is checked before any of them is used.
    ASSERT_EQ(headers_of(good).size(), 5u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string archive = good;
        std::size_t header = headers_of(good)[c.member];
        c.change(archive, header);
        // With the old checksum every case would be refused for that alone, and the rule under
        // test would never be reached.
        fix_checksum(archive, header);
        auto checked = check_archive(archive, "p.tar");
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().status, 1);
        EXPECT_EQ(checked.error().message, "p.tar: " + c.message);
    }
}

TEST(PackTarCheck, RejectsBrokenArchives) {
    const std::string good = small_archive();
    const std::size_t last_header = headers_of(good).back();
    struct Case {
        std::string what;
        std::function<std::string()> make;
        std::string message_part;
    };
    // Sizes are chosen so that one rule fails at a time. The good archive has 10,240 bytes: less
    // 100 it has no whole blocks, and less 512 it has 19 whole blocks and its marker but no whole
    // record. Cut after the last header it has 4,096 bytes, whole blocks again, with no zero block
    // among them.
    const Case cases[] = {
        {"wrong checksum",
         [&] {
             std::string a = good;
             a[headers_of(good)[1] + 20] = 'X';  // inside the name, checksum not updated
             return a;
         },
         "p.tar: header at offset 512: header checksum is wrong"},
        {"not whole blocks", [&] { return good.substr(0, good.size() - 100); }, "is not a multiple of 512 bytes"},
        {"no end marker", [&] { return good.substr(0, last_header + 512); },
         "ends without the end-of-archive marker"},
        {"one zero block then a header",
         [&] {
             std::string a = good.substr(0, last_header) + std::string(512, '\0') + good.substr(last_header);
             return a;
         },
         "a single zero block at offset"},
        {"data after the marker",
         [&] {
             std::string a = good;
             a[a.size() - 1] = 'x';
             return a;
         },
         "data after the end-of-archive marker"},
        {"not whole records", [&] { return good.substr(0, good.size() - 512); }, "is not a multiple of 10240 bytes"},
        {"empty file", [] { return std::string(); }, "ends without the end-of-archive marker"},
        {"only zeros", [] { return std::string(10240, '\0'); }, "p.tar: holds no members"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto checked = check_archive(c.make(), "p.tar");
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().message.find(c.message_part), std::string::npos) << checked.error().message;
    }
}

TEST(PackTarCheck, LongNameAndLinkRecordsFollowTheRules) {
    const std::string long_name = "quibor_app/" + std::string(150, 'n');
    // A member name of 161 bytes. Encoded, it takes a record header, one block of text and the
    // member's own header, 1,536 bytes in all, so everything but the last 512 is the record.
    const std::string root = tar::encode_member({"quibor_app/", tar::Type::directory, 0755, 0, 0, {}});
    const std::string file = tar::encode_member({long_name, tar::Type::regular, 0644, 0, 0, {}});
    const std::string link = tar::encode_member({"quibor_app/l", tar::Type::symlink, 0777, 0, 0, std::string(200, 't')});
    auto archive = [](std::string body) {
        // Adds at least the two zero blocks of the end marker and rounds up to whole records:
        // 4,096 bytes become 10,240, and 10,000 become 20,480.
        body.resize((body.size() + 2 * 512 + 10239) / 10240 * 10240, '\0');
        return body;
    };
    // Names of up to 4,000 bytes, a folder's slash included.
    const std::string at_limit = "quibor_app/" + std::string(4000 - 11, 'm');
    const std::string limit_file = tar::encode_member({at_limit, tar::Type::regular, 0644, 0, 0, {}});
    // Cut by one letter to make room for the slash, which gives 4,000 bytes again and also a name
    // different from the file's, so the rule against second members stays out of it.
    const std::string limit_folder = tar::encode_member({at_limit.substr(0, 3999) + "/", tar::Type::directory, 0755, 0, 0, {}});
    auto good = check_archive(archive(root + file + link + limit_file + limit_folder), "p.tar");
    ASSERT_TRUE(good) << good.error().message.substr(0, 300);
    // The records in front of the members don't count as members.
    EXPECT_EQ(*good, 5u);

    const std::string name_record = file.substr(0, file.size() - 512);  // the record without its member
    const std::string link_record = link.substr(0, link.size() - 512);
    // Changes only what the header claims; the text stays in its block. A claim of 50 bytes still
    // takes up one block, so the following header is found where it was, and the length is the
    // only thing wrong.
    auto with_size = [](std::string record, std::size_t size) {
        char text[12];
        std::snprintf(text, sizeof text, "%011zo", size);
        record.replace(124, 11, text, 11);
        fix_checksum(record, 0);
        return record;
    };
    struct Case {
        std::string what;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"record at the end", root + name_record, "p.tar: a long-name or long-link record at the end, without its member"},
        {"two records in a row", root + name_record + file, "p.tar: long-name record at offset 1536: a second one for the same member"},
        {"short text", root + with_size(name_record, 50) + file.substr(file.size() - 512),
         "p.tar: long-name record at offset 512: its text must have 100 to 4094 bytes"},
        {"long-link before a file", root + link_record + file,
         "p.tar: member " + long_name + ": a long-link record before a member that is not a symbolic link"},
        {"text past the end", root + with_size(name_record, 4000), "p.tar: long-name record at offset 512: data runs past the end of the archive"},
        {"name of 4,001 bytes", root + tar::encode_member({at_limit + "x", tar::Type::regular, 0644, 0, 0, {}}),
         "p.tar: member " + at_limit + "x: name has 4001 bytes; the payload stores at most 4000, so that the gateway can remove the installed tree"},
        {"folder of 4,001 bytes with its slash", root + tar::encode_member({at_limit + "/", tar::Type::directory, 0755, 0, 0, {}}),
         "p.tar: member " + at_limit + "/: name has 4001 bytes; the payload stores at most 4000, so that the gateway can remove the installed tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This body must stay unpadded: the zeros up to a whole record would supply the 4,000
        // bytes claimed, and the data would no longer run past the end.
        std::string bytes = c.what == "text past the end" ? c.body : archive(c.body);
        auto checked = check_archive(bytes, "p.tar");
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, c.message);
    }
}

// A member as records and a header, its data after it, and a ustar prefix
// field when one is given.
std::string crafted(tar::Member member, std::string_view data = {}, std::string_view prefix = {}) {
    // The size always comes from the data, so callers can leave it at 0 and can't make the two
    // disagree.
    member.size = data.size();
    std::string out = tar::encode_member(member);
    if (!prefix.empty()) {
        // Any records come first, so the member's own header is the last 512 bytes at this point.
        // That is true only until the data is appended, hence the order here.
        put(out, out.size() - 512, prefix_at, prefix);
        fix_checksum(out, out.size() - 512);
    }
    out += data;
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

// Joins the pieces without judging them, so that a test can put together archives that the tree
// writer would never make.
std::string crafted_archive(const std::vector<std::string>& members) {
    std::string out;
    for (const std::string& member : members) out += member;
    out.resize((out.size() + 2 * 512 + 10239) / 10240 * 10240, '\0');
    return out;
}

// Starts the crafted archives, since the checker wants this folder as the first member. Only the
// case about the root's own mode brings another one.
const std::string crafted_root = crafted({"quibor_app/", tar::Type::directory, 0755, epoch, 0, {}});

// Without --keep-modes, a --tar archive's files and folders have the modes a
// tree would give, since its bytes are stored as they are; links are free.
TEST(PackTarCheck, ModesAreOnesATreeGives) {
    struct Case {
        tar::Type type;
        std::uint32_t mode;
        std::string problem;  // empty when the mode is one a tree gives
    };
    const std::string rule = ": no write bit for group or others, directories writable by their owner); --keep-modes accepts it";
    // Write bits for group and others are taken away, so 0666 becomes 0644 and 06777 becomes
    // 06755, with the set-ID bits kept. A folder also gains its owner's write bit, so 0555 becomes
    // 0755, while a file of 0444 may stay. A mode is accepted when this changes nothing.
    const Case cases[] = {
        {tar::Type::regular, 0644, ""},
        {tar::Type::regular, 0600, ""},
        {tar::Type::regular, 04755, ""},
        {tar::Type::regular, 0444, ""},
        {tar::Type::directory, 01755, ""},
        {tar::Type::directory, 0700, ""},
        {tar::Type::symlink, 0777, ""},
        {tar::Type::regular, 0666, "mode 0666 is not one a tree gives (it would be stored as 0644" + rule},
        {tar::Type::regular, 0664, "mode 0664 is not one a tree gives (it would be stored as 0644" + rule},
        {tar::Type::regular, 06777, "mode 6777 is not one a tree gives (it would be stored as 6755" + rule},
        {tar::Type::directory, 0777, "mode 0777 is not one a tree gives (it would be stored as 0755" + rule},
        {tar::Type::directory, 0555, "mode 0555 is not one a tree gives (it would be stored as 0755" + rule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        // A folder's name must end in a slash and a file's must not, or the name would be refused
        // before the mode is looked at.
        const std::string name = c.type == tar::Type::directory ? "quibor_app/m/" : "quibor_app/m";
        const std::string archive = crafted_archive(
            {crafted_root, crafted({name, c.type, c.mode, epoch, 0, c.type == tar::Type::symlink ? "t" : ""})});
        auto checked = check_archive(archive, "m.tar", {}, ArchiveRules{.tree_modes = true});
        if (c.problem.empty()) EXPECT_TRUE(checked) << checked.error().message;
        else if (checked) ADD_FAILURE() << "accepted";
        else EXPECT_EQ(checked.error().message, "m.tar: member " + name + ": " + c.problem);
        // The rule applies only when asked for: the same archive passes with the default rules,
        // whatever the mode.
        EXPECT_TRUE(check_archive(archive, "m.tar")) << "refused where any mode is valid";
    }
    // The root is a member like the others and must not slip past the rule just because it is
    // handled first.
    auto root = check_archive(crafted_archive({crafted({"quibor_app/", tar::Type::directory, 0777, epoch, 0, {}})}),
                              "m.tar", {}, ArchiveRules{.tree_modes = true});
    ASSERT_FALSE(root);
    EXPECT_NE(root.error().message.find("member quibor_app/: mode 0777 is not one a tree gives"), std::string::npos)
        << root.error().message;
}

// Crafted archives unpacked by GNU tar and by BusyBox tar, both keeping the
// modes stored (as root on the gateway) and with umask 0 (so that a mode
// not stored shows): what the checker accepts unpacks the same with both,
// with modes a tree gives; what it refuses, they unpack differently, or
// unpack to a mode a tree would never give.
TEST(PackTarCheck, AcceptsOnlyWhatGnuTarAndBusyBoxTarUnpackAlike) {
    const bool gnu = testing::have_program("tar"), busybox = testing::have_program("busybox");
    if (!gnu || !busybox) {
        if (::getenv("QUIBOR_REQUIRE_GATEWAY") != nullptr) FAIL() << "GNU tar and BusyBox are needed";
        GTEST_SKIP() << "GNU tar and BusyBox tar (package busybox-static) are needed";
    }
    using tar::Type;
    // alike: accepted, and both programs unpack the same. different: refused, because the two
    // programs disagree. mode_not_from_a_tree: refused although they agree, because the result has
    // permissions that a tree would not have led to.
    enum class Kind { alike, different, mode_not_from_a_tree };
    struct Case {
        std::string what;
        std::vector<std::string> members;  // after quibor_app/
        Kind kind;
        std::string message;  // of the refusal, after "c.tar: "
    };
    // The last case needs the umask of 0: both programs make the missing folder a/ on their own,
    // and only then does it get write bits that a tree's folder would lack.
    const Case cases[] = {
        {"a plain tree",
         {crafted({"quibor_app/a", Type::regular, 0644, epoch, 0, {}}, "abc"),
          crafted({"quibor_app/d/", Type::directory, 01755, epoch, 0, {}}),
          // BusyBox tar keeps a setuid bit only for root, as on the gateway.
          crafted({"quibor_app/d/s", Type::regular, ::geteuid() == 0 ? 04755u : 0755u, epoch, 0, {}}, "s"),
          crafted({"quibor_app/d/" + std::string(150, 'n'), Type::regular, 0600, epoch, 0, {}}, "long"),
          crafted({"quibor_app/l", Type::symlink, 0777, epoch, 0, "d/s"})},
         Kind::alike, ""},
        {"a prefix field",
         {crafted({"quibor_app/x", Type::regular, 0644, epoch, 0, {}}, "abc", "elsewhere")},
         Kind::different, "member quibor_app/x: the ustar prefix field holds \"elsewhere\", which BusyBox tar would put before the name and GNU tar ignores"},
        {"a file named as a folder",
         {crafted({"quibor_app/f/", Type::regular, 0644, epoch, 0, {}}, "abc")},
         Kind::different, "member quibor_app/f/: name ends in '/' but the member is not a directory"},
        {"a file below a link",
         {crafted({"quibor_app/l", Type::symlink, 0777, epoch, 0, "../escape"}),
          crafted({"quibor_app/l/x", Type::regular, 0644, epoch, 0, {}}, "abc")},
         Kind::different, "member quibor_app/l/x: its folder quibor_app/l/ is not an earlier directory member"},
        {"a file, then a folder of its name",
         {crafted({"quibor_app/a", Type::regular, 0644, epoch, 0, {}}, "abc"),
          crafted({"quibor_app/a/", Type::directory, 0755, epoch, 0, {}})},
         Kind::different, "member quibor_app/a/: a second member of that name"},
        {"a folder, then a file of its name",
         {crafted({"quibor_app/a/", Type::directory, 0755, epoch, 0, {}}),
          crafted({"quibor_app/a", Type::regular, 0644, epoch, 0, {}}, "abc")},
         Kind::different, "member quibor_app/a: a second member of that name"},
        {"a group-writable file",
         {crafted({"quibor_app/f", Type::regular, 0666, epoch, 0, {}}, "abc")},
         Kind::mode_not_from_a_tree, "member quibor_app/f: mode 0666 is not one a tree gives"},
        {"a folder its owner can't write",
         {crafted({"quibor_app/d/", Type::directory, 0555, epoch, 0, {}})},
         Kind::mode_not_from_a_tree, "member quibor_app/d/: mode 0555 is not one a tree gives"},
        {"a folder that no member makes",
         {crafted({"quibor_app/a/b", Type::regular, 0644, epoch, 0, {}}, "abc")},
         Kind::mode_not_from_a_tree, "member quibor_app/a/b: its folder quibor_app/a/ is not an earlier directory member"},
    };
    struct Unpacked {
        int status;
        std::vector<std::string> listing;  // type, mode, size, name and link target of each entry
    };
    auto unpack = [](std::vector<std::string> argv, const fs::path& archive, const fs::path& into) {
        // One folder deeper than the archive's root, so that "../escape" stays in the test's folder.
        fs::create_directories(into / "in");
        // The second "sh" becomes $0 and everything after it "$@", so the paths reach tar as
        // separate arguments and need no quoting. exec makes the status returned that of tar
        // itself.
        std::vector<std::string> command = {"sh", "-c", "umask 0 && exec \"$@\"", "sh"};
        command.insert(command.end(), argv.begin(), argv.end());
        command.insert(command.end(), {archive.string(), "-C", (into / "in").string()});
        Unpacked unpacked{run_process(command).exit_code, {}};
        // Lists everything below the target folder and not only quibor_app, so a file that lands
        // beside it also counts as a difference.
        auto listed = run_process({"find", into.string(), "-mindepth", "1", "-printf", "%y %m %s %P %l\\n"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) unpacked.listing.push_back(line);
        std::sort(unpacked.listing.begin(), unpacked.listing.end());
        return unpacked;
    };
    // Whether an unpacked file or folder has a mode a tree would not give.
    auto mode_not_from_a_tree = [](const std::vector<std::string>& listing) {
        // Applies the writer's own rule to what was unpacked: a mode that member_mode would change
        // can't have come from a tree. Links are left out, and so is the folder "in", which the
        // test made itself and whose mode depends on the umask.
        return std::any_of(listing.begin(), listing.end(), [](const std::string& line) {
            std::istringstream fields(line);
            char type = 0;
            std::string mode, size, name;
            fields >> type >> mode >> size >> name;
            const auto bits = static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8));
            return name.starts_with("in/quibor_app") && (type == 'f' || type == 'd') &&
                   member_mode(bits, type == 'd', false) != bits;
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> members = {crafted_root};
        members.insert(members.end(), c.members.begin(), c.members.end());
        write_file(dir / "c.tar", crafted_archive(members));
        auto checked = check_archive(read_file(dir / "c.tar"), "c.tar", {}, ArchiveRules{.tree_modes = true});
        const Unpacked by_gnu = unpack({"tar", "-xpf"}, dir / "c.tar", dir / "gnu");
        const Unpacked by_busybox = unpack({"busybox", "tar", "-xf"}, dir / "c.tar", dir / "busybox");
        // The exit status counts too: if one program refuses an archive and the other unpacks it,
        // they are not alike.
        const bool alike = by_gnu.status == by_busybox.status && by_gnu.listing == by_busybox.listing;
        if (c.kind == Kind::alike) {
            EXPECT_TRUE(checked) << checked.error().message;
            EXPECT_EQ(by_gnu.status, 0);
            EXPECT_EQ(by_gnu.listing, by_busybox.listing);
            EXPECT_FALSE(mode_not_from_a_tree(by_gnu.listing));
            continue;
        }
        if (checked) ADD_FAILURE() << "accepted";
        else EXPECT_TRUE(checked.error().message.starts_with("c.tar: " + c.message)) << checked.error().message;
        if (c.kind == Kind::different) {
            EXPECT_FALSE(alike) << "both unpack it alike";
        } else {
            // Proves that the refusal is about the mode alone. If the programs differed here, the
            // case would belong under the other kind.
            EXPECT_TRUE(alike) << "they differ";
            EXPECT_TRUE(mode_not_from_a_tree(by_gnu.listing));
        }
    }
}

// Archives made by GNU tar itself, for the real forms of the bad cases.
TEST(PackTarCheck, ArchivesFromGnuTar) {
    if (!testing::have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
    TempDir dir;
    make_dir(dir / "quibor_app");
    make_dir(dir / "quibor_app/d");
    write_file(dir / "quibor_app/d/f", "data\n");
    // Owner and group are forced to 0 so that they aren't what gets an archive refused, and names
    // are sorted for a fixed order of members. -cf has to stay last, because make puts the
    // archive's name directly after it.
    const std::vector<std::string> gnu = {"tar", "--format=gnu", "--sort=name", "--numeric-owner", "--owner=0", "--group=0", "-C",
                                          dir.path(), "-cf"};
    auto make = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> argv = gnu;
        argv.push_back(dir / name);
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto made = run_process(argv);
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return read_file(dir / name);
    };
    auto good = check_archive(make("good.tar", {"quibor_app"}), "good.tar");
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(*good, 3u);

    {
        // Not made with the common arguments, which ask for the GNU format. The pax form has a
        // different magic, so the very first header is refused.
        auto made = run_process({"tar", "--format=posix", "-C", dir.path(), "-cf", dir / "posix.tar", "quibor_app"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    auto as_posix = check_archive(read_file(dir / "posix.tar"), "posix.tar");
    ASSERT_FALSE(as_posix);
    EXPECT_NE(as_posix.error().message.find("posix.tar: header at offset 0: not GNU tar format"), std::string::npos)
        << as_posix.error().message;

    auto made_owned = run_process({"tar", "--format=gnu", "--sort=name", "--owner=1000", "--group=0", "--numeric-owner", "-C", dir.path(),
                           "-cf", dir / "owned.tar", "quibor_app"});
    ASSERT_EQ(made_owned.exit_code, 0) << made_owned.err;
    auto owned = check_archive(read_file(dir / "owned.tar"), "owned.tar");
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().message, "owned.tar: member quibor_app/: owner is not 0");

    // Two names for one file: tar stores the data with the first, d/f, and writes d/g as a hard
    // link to it, so the message names the second.
    ASSERT_EQ(::link((dir / "quibor_app/d/f").c_str(), (dir / "quibor_app/d/g").c_str()), 0);
    auto hard = check_archive(make("hard.tar", {"quibor_app"}), "hard.tar");
    ASSERT_FALSE(hard);
    EXPECT_EQ(hard.error().message, "hard.tar: member quibor_app/d/g: is a hard link");
    // Each bad entry is taken out again, or it would be the reason for refusing the archives that
    // follow.
    ASSERT_EQ(::unlink((dir / "quibor_app/d/g").c_str()), 0);

    ASSERT_EQ(::mkfifo((dir / "quibor_app/pipe").c_str(), 0644), 0);
    auto fifo = check_archive(make("fifo.tar", {"quibor_app"}), "fifo.tar");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message, "fifo.tar: member quibor_app/pipe: is a FIFO");
    ASSERT_EQ(::unlink((dir / "quibor_app/pipe").c_str()), 0);

    // Long names and link targets, as GNU tar writes them, are accepted.
    write_file(dir / "quibor_app" / std::string(95, 'n'), "x");
    // The name above has 11 + 95 = 106 bytes and this target 300, so both need a record. With the
    // three members from before the count is 5.
    ASSERT_EQ(::symlink(std::string(300, 't').c_str(), (dir / "quibor_app/link").c_str()), 0);
    auto long_name = check_archive(make("long.tar", {"quibor_app"}), "long.tar");
    ASSERT_TRUE(long_name) << long_name.error().message;
    EXPECT_EQ(*long_name, 5u);
    ASSERT_EQ(::unlink((dir / "quibor_app" / std::string(95, 'n')).c_str()), 0);
    ASSERT_EQ(::unlink((dir / "quibor_app/link").c_str()), 0);

    // Uses the archive made at the start of the test as an ordinary file beside quibor_app, so the
    // good members come first and only the last is refused.
    auto outside = check_archive(make("outside.tar", {"quibor_app", "good.tar"}), "outside.tar");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "outside.tar: member good.tar: name is not below quibor_app/");

    // Stored as /quibor_app/..., whatever the length of the test folder's path.
    auto absolute =
        check_archive(make("abs.tar", {"-P", "--transform", "s,^quibor_app,/quibor_app,", "quibor_app"}), "abs.tar");
    // tar strips a leading slash by default; -P keeps the one that the transform puts there.
    ASSERT_FALSE(absolute);
    EXPECT_EQ(absolute.error().message, "abs.tar: member /quibor_app/: name is absolute");
}

}  // namespace
}  // namespace quibor::pack

namespace quibor::pack {
namespace {

// The streamed archive is the same bytes in pieces, none larger than the
// writer's read buffer, and its announced size is its real one, long-name
// records included; a failing sink stops the writer with the sink's failure.
TEST(PackTarWriter, StreamedArchiveIsTheSameBytesInPieces) {
    quibor::testing::TempDir dir;
    make_tree(dir / "tree");
    // More than three times the largest piece allowed, so the content has to arrive in at least
    // four pieces and the limit is really put to use.
    quibor::testing::write_file(dir / "tree" / "large", std::string((3u << 20) + 100, 'L'));
    quibor::testing::write_file(dir / "tree" / std::string(200, 'n'), "long name\n");
    fs::create_symlink(std::string(150, 't'), dir / "tree" / "long-link");
    auto whole = archive_tree(dir / "tree", TreeRules{epoch});
    ASSERT_TRUE(whole) << whole.error().message;
    std::string pieces;
    std::size_t largest = 0;
    std::optional<std::uint64_t> announced;
    auto streamed = stream_archive_tree(
        dir / "tree", TreeRules{epoch},
        [&](std::string_view bytes) -> std::expected<void, Failure> {
            // No piece has arrived while the text is empty, so this fails only in the first call,
            // and only if the size hasn't been given by then. A receiver that must write the
            // length ahead of the data depends on that order.
            EXPECT_FALSE(pieces.empty() && !announced) << "size announced after the first piece";
            largest = std::max(largest, bytes.size());
            pieces += bytes;
            return {};
        },
        [&](std::uint64_t size) { announced = size; });
    ASSERT_TRUE(streamed) << streamed.error().message;
    // Compared as a truth value, because a failing EXPECT_EQ would print both archives of more
    // than 3 MB.
    EXPECT_TRUE(pieces == whole->bytes);
    EXPECT_EQ(streamed->size, pieces.size());
    EXPECT_EQ(announced, pieces.size());
    EXPECT_EQ(streamed->members, whole->members);
    EXPECT_LE(largest, std::size_t{1} << 20);

    std::size_t calls = 0;
    // The callback for the size is left out here; a caller that doesn't need it may do so.
    auto stopped = stream_archive_tree(dir / "tree", TreeRules{epoch}, [&](std::string_view) -> std::expected<void, Failure> {
        if (++calls == 3) return std::unexpected(failure("disk full"));
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "disk full");
    // Exactly 3: the writer must not call the sink again once it has failed, not even for the end
    // marker.
    EXPECT_EQ(calls, 3u);
}

}  // namespace
}  // namespace quibor::pack
