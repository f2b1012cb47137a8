// quibor-pack: builds a package executable from an application tree (or a
// ready tar archive), an upgrade script and a build-information text.
//
// Exit status: 0 success, 1 bad input, a failed step or too little memory,
// 2 usage error, 128 + N when signal N ended the build (see cleanup.h).
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "builder/build.h"
#include "builder/cleanup/cleanup.h"
#include "builder/options/options.h"
#include "format/shown_text.h"

#ifndef QUIBOR_VERSION
#define QUIBOR_VERSION "unknown"
#endif

namespace {

constexpr std::string_view program = "quibor-pack";

// Outside text in messages is escaped where it is put in; control bytes that
// got through anyway are escaped here, so no message drives the terminal.
void print_error(std::string_view line) {
    std::string shown = quibor::pack::without_controls(line);
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), shown.c_str());
}

// A percentage on the terminal, rewritten in place when it changes.
struct ProgressLine {
    int shown = -1;
    unsigned segments = 1;
    unsigned threads = 1;
    void operator()(std::uint64_t done, std::uint64_t total) {
        int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        if (percent == shown) return;
        shown = percent;
        std::fprintf(stderr, "\r%.*s: compressing the payload (%u %s on %u %s): %3d%%",
                     static_cast<int>(program.size()), program.data(), segments,
                     segments == 1 ? "segment" : "segments", threads, threads == 1 ? "thread" : "threads", percent);
        if (percent == 100) std::fputc('\n', stderr);
        std::fflush(stderr);
    }
};

// The program from its command line to its exit status.
int run(int argc, char** argv) {
    using namespace quibor::pack;
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command = parse_command_line(args);
    if (!command) {
        std::fprintf(stderr, "%.*s: %s (see %.*s --help)\n", static_cast<int>(program.size()), program.data(),
                     without_controls(command.error().message).c_str(), static_cast<int>(program.size()),
                     program.data());
        return command.error().status;
    }
    if (command->action == Action::help) {
        const std::string usage = usage_text();
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : failure_status;
    }
    if (command->action == Action::version) {
        std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), QUIBOR_VERSION);
        return std::fflush(stdout) == 0 ? 0 : failure_status;
    }

    const Options& options = command->options;
    BuildHooks hooks;
    hooks.warn = print_error;
    if (!options.quiet && ::isatty(2)) {
        auto line = std::make_shared<ProgressLine>();
        hooks.progress = [line](std::uint64_t done, std::uint64_t total) { (*line)(done, total); };
        hooks.compression_started = [line](const CompressionPlan& plan) {
            line->segments = plan.segments;
            line->threads = plan.threads;
        };
    }
    auto summary = build_package(options, hooks);
    if (!summary) {
        print_error(summary.error().message);
        return summary.error().status;
    }
    if (options.json || !options.quiet) {
        std::string text = options.json ? format_summary_json(*summary, QUIBOR_VERSION) : format_summary(*summary);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : failure_status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quibor::pack;
    handle_end_signals();
    // Unwinding removes the temporary folder; an allocation that fails
    // where nothing can unwind ends in the handler of cleanup.h instead.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        print_error(package_written() ? "out of memory after the package was written"
                                      : "out of memory; no package was written");
        return failure_status;
    }
}
