// The environment and the command line: setting variables (and the fatal
// failure when that fails), reading them, the executable's own path and the
// argument snapshot.
#include "host/environment.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/fatal.h"
#include "support/process.h"
#include "host/forked.h"

namespace quibor::host {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using forked::report;

// Started with this variable set, the test program only prints what
// executable_path() returns and ends before any test runs. Its value, if not
// empty, is a path that is removed first.
constexpr const char* kReportExecutablePath = "QUIBOR_UNIT_REPORT_EXECUTABLE_PATH";

std::string describe(const IoResult<std::string>& path) {
    return path ? "path " + *path : "error " + structured_text(path.error());
}

[[maybe_unused]] const bool kReportingOnly = [] {
    const char* remove_first = std::getenv(kReportExecutablePath);
    if (remove_first == nullptr) return false;
    if (remove_first[0] != '\0') ::unlink(remove_first);
    const std::string text = describe(executable_path());
    (void)!::write(1, text.data(), text.size());
    std::_Exit(0);
}();

// ---- set variable -------------------------------------------------------------

TEST(SetVariable, ReplacesTheValueForThisProcessAndItsChildren) {
    const auto outcome = forked::run([] {
        ::setenv("QUIBOR_UNIT_SET", "old", 1);
        set_variable("QUIBOR_UNIT_SET", "new value\n\xFF");
        set_variable("QUIBOR_UNIT_EMPTY", "");
        const char* empty = std::getenv("QUIBOR_UNIT_EMPTY");
        report(std::getenv("QUIBOR_UNIT_SET") + "|"s + (empty ? "set, empty=" + std::string(empty) : "unset"));
        return 0;
    });
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "new value\n\xFF|set, empty=");
}

// An environment inherited with the name twice (an exec can pass any array):
// setenv alone would replace only the first entry, and a child would see the
// other. Afterwards exactly one entry remains, with the new value.
TEST(SetVariable, ReplacesEveryInheritedEntryOfTheName) {
    const auto outcome = forked::run([] {
        static char first[] = "QUIBOR_UNIT_TWICE=chosen by the caller";
        static char other[] = "QUIBOR_UNIT_OTHER=kept";
        static char second[] = "QUIBOR_UNIT_TWICE=also chosen by the caller";
        static char* entries[] = {first, other, second, nullptr};
        environ = entries;
        set_variable("QUIBOR_UNIT_TWICE", "the package's own");
        std::string seen;
        for (char** entry = environ; *entry != nullptr; ++entry) seen += std::string(*entry) + "\n";
        report(seen);
        return 0;
    });
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "QUIBOR_UNIT_OTHER=kept\nQUIBOR_UNIT_TWICE=the package's own\n");
}

TEST(SetVariable, FailureIsFatalWithQuotedNameAndValueAndThePlainError) {
    const struct {
        std::string name;
        std::string value;
        std::string description;
    } cases[] = {
        {"A=B", "x\n\xFF", R"(failed to set environment variable `"A=B"` to `"x\n\xFF"`: Invalid argument (os error 22))"},
        {"", "v", R"(failed to set environment variable `""` to `"v"`: Invalid argument (os error 22))"},
        {"QUIBOR_UNIT_SET", "a\0b"s,
         R"(failed to set environment variable `"QUIBOR_UNIT_SET"` to `"a\0b"`: file name contained an unexpected NUL byte)"},
        {"QUIBOR_UNIT\0SET"s, "v",
         R"(failed to set environment variable `"QUIBOR_UNIT\0SET"` to `"v"`: file name contained an unexpected NUL byte)"},
    };
    for (const auto& item : cases) {
        const auto outcome = forked::run([&] {
            ::setenv("QUIBOR_UNIT_SET", "old", 1);
            const int status = forked::start_up_with([&] {
                set_variable(item.name, item.value);
                report("went on\n");
            });
            // The variable keeps its value.
            report(std::getenv("QUIBOR_UNIT_SET") + "\n"s);
            return status;
        });
        SCOPED_TRACE(item.description);
        EXPECT_TRUE(outcome.exited_with(101)) << outcome.describe();
        EXPECT_EQ(outcome.report, "old\n");
        // Header at the operation's own position, then the description.
        const std::string& err = outcome.err;
        ASSERT_TRUE(err.starts_with("\nthread 'main' failed at ")) << err;
        const std::size_t header_end = err.find('\n', 1);
        EXPECT_NE(err.substr(0, header_end).find("host/environment.cpp:"), std::string::npos) << err;
        EXPECT_EQ(err.substr(header_end + 1, item.description.size() + 1), item.description + "\n") << err;
    }
}

