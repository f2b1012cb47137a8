// The start-up and the exit processing, each run in a forked child: standard
// descriptors repaired on /dev/null, SIGPIPE ignored, the status of the entry,
// and the final flush of the standard-output writer.
#include "host/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "host/fatal.h"
#include "host/stdout_writer.h"
#include "host/forked.h"

namespace quibor::host {
namespace {

using forked::report;

int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        ::closedir(dir);
        --count;  // the directory's own descriptor
    }
    return count;
}

// What descriptor `fd` is: "null rdwr" for /dev/null opened read-write and
// inherited across exec, "kept" for the object it was before, else details.
std::string describe_descriptor(int fd, const struct stat& before) {
    struct stat now {}, null {};
    if (::fstat(fd, &now) != 0) return "closed";
    if (now.st_dev == before.st_dev && now.st_ino == before.st_ino) return "kept";
    if (::stat("/dev/null", &null) != 0 || !S_ISCHR(now.st_mode) || now.st_rdev != null.st_rdev) {
        return "not /dev/null";
    }
    const int flags = ::fcntl(fd, F_GETFL);
    const int fd_flags = ::fcntl(fd, F_GETFD);
    std::string text = "null";
    text += (flags & O_ACCMODE) == O_RDWR ? " rdwr" : " not rdwr";
    if (fd_flags & FD_CLOEXEC) text += " cloexec";
    return text;
}

TEST(StartUp, ReopensClosedStandardDescriptorsOnDevNull) {
    const std::set<int> cases[] = {{0, 1, 2}, {1}, {0}, {2}, {0, 2}};
    for (const std::set<int>& closed : cases) {
        std::string expected_report;
        for (int fd = 0; fd <= 2; ++fd) {
            expected_report += std::to_string(fd) + (closed.contains(fd) ? ": null rdwr\n" : ": kept\n");
        }
        const auto outcome = forked::run([&] {
            // Descriptor 0 is whatever the test runner has; make it something
            // that can't be mistaken for /dev/null.
            int spare[2];
            if (::pipe(spare) != 0 || ::dup2(spare[0], 0) != 0) return 90;
            struct stat before[3];
            for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
            const int count_before = open_descriptor_count();
            for (int fd : closed) ::close(fd);
            return forked::start_up_with([&] {
                for (int fd = 0; fd <= 2; ++fd) {
                    report(std::to_string(fd) + ": " + describe_descriptor(fd, before[fd]) + "\n");
                }
                if (open_descriptor_count() != count_before) report("descriptor count changed\n");
                (void)stdout_writer().write_all("output\n");
            });
        });
        SCOPED_TRACE("closed descriptors: " + std::to_string(closed.size()));
        EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
        EXPECT_EQ(outcome.report, expected_report);
        // Output to a reopened descriptor 1 is discarded, not an error.
        EXPECT_EQ(outcome.out, closed.contains(1) ? "" : "output\n");
    }
}

TEST(StartUp, IgnoresSigpipeSoThatWritesWithoutReaderFail) {
    const auto outcome = forked::run([] {
        ::signal(SIGPIPE, SIG_DFL);
        return forked::start_up_with([] {
            struct sigaction action {};
            ::sigaction(SIGPIPE, nullptr, &action);
            report(action.sa_handler == SIG_IGN ? "ignored\n" : "not ignored\n");
            int fds[2];
            if (::pipe(fds) != 0) return;
            ::close(fds[0]);
            const bool epipe = ::write(fds[1], "x", 1) == -1 && errno == EPIPE;
            report(epipe ? "EPIPE\n" : "no EPIPE\n");
        });
    });
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "ignored\nEPIPE\n");
}

TEST(StartUp, RecordsTheArgumentVector) {
    const auto outcome = forked::run([] {
        return forked::start_up_with(
            [] {
                for (const char* argument : recorded_arguments()) report(std::string(argument) + "\n");
            },
            {"program", "-n", ""});
    });
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "program\n-n\n\n");
}

// Reports its release: on the entry's return and on the unwinding of a fatal
// failure, but not on the exit operation, which doesn't return.
struct Holder {
    ~Holder() { report("released\n"); }
};

// How the entry ends, the process status that follows, and whether the
// entry's objects are released on the way.
struct EndCase {
    const char* name;
    void (*finish)();
    int status;
    const char* report;
};

const EndCase kEndCases[] = {
    {"entry returns", [] {}, 0, "held\nafter the end\nreleased\n"},
    {"fatal failure", [] { fatal_failure(Location{"src/main", 1, 2}, "abandoned"); }, kFatalStatus,
     "held\nreleased\n"},
    {"exit operation", [] { exit_process(7); }, 7, "held\n"},
    {"exit operation, low 8 bits", [] { exit_process(256 + 3); }, 3, "held\n"},
};

// The standard-output writer holds "held" (no line feed, so still buffered)
// when the entry ends; the exit processing writes it out exactly once, even
// when it is requested again, and a failing write changes no status.
TEST(ExitProcessing, FlushesHeldOutputOnceAndKeepsTheStatus) {
    for (const bool reader_gone : {false, true}) {
        for (const EndCase& end : kEndCases) {
            const auto outcome = forked::run([&] {
                if (reader_gone) {
                    int fds[2];
                    if (::pipe(fds) != 0 || ::dup2(fds[1], 1) != 1) return 90;
                    ::close(fds[0]);
                }
                const int status = forked::start_up_with([&] {
                    Holder holder;
                    (void)stdout_writer().write_all("held");
                    report(std::string(stdout_writer().buffered()) + "\n");
                    end.finish();
                    report("after the end\n");
                });
                run_exit_processing();
                exit_process(status);
            });
            SCOPED_TRACE(std::string(end.name) + (reader_gone ? ", stdout reader gone" : ""));
            EXPECT_EQ(outcome.report, end.report);
            EXPECT_TRUE(outcome.exited_with(end.status)) << outcome.describe();
            EXPECT_EQ(outcome.out, reader_gone ? "" : "held");
        }
    }
}

}  // namespace
}  // namespace quibor::host
