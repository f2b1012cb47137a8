// What the record path is when the upgrade ends, and what a success and a
// failure make of it: only a regular file is ever replaced or removed (or one
// made where there is none), and a link at the path is followed only along
// folders that nobody else can change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "support/package_builder.h"
#include "support/sandbox.h"

namespace quibor::testing {
namespace {

constexpr std::string_view kRecord = "/etc/quibor-app-build-info.txt";

// Paths inside the sandbox (below /etc and /tmp) and what is there:
// "= TEXT" a file, "-> TARGET" a link, "fifo", "folder MODE" (octal).
using Tree = std::map<std::string, std::string>;

// An outcome that leaves everything as it was before.
const Tree kAsBefore = {{"(as before)", ""}};

struct Shape {
    std::string name;
    Tree before;
    Tree after_success;
    Tree after_failure;
    std::string foreign_folder = {};  // a folder of `before` that belongs to another user
};

fs::path host_path(const Sandbox& sandbox, const std::string& inside) {
    if (inside.rfind("/etc/", 0) == 0) return sandbox.etc() / inside.substr(5);
    if (inside.rfind("/tmp/", 0) == 0) return sandbox.tmp() / inside.substr(5);
    throw std::invalid_argument("not below /etc or /tmp: " + inside);
}

void make(const Sandbox& sandbox, const Tree& tree) {
    fs::permissions(sandbox.etc(), fs::perms(0755));
    for (const auto& [inside, what] : tree) {  // a folder sorts before what it holds
        const fs::path path = host_path(sandbox, inside);
        if (what.rfind("= ", 0) == 0) {
            write_file(path, what.substr(2));
        } else if (what.rfind("-> ", 0) == 0) {
            fs::create_symlink(what.substr(3), path);
        } else if (what == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else if (what.rfind("folder ", 0) == 0) {
            fs::create_directory(path);
            ASSERT_EQ(::chmod(path.c_str(), std::stoul(what.substr(7), nullptr, 8)), 0);
        } else {
            FAIL() << "no such entry kind: " << what;
        }
    }
}

void add_listing(const fs::path& folder, const std::string& inside, Tree& tree) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = inside + "/" + entry.path().filename().string();
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        if (S_ISLNK(info.st_mode)) {
            tree[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (S_ISFIFO(info.st_mode)) {
            tree[name] = "fifo";
        } else if (S_ISDIR(info.st_mode)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
            tree[name] = std::string("folder ") + mode;
            add_listing(entry.path(), name, tree);
        } else {
            tree[name] = "= " + read_file(entry.path());
        }
    }
}

Tree listing(const Sandbox& sandbox) {
    Tree tree;
    add_listing(sandbox.etc(), "/etc", tree);
    add_listing(sandbox.tmp(), "/tmp", tree);
    return tree;
}

std::string describe(const Tree& tree) {
    std::string text;
    for (const auto& [path, what] : tree) text += path + " " + what + "\n";
    return text;
}

// Each shape, after a script that succeeds and after one that fails.
void run_shapes(const std::vector<Shape>& shapes) {
    static TempDir packages;
    static const fs::path succeeding = [] {
        PackageInputs inputs;
        inputs.script = "exit 0\n";
        return build_package(packages.path(), inputs, "succeeding");
    }();
    static const fs::path failing = [] {
        PackageInputs inputs;
        inputs.script = "exit 3\n";
        return build_package(packages.path(), inputs, "failing");
    }();
    for (const Shape& shape : shapes) {
        if (!shape.foreign_folder.empty() && ::geteuid() != 0) {
            std::cout << "[   NOTE   ] " << shape.name << ": not checked, giving a folder away needs root\n";
            continue;
        }
        for (const bool success : {true, false}) {
            SCOPED_TRACE(shape.name + (success ? ", script succeeds" : ", script fails"));
            Sandbox sandbox;
            make(sandbox, shape.before);
            if (!shape.foreign_folder.empty()) {
                ASSERT_EQ(::chown(host_path(sandbox, shape.foreign_folder).c_str(), 65534, 65534), 0);
            }
            const fs::path package = sandbox.work() / "package";
            fs::copy_file(success ? succeeding : failing, package);
            RunResult result = sandbox.run({Sandbox::inside(package).string()});
            ASSERT_TRUE(result.exited && result.exit_code == (success ? 0 : 3)) << result.describe();
            EXPECT_EQ(result.err, success ? "" : "Error, upgrade script has terminated with 3!\n");
            const Tree& expected = success ? shape.after_success : shape.after_failure;
            EXPECT_EQ(describe(listing(sandbox)), describe(expected == kAsBefore ? shape.before : expected));
        }
    }
}

const std::string kBlock = "= " + std::string(kSampleBuildInfo);
const std::string kRecordPath(kRecord);

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override { QUIBOR_REQUIRE_SANDBOX(); }
};

// Shapes whose outcome doesn't depend on whether links may be followed:
// nothing but a regular file is touched, and a link through /tmp (writable
// by all) is never followed.
TEST_F(RecordTest, OnlyARegularFileIsReplacedOrRemovedAndNoLinkThroughTmpIsFollowed) {
    run_shapes({
        {"a file", {{kRecordPath, "= old\n"}}, {{kRecordPath, kBlock}}, {}},
        {"no record", {}, {{kRecordPath, kBlock}}, {}},
        {"a FIFO", {{kRecordPath, "fifo"}}, kAsBefore, kAsBefore},
        {"a link to a FIFO, as to /dev/null",
         {{kRecordPath, "-> /etc/sink"}, {"/etc/sink", "fifo"}},
         kAsBefore,
         kAsBefore},
        {"a link to a file in /tmp",
         {{kRecordPath, "-> /tmp/record"}, {"/tmp/record", "= planted\n"}},
         kAsBefore,
         kAsBefore},
        {"a link to no file in /tmp", {{kRecordPath, "-> /tmp/record"}}, kAsBefore, kAsBefore},
        {"a link through a link in /tmp to a file in a private folder",
         {{kRecordPath, "-> /tmp/hop"},
          {"/tmp/hop", "-> /etc/records/record"},
          {"/etc/records", "folder 0755"},
          {"/etc/records/record", "= old\n"}},
         kAsBefore,
         kAsBefore},
    });
}

// A link is followed when every folder on its way is root's or the caller's
// and writable by nobody else. In an unprivileged sandbox / belongs to an
// owner outside its user namespace, whom nobody inside can act as: it counts
// as root's. As root the sandbox has no user namespace, and user 65534 is
// another user.
TEST_F(RecordTest, ALinkIsFollowedOnlyAlongFoldersThatNobodyElseCanChange) {
    const Tree linked = {{kRecordPath, "-> /etc/records/record"}, {"/etc/records", "folder 0755"}};
    Tree linked_old = linked, linked_new = linked;
    linked_old["/etc/records/record"] = "= old\n";
    linked_new["/etc/records/record"] = kBlock;
    const Tree chain = {{kRecordPath, "-> records/middle"},
                        {"/etc/records", "folder 0755"},
                        {"/etc/records/middle", "-> ../records/./record"}};
    Tree chain_new = chain;
    chain_new["/etc/records/record"] = kBlock;
    run_shapes({
        {"a link to a file in a private folder", linked_old, linked_new, linked},
        {"a relative chain of links to no file yet", chain, chain_new, chain},
        {"a link into a group-writable folder",
         {{kRecordPath, "-> /etc/shared/record"}, {"/etc/shared", "folder 0775"}, {"/etc/shared/record", "= old\n"}},
         kAsBefore,
         kAsBefore},
        {"a link into a sticky folder that all may write",
         {{kRecordPath, "-> /etc/open/record"}, {"/etc/open", "folder 1777"}, {"/etc/open/record", "= old\n"}},
         kAsBefore,
         kAsBefore},
        {"a link into another user's folder",
         {{kRecordPath, "-> /etc/theirs/record"}, {"/etc/theirs", "folder 0755"}, {"/etc/theirs/record", "= old\n"}},
         kAsBefore,
         kAsBefore,
         "/etc/theirs"},
    });
}

}  // namespace
}  // namespace quibor::testing
