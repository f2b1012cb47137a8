// Fatal failures, the message printer and allocation failures, each in a
// forked child: the diagnostic's layout and the one-time hint, status 101
// through the start-up, the abort of a failure inside a report, and what a
// closed or broken standard error does to a message.
#include "host/fatal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "host/messages.h"
#include "host/forked.h"

namespace quibor::host {
namespace {

using forked::report;

// The start of each diagnostic raised here with Location{"src/main", 99, 48}: a line feed, then
// file, line and column joined by colons. The tests compare it byte for byte, so a change to the
// header's layout must be made here too.
constexpr std::string_view kHeader = "\nthread 'main' failed at src/main:99:48:\n";

// Raises one fatal failure in a forked child and returns what the parent saw of it.
// QUIBOR_BACKTRACE is set or removed before the start-up, so a value in the test runner's own
// environment can't change the output.
forked::Outcome fail_in_child(std::string_view description, const char* backtrace_setting = nullptr) {
    return forked::run([=] {
        if (backtrace_setting != nullptr) {
            ::setenv("QUIBOR_BACKTRACE", backtrace_setting, 1);
        } else {
            ::unsetenv("QUIBOR_BACKTRACE");
        }
        return forked::start_up_with([=] {
            // This call must not return. The report after it is how a return would show, which is
            // why callers expect an empty outcome.report.
            fatal_failure(Location{"src/main", 99, 48}, description);
            report("went on after the failure\n");
        });
    });
}

// The line after the description, on the first failure of a process.
std::string hint_line() {
    // The hint is taken from a real failure, so the tests don't depend on its wording. An empty
    // result means that the output did not begin as expected or that nothing followed the
    // description, and callers check for that before they use it.
    const auto outcome = fail_in_child("first");
    const std::string prefix = std::string(kHeader) + "first\n";
    if (!outcome.err.starts_with(prefix)) return {};
    return outcome.err.substr(prefix.size());
}

TEST(FatalFailure, WritesLineFeedHeaderDescriptionAndHintThenEndsWith101) {
    const auto outcome = fail_in_child("the script could not be stored");
    EXPECT_TRUE(outcome.exited_with(101)) << outcome.describe();
    EXPECT_EQ(outcome.report, "");
    const std::string prefix = std::string(kHeader) + "the script could not be stored\n";
    ASSERT_TRUE(outcome.err.starts_with(prefix)) << outcome.err;
    const std::string hint = outcome.err.substr(prefix.size());
    // One line telling how to get a stack trace.
    EXPECT_NE(hint.find("QUIBOR_BACKTRACE"), std::string::npos) << hint;
    // The first line feed is also the last byte, so the hint is one whole line. For an empty hint
    // both sides would be npos, as 0 - 1 wraps around; the check above is the one that rejects
    // that.
    EXPECT_EQ(hint.find('\n'), hint.size() - 1) << hint;
}

TEST(FatalFailure, HintOnlyOnTheFirstFailureOfTheProcess) {
    const std::string hint = hint_line();
    ASSERT_FALSE(hint.empty());
    const auto outcome = forked::run([] {
        ::unsetenv("QUIBOR_BACKTRACE");
        // Both failures happen in the same child, because what the process remembers about the
        // hint would not pass from one forked child to another. start_up_with returns the status
        // instead of ending the process, so the loop reaches the second failure.
        for (const char* description : {"one", "two"}) {
            const int status = forked::start_up_with([=] { fatal_failure(Location{"src/main", 99, 48}, description); });
            report(std::to_string(status) + "\n");
        }
        return 0;
    });
    EXPECT_EQ(outcome.report, "101\n101\n");
    EXPECT_EQ(outcome.err, std::string(kHeader) + "one\n" + hint + std::string(kHeader) + "two\n");
}

TEST(FatalFailure, RequestedBacktraceReplacesTheHint) {
    const std::string hint = hint_line();
    ASSERT_FALSE(hint.empty());
    const auto outcome = fail_in_child("with a trace", "1");
    EXPECT_TRUE(outcome.exited_with(101)) << outcome.describe();
    EXPECT_TRUE(outcome.err.starts_with(std::string(kHeader) + "with a trace\n")) << outcome.err;
    EXPECT_EQ(outcome.err.find(hint), std::string::npos) << outcome.err;
}

TEST(FatalFailure, IoFailureDescriptionIsTheSentenceAndTheStructuredText) {
    const struct {
        IoError error;
        std::string_view structured;
    } cases[] = {
        {IoError::os(ENOENT), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {kNulInPath, R"(Error { kind: InvalidInput, message: "file name contained an unexpected NUL byte" })"},
    };
    // An operating system error is shown with its code as Os { ... }, while kNulInPath has no code
    // and is shown as Error { ... }.
    for (const auto& item : cases) {
        const auto outcome = forked::run([&] {
            return forked::start_up_with([&] { fatal_io_failure(Location{"src/main", 99, 48}, item.error); });
        });
        EXPECT_TRUE(outcome.exited_with(101)) << outcome.describe();
        EXPECT_TRUE(outcome.err.starts_with(std::string(kHeader) + std::string(kRequiredOperationFailed) + ": " +
                                            std::string(item.structured) + "\n"))
            << outcome.err;
    }
    // The checks above build their expectation from this constant and would follow any change to
    // it, so the wording itself is fixed here.
    EXPECT_EQ(kRequiredOperationFailed, "an operation that was required to succeed returned an error");
}

TEST(FatalFailure, StandardErrorClosedStillEndsWith101) {
    const auto outcome = forked::run([] {
        return forked::start_up_with([] {
            ::close(2);
            fatal_failure(Location{"src/main", 99, 48}, "unseen");
        });
    });
    EXPECT_TRUE(outcome.exited_with(101)) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
}

// A fatal failure raised while the diagnostic of another one is being written
// (here from a signal handler, while the diagnostic's write waits on a full
// pipe) ends the process at once with a short message naming both.
int g_real_stderr = -1;

// Descriptor 2 is still the full pipe when the signal arrives. Without putting the real standard
// error back first, the second message would wait on that pipe too.
void fail_while_reporting(int) {
    ::dup2(g_real_stderr, 2);
    fatal_failure(Location{"inner.cpp", 7, 3}, "second failure");
}

TEST(FatalFailure, FailureWhileReportingAborts) {
    const auto outcome = forked::run([] {
        return forked::start_up_with([] {
            // Saved before descriptor 2 is replaced, since the handler needs it to reach the pipe
            // that the parent reads.
            g_real_stderr = ::dup(2);
            int full[2];
            // The read end stays open in the child: without a reader, a write would fail at once
            // instead of waiting. If the set-up fails, the early return ends the child without
            // SIGABRT and the test fails.
            if (::pipe(full) != 0 || ::dup2(full[1], 2) != 2) return;
            ::fcntl(2, F_SETFL, O_NONBLOCK);
            static char filler[4096];
            // Fills the pipe in non-blocking mode until a write fails. Blocking mode is then
            // restored, so that the diagnostic's write waits and the alarm finds it unfinished.
            while (::write(2, filler, sizeof filler) > 0) {
            }
            ::fcntl(2, F_SETFL, 0);
            struct sigaction action {};
            action.sa_handler = fail_while_reporting;
            ::sigaction(SIGALRM, &action, nullptr);
            ::alarm(1);
            fatal_failure(Location{"outer.cpp", 5, 9}, "first failure");
        });
    });
    EXPECT_TRUE(outcome.killed_by(SIGABRT)) << outcome.describe();
    EXPECT_NE(outcome.err.find("inner.cpp:7:3"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("second failure"), std::string::npos) << outcome.err;
    // The first description was headed for the full pipe, so it must not turn up in the standard
    // error that the parent captured.
    EXPECT_EQ(outcome.err.find("first failure"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.back(), '\n');
}

// ---- the message printer ------------------------------------------------------

enum class Stderr { pipe, closed, reader_gone };

// The exit status tells which way print_message went: 5 means that it returned and the caller
// reached exit_process, 101 that it raised a fatal failure.
TEST(MessagePrinter, WritesPiecesOrIsSwallowedOrFailsByStateOfStandardError) {
    const struct {
        const char* name;
        Stderr state;
        int status;
        const char* err;
    } cases[] = {
        {"open", Stderr::pipe, 5, "Error, value 42!\n"},
        // A closed standard error swallows the message; the caller's path goes on.
        {"closed", Stderr::closed, 5, ""},
        // Any other failure is fatal, and its own diagnostic fails the same way.
        {"reader gone", Stderr::reader_gone, 101, ""},
    };
    for (const auto& item : cases) {
        const auto outcome = forked::run([&] {
            return forked::start_up_with([&] {
                if (item.state == Stderr::closed) {
                    ::close(2);
                } else if (item.state == Stderr::reader_gone) {
                    // Writing to a pipe without a reader raises SIGPIPE or, where that is ignored,
                    // fails with EPIPE. Status 101 therefore also shows that the signal does not
                    // kill the process.
                    int fds[2];
                    if (::pipe(fds) != 0 || ::dup2(fds[1], 2) != 2) return;
                    ::close(fds[0]);
                }
                // The empty piece in the middle must add nothing and must not end the message
                // early.
                print_message({"Error, ", "", "value ", "42", "!\n"});
                exit_process(5);
            });
        });
        SCOPED_TRACE(item.name);
        EXPECT_TRUE(outcome.exited_with(item.status)) << outcome.describe();
        EXPECT_EQ(outcome.err, item.err);
    }
}

// An ignored signal (SIG_IGN) would not interrupt a blocked write, so a handler is needed even
// though it does nothing.
void ignore_signal(int) {}

// Writes interrupted by a timer signal (no restart), and partial writes into a
// pipe that the parent drains, still deliver every byte once and in order.
TEST(MessagePrinter, InterruptedAndPartialWritesDeliverTheWholeMessage) {
    std::string big(3 << 20, '\0');
    // The repeating alphabet makes a lost or doubled block visible: 4096 % 26 is 14, so dropping
    // the first 4096 bytes would make the text begin with 'o' instead of 'a'.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    const auto outcome = forked::run([&] {
        return forked::start_up_with([&] {
            struct sigaction action {};
            action.sa_handler = ignore_signal;  // no SA_RESTART
            ::sigaction(SIGALRM, &action, nullptr);
            // The first pair is the repeat interval, the second the delay before the first signal,
            // each 0 s and 1000 µs. A zero delay would leave the timer off.
            const itimerval every_millisecond{{0, 1000}, {0, 1000}};
            ::setitimer(ITIMER_REAL, &every_millisecond, nullptr);
            print_message({"start:", big, ":end\n"});
        });
    });
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe().substr(0, 2000);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of three megabytes on a
    // failure.
    EXPECT_TRUE(outcome.err == "start:" + big + ":end\n") << "stderr has " << outcome.err.size() << " bytes";
}

// ---- allocation failures --------------------------------------------------------

TEST(AllocationFailure, PrintsTheRequestedSizeAndAborts) {
    // 2^62 is 4611686018427387904, the number in the expected message. It is far more than a
    // process can address, so the request fails whatever memory the machine has.
    constexpr std::size_t kHuge = std::size_t{1} << 62;
    const struct {
        const char* name;
        void* (*allocate)(std::size_t);
    } cases[] = {
        {"new", [](std::size_t size) { return ::operator new(size); }},
        {"new[]", [](std::size_t size) { return ::operator new[](size); }},
        {"nothrow new", [](std::size_t size) { return ::operator new(size, std::nothrow); }},
    };
    for (const auto& item : cases) {
        const auto outcome = forked::run([&] {
            // Called without start_up_with, so the abort must not depend on the start-up having
            // run. Should the call return, status 1 or 2 tells a null pointer from memory; the
            // nothrow form is expected to abort as well, not to return null.
            void* memory = item.allocate(kHuge);
            return memory == nullptr ? 1 : 2;
        });
        SCOPED_TRACE(item.name);
        EXPECT_TRUE(outcome.killed_by(SIGABRT)) << outcome.describe();
        EXPECT_EQ(outcome.err, "memory allocation of 4611686018427387904 bytes failed\n");
    }
}

}  // namespace
}  // namespace quibor::host
