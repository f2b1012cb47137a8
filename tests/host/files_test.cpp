// Whole-file operations in a temporary folder: writing in place, replacing
// through a new file and a rename, removing.
#include "host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "host/forked.h"

namespace quibor::host {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using WriteOperation = IoResult<void> (*)(std::string_view, std::string_view);

// A writing operation with the name that failure messages show for it. The shared signature, path
// and then contents, lets one test body run over different operations.
struct Operation {
    const char* name;
    WriteOperation write;
};

// An operation added here must meet the common rules on contents, errors, leftover files and open
// descriptors. Rules that differ between the operations, such as the mode of a new file, are
// tested separately.
const Operation kWriteOperations[] = {{"write_whole_file", write_whole_file},
                                      {"replace_whole_file", replace_whole_file},
                                      {"replace_file_durably", replace_file_durably}};

// The names directly inside `dir`, hidden ones and dangling links included, so a forgotten
// temporary file shows up in a comparison. They are sorted because the iterator promises no order.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The count includes the descriptor that the iterator itself holds on /proc/self/fd. That is the
// same in each call, so compare two counts and don't read meaning into a single one.
int open_descriptor_count() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The file type and permission bits of the entry itself, since lstat does not follow a link. A
// failure gives 0, which is no file type, so a type check such as S_ISFIFO then fails; callers
// that want the permissions mask with 07777.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// A folder at or above `dir` that others could change, for which links below
// it are never followed (as for every folder in a user namespace that maps no
// root, where / belongs to nobody), or nothing.
std::optional<std::string> untrusted_folder_at_or_above(const fs::path& dir) {
    // The path is made canonical first, so that each parent_path() step goes to the real parent
    // folder and not to the folder that holds some link. It throws if `dir` does not exist.
    for (fs::path folder = fs::canonical(dir);; folder = folder.parent_path()) {
        struct stat info {};
        // A folder passes if root or the effective user owns it and neither group nor others may
        // write to it. The sticky bit is no excuse: a /tmp with mode 1777 has 1777 & 022 = 022 and
        // is returned. A folder that can't be examined is returned too.
        if (::stat(folder.c_str(), &info) != 0 || (info.st_uid != 0 && info.st_uid != ::geteuid()) ||
            (info.st_mode & 022) != 0) {
            return folder.string();
        }
        // Tested after the root folder itself has been checked. The parent of / is / again, so
        // without this exit the loop would never end.
        if (folder == folder.root_path()) return std::nullopt;
    }
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the test would go on.
#define QUIBOR_REQUIRE_TRUSTED_FOLDERS(dir)                                                              \
    do {                                                                                                 \
        if (auto folder = untrusted_folder_at_or_above(dir)) {                                           \
            GTEST_SKIP() << *folder << " belongs to another user or is writable by others: no link below it" \
                         << " is followed";                                                              \
        }                                                                                                \
    } while (0)

// ---- what both writing operations share -----------------------------------------

TEST(WholeFile, NewOrExistingFileHoldsExactlyTheContents) {
    // The s suffix keeps the NUL and what follows it: 9 bytes before the 100000 letters. A plain
    // literal would end at the NUL.
    const std::string binary = "line\n\0\xFF\r\n"s + std::string(100000, 'z');
    for (const Operation& operation : kWriteOperations) {
        for (const std::string& contents : {""s, "short"s, binary}) {
            const TempDir dir;
            const fs::path fresh = dir / "fresh";
            const fs::path existing = dir / "existing";
            // Longer than each of the new contents (the longest has 100009 bytes), so an operation
            // that did not cut the old file would leave a tail of 'o' behind.
            write_file(existing, std::string(200000, 'o'));
            // Taken after the set-up and compared after both writes, so a descriptor left open by
            // either of them shows.
            const int descriptors = open_descriptor_count();
            for (const fs::path& path : {fresh, existing}) {
                SCOPED_TRACE(std::string(operation.name) + " " + path.filename().string() + ", " +
                             std::to_string(contents.size()) + " bytes");
                ASSERT_TRUE(operation.write(path.string(), contents));
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
                EXPECT_EQ(read_file(path), contents);
            }
            EXPECT_EQ(open_descriptor_count(), descriptors) << operation.name;
            // Nothing else is left in the folder.
            EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"existing", "fresh"})) << operation.name;
        }
    }
}

