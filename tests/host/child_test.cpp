// Starting a program and waiting for it, from a forked child so that the test
// runner's own signal state, descriptors and children stay as they are.
#include "host/child.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host/environment.h"
#include "support/process.h"
#include "host/forked.h"

namespace quibor::host {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using forked::report;
using testing::TempDir;
using testing::write_file;

Command command_of(const std::vector<std::string>& words) {
    Command command(words.at(0));
    for (std::size_t i = 1; i < words.size(); ++i) command.append_argument(words[i]);
    return command;
}

// Starts and waits (inside a child); reports "status N" or the start's error.
void run_and_report(const Command& command) {
    auto child = start(command);
    if (!child) {
        report("start failed: " + structured_text(child.error()) + "\n");
        return;
    }
    const auto status = wait(*child);
    report(status ? "status " + std::to_string(*status) + "\n" : "wait failed: " + structured_text(status.error()) + "\n");
}

TEST(Child, GetsExactlyTheArgumentsAndTheEnvironmentDirectoryAndUmask) {
    const TempDir dir;
    const fs::path script = dir / "upgrade.sh";
    write_file(script, "cat /proc/$$/cmdline\nprintf '%s|%s|%s' \"$QUIBOR_UNIT_CHILD\" \"$(pwd -P)\" \"$(umask)\" >&2\n");
    std::vector<std::string> words = {"/bin/sh", script.string(), "/dev/NULL", "two words", "", "\xFF", "-n"};
    for (int i = 0; i < 40; ++i) words.push_back("arg-" + std::to_string(i));
    const auto outcome = forked::run([&] {
        set_variable("QUIBOR_UNIT_CHILD", "set before the start");
        ::umask(0027);
        if (::chdir(dir.path().c_str()) != 0) return 90;
        run_and_report(command_of(words));
        return 0;
    });
    std::string cmdline;
    for (const std::string& word : words) cmdline += word + '\0';
    EXPECT_EQ(outcome.report, "status 0\n");
    EXPECT_EQ(outcome.out, cmdline);
    EXPECT_EQ(outcome.err, "set before the start|" + fs::canonical(dir.path()).string() + "|0027");
}

// Inherited across exec, an ignored SIGCHLD (or SA_NOCLDWAIT) makes the kernel
// reap the child itself, and the wait would fail with ECHILD. The start puts
// the default action back first, for this process and so for the child.
TEST(Child, AnIgnoredSigchldIsResetSoThatTheChildCanBeWaitedFor) {
    for (const bool nocldwait : {false, true}) {
        SCOPED_TRACE(nocldwait ? "SA_NOCLDWAIT" : "SIG_IGN");
        const auto outcome = forked::run([&] {
            struct sigaction action {};
            action.sa_handler = nocldwait ? SIG_DFL : SIG_IGN;
            action.sa_flags = nocldwait ? SA_NOCLDWAIT : 0;
            sigemptyset(&action.sa_mask);
            if (::sigaction(SIGCHLD, &action, nullptr) != 0) return 90;
            run_and_report(command_of({"/bin/sh", "-c", "grep '^SigIgn' /proc/$$/status >&2; exit 7"}));
            struct sigaction now {};
            ::sigaction(SIGCHLD, nullptr, &now);
            report(now.sa_handler == SIG_DFL && (now.sa_flags & SA_NOCLDWAIT) == 0 ? "default\n" : "not default\n");
            return 0;
        });
        EXPECT_EQ(outcome.report, "status " + std::to_string(7 << 8) + "\ndefault\n") << outcome.describe();
        // SIGCHLD is signal 17: bit 16 of the child's ignored mask.
        const auto at = outcome.err.find("SigIgn:");
        ASSERT_NE(at, std::string::npos) << outcome.err;
        EXPECT_EQ(std::stoull(outcome.err.substr(at + 7), nullptr, 16) & (1ull << 16), 0u) << outcome.err;
    }
}

TEST(Child, NulInAnArgumentIsKeptApartFromTheArgumentArray) {
    Command command("/bin/sh");
    command.append_argument("a\0b"s);
    command.append_argument("c");
    EXPECT_TRUE(command.has_nul());
    EXPECT_EQ(command.arguments(), (std::vector<std::string>{"/bin/sh", "a\0b"s, "c"}));
    EXPECT_STREQ(command.argv()[1], "<string-with-nul>");
    EXPECT_STREQ(command.argv()[2], "c");
    EXPECT_EQ(command.argv()[3], nullptr);
}

// A mask field of /proc/<pid>/status ("SigIgn" and so on) from `status`.
unsigned long long mask_field(const std::string& status, const std::string& name) {
    const std::size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

bool has(unsigned long long mask, int signal) { return (mask >> (signal - 1)) & 1; }

void count_signal(int) {}

TEST(Child, SignalStateIsInheritedExceptSigpipe) {
    const struct {
        const char* name;
        void (*sigpipe)(int);
    } cases[] = {{"ignored", SIG_IGN}, {"default", SIG_DFL}, {"handled", count_signal}};
    for (const auto& item : cases) {
        const auto outcome = forked::run([&] {
            ::signal(SIGPIPE, item.sigpipe);
            ::signal(SIGHUP, SIG_IGN);
            ::signal(SIGUSR2, count_signal);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGUSR1);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
            report("pgrp " + std::to_string(::getpgrp()) + "\n");
            // cat reads its own state before it could change any of it.
            run_and_report(command_of({"/bin/cat", "/proc/self/status", "/proc/self/stat"}));
            return 0;
        });
        SCOPED_TRACE(std::string("SIGPIPE ") + item.name + " in the parent");
        const std::string pgrp = outcome.report.substr(5, outcome.report.find('\n') - 5);
        ASSERT_EQ(outcome.report, "pgrp " + pgrp + "\nstatus 0\n") << outcome.describe();
        const std::string& status = outcome.out;
        const auto ignored = mask_field(status, "SigIgn");
        const auto caught = mask_field(status, "SigCgt");
        const auto blocked_mask = mask_field(status, "SigBlk");
        EXPECT_FALSE(has(ignored, SIGPIPE) || has(caught, SIGPIPE) || has(blocked_mask, SIGPIPE)) << status;
        EXPECT_TRUE(has(ignored, SIGHUP)) << status;
        EXPECT_TRUE(has(blocked_mask, SIGUSR1)) << status;
        EXPECT_FALSE(has(ignored, SIGUSR2) || has(caught, SIGUSR2)) << status;
        // Field 5 of /proc/self/stat (after the parenthesised name) is the process group.
        std::istringstream stat(status.substr(status.rfind(')') + 2));
        std::string state, parent, group;
        stat >> state >> parent >> group;
        EXPECT_EQ(group, pgrp);
    }
}

TEST(Child, StartFailuresLeaveNoChild) {
    const TempDir dir;
    write_file(dir / "not-executable", "#!/bin/sh\n", fs::perms(0644));
    fs::create_directory(dir / "folder");
    const std::string missing = (dir / "missing").string();
    const std::string enoent = R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })";
    const std::string eacces = R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })";
    const std::string nul = R"(Error { kind: InvalidInput, message: "nul byte found in provided data" })";
    const struct {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{missing, "script.sh"}, enoent},
        // Not found in PATH either (which holds only the temporary folder).
        {{"quibor-no-such-program"}, enoent},
        {{(dir / "not-executable").string()}, eacces},
        {{(dir / "folder").string()}, eacces},
        {{"/bin/sh", "-c", "exit 0\0"s}, nul},
        {{"/bin/sh\0x"s, "-c", "exit 0"}, nul},
        // The NUL decides before the missing program is looked for.
        {{missing, "ok", "a\0"s, "ok"}, nul},
    };
    for (const auto& item : cases) {
        const auto outcome = forked::run([&] {
            ::setenv("PATH", dir.path().c_str(), 1);
            run_and_report(command_of(item.words));
            errno = 0;
            const bool no_child = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
            report(no_child ? "no child\n" : "a child is left\n");
            return 0;
        });
        SCOPED_TRACE(item.words[0]);
        EXPECT_EQ(outcome.report, "start failed: " + item.error + "\nno child\n") << outcome.describe();
    }
}

