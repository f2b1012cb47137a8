// quibor-inspect: reads a package of any target as a file, never running it,
// and tells what it holds, which build it carries, what its checks found and
// what they rest on: without a valid signature, on the package's own item table.
//
// Exit status: 0 every check passed (with --key: the signature is valid by a
// given key), or the item asked for was written; 1 a check failed (damaged,
// not a quibor package, a signature no given key validates; the problems on
// standard error), or the file could not be read or checked to the end (it
// changed while it was read, memory ran out); 2 usage error.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "examine/options.h"
#include "examine/package_file.h"
#include "examine/package_items.h"
#include "examine/report.h"
#include "examine/signature.h"
#include "format/failure.h"
#include "format/scramble.h"
#include "format/shown_text.h"

#ifndef QUIBOR_VERSION
#define QUIBOR_VERSION "unknown"
#endif

namespace {

using quibor::pack::failure_status;
using quibor::pack::usage_status;
namespace index = quibor::format::items;

constexpr std::string_view program = "quibor-inspect";

enum class Mode { report, json, list, list_json, script, payload };

// Names in messages are escaped where they are put in; a control byte that
// got through anyway is escaped here, so no message drives the terminal.
void print_error(std::string_view line) {
    const std::string shown = quibor::pack::without_controls(line);
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), shown.c_str());
}

int usage_error(const std::string& message) {
    print_error(message + " (see " + std::string(program) + " --help)");
    return usage_status;
}

[[nodiscard]] std::expected<void, quibor::pack::Failure> put_stdout(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        return std::unexpected(quibor::pack::os_failure("writing standard output", errno));
    return {};
}

// What is left in the buffer, and whether every write went out.
[[nodiscard]] std::expected<void, quibor::pack::Failure> flush_stdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return std::unexpected(quibor::pack::os_failure("writing standard output", errno));
    return {};
}

int write_stdout(std::string_view bytes) {
    auto written = put_stdout(bytes);
    if (written) written = flush_stdout();
    if (!written) {
        print_error(written.error().message);
        return failure_status;
    }
    return 0;
}

// An item in pieces to standard output, each piece through `transform`.
template <typename Transform>
int copy_to_stdout(const quibor::inspect::PackageFile& file, quibor::inspect::Region item, Transform transform) {
    auto copied = file.read_pieces(item, [&](std::string_view piece) { return put_stdout(transform(piece)); });
    if (copied) copied = flush_stdout();
    if (!copied) {
        print_error(copied.error().message);
        return failure_status;
    }
    return 0;
}

int report_problems(const std::string& path, const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) print_error(path + ": " + problem);
    return problems.empty() ? 0 : failure_status;
}

int run(int argc, char** argv) {
    using namespace quibor;
    // Names are shown as tar -tv shows them in the same locale: its character set only.
    (void)std::setlocale(LC_CTYPE, "");
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command = inspect::parse_command_line(args);
    if (!command) return usage_error(command.error().message);
    if (command->action == inspect::Action::help) return write_stdout(inspect::usage_text());
    if (command->action == inspect::Action::version)
        return write_stdout(std::string(program) + " " + QUIBOR_VERSION + "\n");
    const inspect::Options& options = command->options;
    const Mode mode = options.script    ? Mode::script
                      : options.payload ? Mode::payload
                      : options.list    ? (options.json ? Mode::list_json : Mode::list)
                      : options.json    ? Mode::json
                                        : Mode::report;
    const bool check_archive = !options.no_tar;

    std::vector<inspect::TrustedKey> keys;
    for (const std::string& key_file : options.keys) {
        auto key = inspect::load_key(key_file);
        if (!key) {
            print_error(key.error());
            return usage_status;
        }
        keys.push_back(*key);
    }

    const std::string& file_name = options.package;
    const std::string path = pack::shown_text(file_name);  // as messages show it
    auto opened = inspect::PackageFile::open(file_name);
    if (!opened) {
        print_error(opened.error().message);
        return failure_status;
    }
    // The signature first: when it is valid, everything else is read from
    // the bytes it was checked over, so that the report is about them.
    const bool reporting = mode == Mode::report || mode == Mode::json;
    inspect::SignatureCheck signature;
    if (reporting || !keys.empty()) {
        auto checked = inspect::check_signature(*opened, keys);
        if (!checked) {
            print_error(checked.error().message);
            return failure_status;
        }
        signature = std::move(*checked);
    }
    std::optional<inspect::PackageFile> checked_bytes;
    if (signature.state == inspect::SignatureState::valid)
        checked_bytes.emplace(inspect::PackageFile::in_memory(signature.bytes, file_name));
    const inspect::PackageFile& file = checked_bytes ? *checked_bytes : *opened;
    std::optional<std::string> signature_problem;
    if (inspect::is_problem(signature, !keys.empty())) signature_problem = "signature: " + inspect::describe(signature);
    if (signature_problem && !reporting) {
        print_error(path + ": " + *signature_problem + "; nothing was written");
        return failure_status;
    }

    auto package = inspect::locate_items(file);
    if (!package) {
        if (signature_problem && !package.error().read_failed) print_error(path + ": " + *signature_problem);
        print_error(package.error().read_failed ? package.error().message
                                                : path + ": not a quibor package (" + package.error().message + ")");
        return failure_status;
    }

    switch (mode) {
        case Mode::script:
            // Each piece starts at a multiple of 8, at the key's first byte.
            return copy_to_stdout(file, (*package)[index::script_item], [&](std::string_view piece) {
                return pack::xor_with_key(piece, package->script_key);
            });
        case Mode::payload:
            return copy_to_stdout(file, (*package)[index::payload_item], [](std::string_view piece) { return piece; });
        case Mode::list:
        case Mode::list_json: {
            // Each line goes out as its member passes: the archive is never held.
            std::optional<pack::Failure> write_failure;
            const bool json = mode == Mode::list_json;
            auto checked = inspect::check_payload(file, (*package)[index::payload_item], true,
                                                  [&write_failure, json](const pack::tar::Member& m) {
                                                      if (write_failure) return;
                                                      auto put = put_stdout(json ? inspect::listing_json(m)
                                                                                 : inspect::listing_line(m));
                                                      if (!put) write_failure = put.error();
                                                  });
            int written = 0;
            if (auto flushed = write_failure ? std::unexpected(*write_failure) : flush_stdout(); !flushed) {
                print_error(flushed.error().message);
                written = failure_status;
            }
            if (!checked) {
                print_error(checked.error().message);
                return failure_status;
            }
            int problems = report_problems(path, checked->problems);
            return written != 0 ? written : problems;
        }
        case Mode::report:
        case Mode::json: {
            auto report = inspect::inspect_package(file, *package, check_archive, mode == Mode::json);
            if (report) report->tool_version = QUIBOR_VERSION;
            if (!report) {
                print_error(report.error().message);
                return failure_status;
            }
            report->signature = {signature.state, signature.key_id, signature.damage, {}};
            if (signature_problem) report->problems.insert(report->problems.begin(), *signature_problem);
            int written = write_stdout(mode == Mode::json ? inspect::report_json(*report)
                                                          : inspect::report_text(*report, path));
            int checked = report_problems(path, report->problems);
            return written != 0 ? written : checked;
        }
    }
    return failure_status;
}

}  // namespace

int main(int argc, char** argv) {
    // Memory runs short on a huge or hostile file, or under a limit: a
    // message and status 1 rather than an abort. The buffers held when it
    // happened are free again by the time it is written.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("quibor-inspect: out of memory\n", stderr);
        return failure_status;
    }
}