TEST(WholeFile, FailuresNameTheErrorAndChangeNothing) {
    for (const Operation& operation : kWriteOperations) {
        const TempDir dir;
        fs::create_directory(dir / "folder");
        write_file(dir / "folder" / "inside", "kept");
        // Each path must give the same error from each operation, whether it writes in place or
        // renames a new file over the old one. The path with a NUL must be refused as a whole: cut
        // at the NUL it would create "file", and the listing below would show it.
        const struct {
            std::string path;
            IoError error;
        } cases[] = {
            {(dir / "folder").string(), IoError::os(EISDIR)},
            {(dir / "missing" / "file").string(), IoError::os(ENOENT)},
            {(dir / "file").string() + "\0tail"s, kNulInPath},
            {(dir / "folder" / "inside").string() + "/below", IoError::os(ENOTDIR)},
        };
        const int descriptors = open_descriptor_count();
        for (const auto& item : cases) {
            SCOPED_TRACE(std::string(operation.name) + " " + item.path);
            const auto result = operation.write(item.path, "new");
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), item.error) << structured_text(result.error());
        }
        EXPECT_EQ(open_descriptor_count(), descriptors);
        // No temporary file anywhere, the folder and the file inside untouched.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"folder"}) << operation.name;
        // The last case names something below a regular file in this folder, so a temporary file
        // made on its behalf could also land here and not only in the outer folder.
        EXPECT_EQ(entries(dir / "folder"), std::vector<std::string>{"inside"}) << operation.name;
        EXPECT_EQ(read_file(dir / "folder" / "inside"), "kept");
    }
}

// The mode of a new file under each umask (in a child, which may change its
// umask): in place 0666 less the umask; the stored script 0600 whatever the
// umask; the durable replacement (the record) 0644 less the umask.
TEST(WholeFile, NewFileModeFollowsTheOperationsRule) {
    const TempDir dir;
    const struct {
        const char* name;
        WriteOperation write;
        mode_t (*expected)(mode_t mask);
    } rules[] = {
        {"write_whole_file", write_whole_file, [](mode_t mask) -> mode_t { return 0666 & ~mask; }},
        {"replace_whole_file", replace_whole_file, [](mode_t) -> mode_t { return 0600; }},
        {"replace_file_durably", replace_file_durably, [](mode_t mask) -> mode_t { return 0644 & ~mask; }},
    };
    for (const auto& rule : rules) {
        // Mask 0277 takes away even the owner's write permission: 0666 & ~0277 is 0400. For
        // replace_whole_file it shows that passing 0600 at creation is not enough, since the umask
        // would reduce that to 0400 as well; the mode has to be set regardless of the umask.
        for (const mode_t mask : {0000, 0002, 0022, 0077, 0027, 0277}) {
            // Each rule and mask gets a name of its own (the number is decimal, so mask 0022 gives
            // "18"), because the rule is about new files; write_whole_file keeps the mode of a
            // file that exists.
            const fs::path path = dir / (std::string(rule.name) + std::to_string(mask));
            const auto outcome = forked::run([&] {
                ::umask(mask);
                return rule.write(path.string(), "x") ? 0 : 1;
            });
            ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
            EXPECT_EQ(mode_of(path) & 07777, rule.expected(mask)) << rule.name << " umask " << std::oct << mask;
        }
    }
}

// ---- write whole file ---------------------------------------------------------------

TEST(WriteWholeFile, ExistingFileKeepsItsModeAndItsIdentity) {
    const TempDir dir;
    const fs::path path = dir / "private";
    // The old text is longer than "new", so a missing truncation would show. Mode 0600 differs
    // from the 0644 that a new file would get under a umask of 022.
    write_file(path, "old contents that are longer", fs::perms(0600));
    struct stat before {};
    ::stat(path.c_str(), &before);
    ASSERT_TRUE(write_whole_file(path.string(), "new"));
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    // The same inode number means that the file was rewritten and not replaced, so its other names
    // and open descriptors see the new contents.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(path), "new");
}

// ---- replace whole file ---------------------------------------------------------