// Each script ends in its own way; the first wait gives the raw status, the
// second the same value from the handle (the child is reaped by then, so a
// second waitpid would fail).
TEST(Child, WaitReturnsTheRawStatusOnceTheChildHasEnded) {
    const struct {
        const char* script;
        bool (*expected)(int);
    } cases[] = {
        {"exit 3", [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 3; }},
        {"kill -KILL $$", [](int status) { return (status & 0x7f) == SIGKILL; }},
        // Stopped, then continued by a helper once the stop shows: the wait
        // reports neither, only the exit.
        {"(while ! grep -q '^State:.*(stopped)' /proc/$$/status; do sleep 0.01; done; kill -CONT $$) &\n"
         "kill -STOP $$\nexit 4",
         [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 4; }},
    };
    for (const auto& item : cases) {
        const auto outcome = forked::run([&] {
            auto child = start(command_of({"/bin/sh", "-c", item.script}));
            if (!child) return 90;
            const auto first = wait(*child);
            if (!first) return 91;
            report(std::to_string(*first) + "\n");
            errno = 0;
            if (!(::waitpid(child->pid, nullptr, WNOHANG) == -1 && errno == ECHILD)) report("not reaped\n");
            const auto second = wait(*child);
            report(second ? std::to_string(*second) + "\n" : "second wait failed\n");
            return 0;
        });
        SCOPED_TRACE(item.script);
        std::istringstream lines(outcome.report);
        std::string first, second, extra;
        std::getline(lines, first);
        std::getline(lines, second);
        ASSERT_TRUE(outcome.exited_with(0) && !first.empty()) << outcome.describe();
        EXPECT_TRUE(item.expected(std::stoi(first))) << "raw status " << first;
        EXPECT_EQ(second, first);
        EXPECT_FALSE(std::getline(lines, extra)) << outcome.report;
    }
}

volatile sig_atomic_t g_alarms = 0;
void note_alarm(int) { g_alarms = g_alarms + 1; }

TEST(Child, WaitResumesAfterASignalWhoseHandlerReturns) {
    const auto outcome = forked::run([] {
        struct sigaction action {};
        action.sa_handler = note_alarm;  // no SA_RESTART: waitpid is interrupted
        ::sigaction(SIGALRM, &action, nullptr);
        run_and_report(command_of({"/bin/sh", "-c", "for i in 1 2 3; do sleep 0.05; kill -ALRM $PPID; done; exit 5"}));
        report("alarms " + std::to_string(g_alarms) + "\n");
        return 0;
    });
    EXPECT_EQ(outcome.report, "status " + std::to_string(5 << 8) + "\nalarms 3\n") << outcome.describe();
}

TEST(Child, FailedWaitKeepsNoStatus) {
    Child not_ours{::getpid(), std::nullopt};
    const auto status = wait(not_ours);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), IoError::os(ECHILD));
    EXPECT_FALSE(not_ours.cached_status);
}

}  // namespace
}  // namespace quibor::host