// ---- read variable ------------------------------------------------------------

// Sets a variable of the test runner for one test and restores it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ReadVariable, TellsAbsentNotTextAndText) {
    using State = VariableValue::State;
    const ScopedVariable empty("QUIBOR_UNIT_EMPTY", "");
    const ScopedVariable ill_formed("QUIBOR_UNIT_ILL_FORMED", "\xC3\x28");
    const ScopedVariable text("QUIBOR_UNIT_TEXT", "STDOUT \xC3\xA4");
    const ScopedVariable path("PATH", "/usr/bin:/bin");
    ::unsetenv("QUIBOR_UNIT_ABSENT");
    const struct {
        std::string name;
        State state;
        std::string bytes;
    } cases[] = {
        {"QUIBOR_UNIT_EMPTY", State::text, ""},
        {"QUIBOR_UNIT_ILL_FORMED", State::not_text, "\xC3\x28"},
        {"QUIBOR_UNIT_TEXT", State::text, "STDOUT \xC3\xA4"},
        {"QUIBOR_UNIT_ABSENT", State::absent, ""},
        // Cut at the NUL this would name PATH, which exists.
        {"PATH\0X"s, State::absent, ""},
    };
    for (const auto& item : cases) {
        const VariableValue value = read_variable(item.name);
        SCOPED_TRACE(item.name);
        EXPECT_EQ(value.state, item.state);
        if (item.state != State::absent) {
            EXPECT_EQ(value.bytes, item.bytes);
        }
    }
}

// ---- executable path ----------------------------------------------------------

// A path of exactly `length` bytes under `base`, made of folders that exist.
std::optional<fs::path> deep_path(const fs::path& base, std::size_t length) {
    std::string path = base.string();
    if (path.size() + 2 > length) return std::nullopt;
    while (length - path.size() > 201) {
        const std::size_t component = std::min<std::size_t>(200, length - path.size() - 3);
        path += "/" + std::string(component, 'd');
        fs::create_directory(path);
    }
    path += "/" + std::string(length - path.size() - 1, 'x');
    return path;
}

// The test program, linked (or copied) to `path` and started there.
std::string own_path_reported_from(const fs::path& path, bool remove_first) {
    std::error_code error;
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), path, error);
    if (error) fs::copy_file("/proc/self/exe", path);
    testing::RunOptions options;
    options.env = testing::base_environment();
    options.env[kReportExecutablePath] = remove_first ? path.string() : "";
    const auto result = testing::run_process({path.string()}, options);
    return result.out;
}

TEST(ExecutablePath, IsTheWholePathOfTheRunningProgram) {
    const testing::TempDir dir;
    // Beyond 256 bytes the link is read again into a larger buffer; from deep
    // build folders both paths are longer than asked for.
    const std::size_t floor = dir.path().string().size() + 30;
    for (const std::size_t length : {std::max<std::size_t>(100, floor), std::max<std::size_t>(300, floor + 300)}) {
        const fs::path base = dir.path() / std::to_string(length);
        fs::create_directory(base);
        const auto path = deep_path(base, length);
        ASSERT_TRUE(path) << "temporary folder path too long: " << base;
        ASSERT_EQ(path->string().size(), length);
        EXPECT_EQ(own_path_reported_from(*path, false), "path " + path->string());
    }
}

TEST(ExecutablePath, OfARemovedProgramIsTheTextTheSystemGives) {
    const testing::TempDir dir;
    const auto path = *deep_path(dir.path(), dir.path().string().size() + 20);
    EXPECT_EQ(own_path_reported_from(path, true), "path " + path.string() + " (deleted)");
    EXPECT_FALSE(fs::exists(path));
}

// In a forked child with its own user and mount namespace, a tmpfs is
// mounted over /proc and `prepare` fills it; the child reports what
// executable_path() gives, or "unavailable: ..." when the namespace can't be had.
std::string executable_path_with_fake_proc(const std::function<void()>& prepare) {
    const auto outcome = forked::run([&] {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            report("unavailable: unshare: "s + std::strerror(errno));
            return 0;
        }
        const auto write_text = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0) ::close(fd);
            return done;
        };
        (void)write_text("/proc/self/setgroups", "deny");
        (void)write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        (void)write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, "size=64k") != 0) {
            report("unavailable: mount: "s + std::strerror(errno));
            return 0;
        }
        prepare();
        report(describe(executable_path()));
        return 0;
    });
    return outcome.report;
}