TEST(ReplaceWholeFile, ALinkAtThePathIsReplacedNotFollowed) {
    const TempDir dir;
    const fs::path other = dir / "other";
    write_file(other, "precious");
    const fs::path path = dir / "script";
    fs::create_symlink(other, path);
    ASSERT_TRUE(replace_whole_file(path.string(), "script text"));
    EXPECT_EQ(read_file(other), "precious");
    // The status is taken without following links, so this holds only if the link itself has given
    // way to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(read_file(path), "script text");
    // A dangling link too.
    fs::remove(path);
    // Opening this path for writing with creation would follow the link and create "nowhere",
    // which the check after the replacement rules out.
    fs::create_symlink(dir / "nowhere", path);
    ASSERT_TRUE(replace_whole_file(path.string(), "again"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(read_file(path), "again");
}

TEST(ReplaceWholeFile, AReaderOfTheOldFileKeepsReadingTheOldContent) {
    const TempDir dir;
    const fs::path path = dir / "script";
    const std::string old_content = "echo old\n" + std::string(10000, '#');
    write_file(path, old_content);
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char first[5];
    // Reads "echo " and leaves the descriptor at offset 5. Had the file been rewritten in place,
    // the rest would be "new\n", the new text from that offset; after a rename the descriptor
    // still refers to the old file with its remaining 10004 bytes.
    ASSERT_EQ(::read(reader, first, sizeof first), 5);
    ASSERT_TRUE(replace_whole_file(path.string(), "echo new\n"));
    std::string rest;
    char chunk[4096];
    for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;) rest.append(chunk, got);
    ::close(reader);
    EXPECT_EQ(std::string(first, 5) + rest, old_content);
    EXPECT_EQ(read_file(path), "echo new\n");
}

TEST(ReplaceWholeFile, FolderNotWritableLeavesNothingBehind) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: folder permissions don't stop file creation";
    const TempDir dir;
    const fs::path path = dir / "script";
    write_file(path, "old");
    // The file itself stays writable, but no entry can be created or renamed in the folder, so the
    // replacement must fail without falling back to writing in place.
    fs::permissions(dir.path(), fs::perms(0555));
    const auto result = replace_whole_file(path.string(), "new");
    // Restored before the first assertion that can leave the test, because nothing can be removed
    // from a folder without write permission.
    fs::permissions(dir.path(), fs::perms(0755));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IoError::os(EACCES));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"script"});
    EXPECT_EQ(read_file(path), "old");
}

// A name without a folder is replaced in the working directory (in a child,
// which may change its working directory).
TEST(ReplaceWholeFile, RelativeNameWithoutFolder) {
    const TempDir dir;
    fs::create_directory(dir / "work");
    const auto outcome = forked::run([&] {
        // Status 90 tells a failed chdir from a failed replacement, which gives 1.
        if (::chdir((dir / "work").c_str()) != 0) return 90;
        return replace_whole_file("plain", "relative") ? 0 : 1;
    });
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(entries(dir / "work"), std::vector<std::string>{"plain"});
    // The outer folder is listed too, so a temporary file placed outside the working directory
    // would be noticed.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"work"});
    EXPECT_EQ(read_file(dir / "work" / "plain"), "relative");
}

// Only a file exactly as replace_whole_file makes it counts: the stored
// script is then left as it is.
TEST(HoldsPrivateFile, OnlyAPrivateRegularFileWithTheContentsCounts) {
    const TempDir dir;
    const std::string text = "echo script\n" + std::string(10000, '#');
    const fs::path good = dir / "good";
    // Made by replace_whole_file itself, which ties the two functions together: a change to the
    // mode it gives must be matched in holds_private_file, or this first check fails.
    ASSERT_TRUE(replace_whole_file(good.string(), text));
    EXPECT_TRUE(holds_private_file(good.string(), text));
    EXPECT_FALSE(holds_private_file(good.string(), text + "x"));
    // Same length, with only the last of the 10012 bytes different, so comparing the size or the
    // first block is not enough.
    EXPECT_FALSE(holds_private_file(good.string(), text.substr(0, text.size() - 1) + "$"));
    EXPECT_FALSE(holds_private_file(good.string(), ""));
    write_file(dir / "wide", text, fs::perms(0644));
    EXPECT_FALSE(holds_private_file((dir / "wide").string(), text));
    // The link leads to a file that passes every check, so it can be refused only for being a
    // link.
    fs::create_symlink(good, dir / "link");
    EXPECT_FALSE(holds_private_file((dir / "link").string(), text));
    // From here on `good` has two names and no longer counts, although its contents and mode are
    // unchanged. This step has to come after the checks that need `good` to be acceptable.
    fs::create_hard_link(good, dir / "second-name");
    EXPECT_FALSE(holds_private_file(good.string(), text));
    // An empty FIFO with mode 0600 agrees with the empty contents in size and mode, so its type
    // must decide. A plain blocking open for reading would wait for a writer and hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(holds_private_file((dir / "fifo").string(), ""));
    // A missing file is not the same as an empty one.
    EXPECT_FALSE(holds_private_file((dir / "missing").string(), ""));
}

// What a store killed before its rename left beside the path: only such
// temporary files of this user's, and only those that no store in progress
// can still be writing, go.
TEST(RemoveStaleTemporaries, RemovesOnlyThisUsersOwnOldTemporaryFilesOfThePath) {
    const TempDir dir;
    const fs::path path = dir / "script";
    write_file(dir / "target", "target");
    // What to create under the name. The kinds other than `file` carry a matching name and a
    // sufficient age, so each of them has to be kept for what it is: a link, a folder, a FIFO, a
    // file with a second name or another user's file.
    enum class Kind { file, link, folder, fifo, second_link, other_owner };
    // A matching name is ".script." and exactly 12 ASCII letters or digits. The near misses have
    // 11 or 13 of them, a '-', or a two-byte letter that brings the length to 12 bytes. For the
    // age, 30 seconds is kept and 121 removed, so the limit lies between; a time an hour ahead
    // counts as stale, or such a file would stay until the clock caught up.
    const struct {
        std::string name;
        Kind kind;
        int age_seconds;  // negative: modified in the future, as after the clock was set back
        bool removed;
    } cases[] = {
        {".script.abcdefGHIJ12", Kind::file, 3600, true},
        {".script.000000000000", Kind::file, 61 + 60, true},
        {".script.zzzzZZZZ9999", Kind::file, -3600, true},
        {".script.abcdefGHIJ13", Kind::file, 0, false},
        {".script.abcdefGHIJ14", Kind::file, 30, false},
        {".script.abcdefGHIJ1", Kind::file, 3600, false},
        {".script.abcdefGHIJ123", Kind::file, 3600, false},
        {".script.abcdef-HIJ12", Kind::file, 3600, false},
        {".script.abcdef\xC3\xA9IJ12", Kind::file, 3600, false},
        {".other.abcdefGHIJ12", Kind::file, 3600, false},
        {"script.abcdefGHIJ12", Kind::file, 3600, false},
        {".script.abcdefGHIJ15", Kind::link, 3600, false},
        {".script.abcdefGHIJ16", Kind::folder, 3600, false},
        {".script.abcdefGHIJ17", Kind::fifo, 3600, false},
        {".script.abcdefGHIJ18", Kind::second_link, 3600, false},
        {".script.abcdefGHIJ19", Kind::other_owner, 3600, false},
        {"script", Kind::file, 3600, false},
    };
    const bool root = ::geteuid() == 0;
    const auto now = std::chrono::system_clock::now();
    for (const auto& item : cases) {
        // Must match the condition in the checking loop below: an entry that was not created would
        // otherwise be reported as wrongly removed.
        if (item.kind == Kind::other_owner && !root) continue;  // needs root to give a file away
        const fs::path entry = dir / item.name;
        switch (item.kind) {
            case Kind::file: write_file(entry, "x"); break;
            case Kind::link: fs::create_symlink(dir / "target", entry); break;
            case Kind::folder: fs::create_directory(entry); break;
            case Kind::fifo: ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); break;
            case Kind::second_link:
                write_file(entry, "x");
                fs::create_hard_link(entry, dir / "second-name");
                break;
            case Kind::other_owner:
                write_file(entry, "x");
                ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
                break;
        }
        // A negative age moves the time forward: -3600 gives one hour from now.
        const auto when = std::chrono::system_clock::to_time_t(now - std::chrono::seconds(item.age_seconds));
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        // Done last, because writing the contents would set the time to now again. The flag gives
        // a link its own time instead of changing its target's.
        ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << item.name;
    }
    // One call handles the whole folder and must succeed although it meets many entries that it
    // has to leave.
    ASSERT_TRUE(remove_stale_temporaries(path.string()));
    for (const auto& item : cases) {
        if (item.kind == Kind::other_owner && !root) continue;
        // Looks at the entry itself, so a link is judged by its own presence. An entry must exist
        // exactly when it is not marked as removed, hence the NE.
        EXPECT_NE(fs::exists(fs::symlink_status(dir / item.name)), item.removed) << item.name;
    }
    EXPECT_EQ(read_file(dir / "target"), "target");
}