TEST(ExecutablePath, WithoutTheProcLinkOrWithAnotherLinkText) {
    const std::string long_text(300, 'L');
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
    } cases[] = {
        {"/proc not mounted", [] {},
         R"(error Error { kind: Uncategorized, message: "no /proc/self/exe available. Is /proc mounted?" })"},
        {"/proc/self a file", [] { ::close(::open("/proc/self", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); },
         R"(error Os { code: 20, kind: NotADirectory, message: "Not a directory" })"},
        {"/proc/self/exe not a link",
         [] {
             ::mkdir("/proc/self", 0755);
             ::close(::open("/proc/self/exe", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
         },
         R"(error Os { code: 22, kind: InvalidInput, message: "Invalid argument" })"},
    };
    for (const auto& item : cases) {
        const std::string result = executable_path_with_fake_proc(item.prepare);
        if (result.starts_with("unavailable")) GTEST_SKIP() << "no private user and mount namespace: " << result;
        EXPECT_EQ(result, item.expected) << item.name;
    }
}

// The link text is returned as it is, whatever its length relative to the
// growing buffer (256 bytes, doubled), and whatever bytes it holds.
TEST(ExecutablePath, LinkTextOfEveryLengthIsReturnedWhole) {
    for (const std::size_t length : {1, 255, 256, 257, 511, 512, 513, 4095}) {
        std::string text(length, 'p');
        text[0] = '/';
        if (length > 3) text.replace(1, 2, "\xFF\n");
        const std::string result = executable_path_with_fake_proc([&] {
            ::mkdir("/proc/self", 0755);
            ::symlink(text.c_str(), "/proc/self/exe");
        });
        if (result.starts_with("unavailable")) GTEST_SKIP() << "no private user and mount namespace: " << result;
        EXPECT_TRUE(result == "path " + text) << "length " << length << ": got " << result.size() - 5;
    }
}

// ---- argument snapshot --------------------------------------------------------

// Starts up with `arguments` (a null pointer is a null entry, counted) and
// reports the arguments taken from a snapshot, `take` of them or all.
forked::Outcome take_arguments(std::vector<const char*> arguments, int take) {
    return forked::run([=]() mutable {
        forked::entry_body = [&] {
            ArgumentSnapshot snapshot = argument_vector();
            std::string argument;
            for (int taken = 0; taken != take && snapshot.next(argument); ++taken) report(argument + "|");
            report("end");
        };
        const int count = static_cast<int>(arguments.size());
        arguments.push_back(nullptr);
        return start_up(count, const_cast<char**>(arguments.data()), forked::entry_trampoline);
    });
}

TEST(ArgumentSnapshot, TakesArgumentsInOrderUpToTheEnd) {
    const auto outcome = take_arguments({"package", "-n", "third"}, -1);
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "package|-n|third|end");
}

TEST(ArgumentSnapshot, StopsAtANullEntry) {
    const auto outcome = take_arguments({"package", nullptr, "hidden"}, -1);
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "package|end");
}

TEST(ArgumentSnapshot, OnlyTheArgumentsTakenMustBeText) {
    const auto only_first = take_arguments({"package", "\xFF"}, 1);
    EXPECT_TRUE(only_first.exited_with(0)) << only_first.describe();
    EXPECT_EQ(only_first.report, "package|end");

    const auto second = take_arguments({"package", "\xFF"}, 2);
    EXPECT_TRUE(second.exited_with(101)) << second.describe();
    EXPECT_EQ(second.report, "package|");
    const std::string description = std::string(kRequiredOperationFailed) + R"(: "\xFF")" + "\n";
    EXPECT_TRUE(second.err.starts_with("\nthread 'main' failed at ")) << second.err;
    EXPECT_NE(second.err.find("host/environment.cpp:"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find(":\n" + description), std::string::npos) << second.err;
}

TEST(ArgumentSnapshot, EachSnapshotIsAnIndependentCopy) {
    const auto outcome = forked::run([] {
        return forked::start_up_with(
            [] {
                ArgumentSnapshot first = argument_vector();
                std::string argument;
                first.next(argument);
                const_cast<char*>(recorded_arguments()[1])[0] = 'X';  // after the first copy
                ArgumentSnapshot second = argument_vector();
                for (ArgumentSnapshot* snapshot : {&first, &second}) {
                    while (snapshot->next(argument)) report(argument + "|");
                    report("end\n");
                }
            },
            {"package", "-i"});
    });
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "-i|end\npackage|Xi|end\n");
}

}  // namespace
}  // namespace quibor::host