// ---- replace file durably ---------------------------------------------------------

// A link at the path is followed (relative, absolute, a chain of them, one that
// names no file yet), and the file it leads to is replaced beside it.
TEST(ReplaceFileDurably, ALinkAtThePathIsFollowedAndItsTargetReplacedBesideIt) {
    const TempDir dir;
    QUIBOR_REQUIRE_TRUSTED_FOLDERS(dir.path());
    fs::create_directories(dir / "etc");
    fs::create_directories(dir / "storage");
    const fs::path record = dir / "etc" / "record";
    const struct {
        std::string name;
        std::vector<std::pair<fs::path, fs::path>> links;  // link, target text
        bool target_exists;
    } cases[] = {
        {"relative link", {{record, "../storage/record"}}, true},
        {"absolute link", {{record, dir / "storage" / "record"}}, true},
        {"chain of links", {{record, "../storage/middle"}, {dir / "storage" / "middle", "record"}}, true},
        {"link to no file yet", {{record, "../storage/record"}}, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case starts with an empty storage folder and no entry at `record`, because
        // create_symlink throws if the name is already taken.
        fs::remove_all(dir / "storage");
        fs::create_directories(dir / "storage");
        fs::remove(record);
        // Link texts are stored unchecked, so a link can be made before its target. A relative
        // text counts from the link's own folder: "../storage/middle" in etc leads to
        // storage/middle, and "record" there leads to storage/record.
        for (const auto& [link, text] : item.links) fs::create_symlink(text, link);
        if (item.target_exists) write_file(dir / "storage" / "record", "an older, longer record\n");
        ASSERT_TRUE(replace_file_durably(record.string(), "new record\n"));
        EXPECT_TRUE(fs::is_symlink(record));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "storage" / "record")));
        EXPECT_EQ(read_file(dir / "storage" / "record"), "new record\n");
        // The new file has to be made beside the final target. A rename within one folder stays on
        // one file system, which is not certain between a link's folder and its target's.
        EXPECT_EQ(entries(dir / "etc"), std::vector<std::string>{"record"});
        std::vector<std::string> expected = {"record"};
        // The chain has its middle link in storage too. It goes to the front because entries()
        // returns sorted names.
        if (item.links.size() > 1) expected.insert(expected.begin(), "middle");
        EXPECT_EQ(entries(dir / "storage"), expected) << "a temporary file is left";
    }
}

// Nothing at the path is opened: a FIFO (which would block an open for
// writing until a reader came), a device or a socket is an error, left alone.
TEST(ReplaceFileDurably, ANonRegularFileAtThePathIsLeftAloneWithoutBlocking) {
    const TempDir dir;
    QUIBOR_REQUIRE_TRUSTED_FOLDERS(dir.path());
    const fs::path fifo = dir / "fifo-record";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink("fifo-record", dir / "link-to-fifo");
    // Reached directly and through a link, so the type check has to apply to the file at the end
    // of the links. That the test ends at all shows that nothing waited on the FIFO.
    for (const fs::path& path : {fifo, dir / "link-to-fifo"}) {
        SCOPED_TRACE(path.filename().string());
        const auto result = replace_file_durably(path.string(), "new");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kNotRegularFile);
        EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo-record", "link-to-fifo"}));
}

// A crash between the temporary's creation and the rename leaves `.NAME.new`;
// the next replacement removes it, and a link planted there is not followed.
TEST(ReplaceFileDurably, WhatAnInterruptedReplacementLeftIsRemovedNotFollowed) {
    const TempDir dir;
    // The record is a plain file and no link has to be followed to it, so this test needs no check
    // of the folders above.
    const fs::path record = dir / "record";
    write_file(record, "old");
    write_file(dir / "precious", "precious");
    for (const bool planted_link : {false, true}) {
        SCOPED_TRACE(planted_link ? "a link at .record.new" : "a half-written .record.new");
        if (planted_link) {
            // Works only if the first round has removed its leftover, since create_symlink throws
            // on a name that exists.
            fs::create_symlink(dir / "precious", dir / ".record.new");
        } else {
            write_file(dir / ".record.new", "half");
        }
        ASSERT_TRUE(replace_file_durably(record.string(), "new"));
        EXPECT_EQ(read_file(record), "new");
        // Writing through the planted link would have changed this file.
        EXPECT_EQ(read_file(dir / "precious"), "precious");
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"precious", "record"}));
    }
}

// The record is replaced by a new file, not rewritten in place: a reader of the
// old one keeps the old content.
TEST(ReplaceFileDurably, AnExistingFileIsReplacedByANewOne) {
    const TempDir dir;
    const fs::path record = dir / "record";
    write_file(record, "old record");
    // Opened before the replacement and read after it: the old inode stays alive as long as this
    // descriptor is open, even without a name.
    const int reader = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(replace_file_durably(record.string(), "new"));
    char buffer[32];
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    // A failed read returns -1, which would become a huge length when converted, so it is turned
    // into an empty string and the comparison fails normally.
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "old record");
    EXPECT_EQ(read_file(record), "new");
}

// ---- remove file ----------------------------------------------------------------

TEST(RemoveFile, UnlinksTheNameOrReportsTheError) {
    const TempDir dir;
    write_file(dir / "file", "x");
    write_file(dir / "target", "stays");
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_directory(dir / "folder");
    // The link must go while its target stays. The last path must be refused: cut at the NUL it
    // would name "target" and remove it, which the checks at the end would show.
    const struct {
        std::string path;
        std::optional<IoError> error;
    } cases[] = {
        {(dir / "file").string(), std::nullopt},
        {(dir / "link").string(), std::nullopt},
        {(dir / "missing").string(), IoError::os(ENOENT)},
        {(dir / "folder").string(), IoError::os(EISDIR)},
        {(dir / "target").string() + "\0"s, kNulInPath},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path);
        const auto result = remove_file(item.path);
        if (item.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *item.error) << structured_text(result.error());
        } else {
            // The message is evaluated only if the check fails, so error() is not called on a
            // successful result.
            EXPECT_TRUE(result) << structured_text(result.error());
        }
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"folder", "target"}));
    EXPECT_EQ(read_file(dir / "target"), "stays");
}

// The record's removal after a failed upgrade: a link at the path stays, so
// that the next replacement is stored where it leads again; what it leads to
// is removed.
TEST(RemoveLinkedFile, RemovesWhatTheLinksLeadToAndKeepsTheLinks) {
    const TempDir dir;
    QUIBOR_REQUIRE_TRUSTED_FOLDERS(dir.path());
    fs::create_directories(dir / "etc");
    fs::create_directories(dir / "storage");
    const fs::path record = dir / "etc" / "record";
    const struct {
        std::string name;
        std::vector<std::pair<fs::path, fs::path>> links;  // link, target text
        bool target_exists;
        std::optional<IoError> error;
    } cases[] = {
        {"a plain file", {}, true, std::nullopt},
        {"relative link", {{record, "../storage/record"}}, true, std::nullopt},
        {"absolute link", {{record, dir / "storage" / "record"}}, true, std::nullopt},
        {"chain of links", {{record, "../storage/middle"}, {dir / "storage" / "middle", "record"}}, true, std::nullopt},
        {"link to no file", {{record, "../storage/record"}}, false, IoError::os(ENOENT)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(dir / "storage");
        fs::create_directories(dir / "storage");
        fs::remove(record);
        for (const auto& [link, text] : item.links) fs::create_symlink(text, link);
        // Where the contents really are: at the path itself without links, otherwise at the end of
        // the chain.
        const fs::path file = item.links.empty() ? record : dir / "storage" / "record";
        if (item.target_exists) write_file(file, "record\n");
        const auto result = remove_linked_file(record.string());
        if (item.error) {
            ASSERT_FALSE(result);
            // A link to no file reports the missing target, not success, and the link must survive
            // that error as well.
            EXPECT_EQ(result.error(), *item.error) << structured_text(result.error());
        } else {
            EXPECT_TRUE(result) << structured_text(result.error());
        }
        // Does not follow links, so a link left dangling at this place would still count as an
        // entry.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        // A kept link now dangles. is_symlink looks at the link itself and is still true for it.
        EXPECT_EQ(fs::is_symlink(record), !item.links.empty());
        if (!item.links.empty()) {
            // Replacing through the kept link must create the file at the old target again. For
            // the chain this also proves that the middle link is still there.
            ASSERT_TRUE(replace_file_durably(record.string(), "next record\n"));
            EXPECT_EQ(read_file(dir / "storage" / "record"), "next record\n");
            EXPECT_TRUE(fs::is_symlink(record));
        }
    }
}

}  // namespace
}  // namespace quibor::host
