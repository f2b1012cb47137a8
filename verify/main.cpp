// quibor-verify: checks a package's signature on the gateway, before
// anything of it runs, and with --exec runs the very bytes it checked.
//
// Exit status: 0 signed by one of the given keys (with --exec: the
// package's own status), 1 not (unsigned, unknown key, invalid or damaged
// signature, unreadable, unsafe to run), 2 usage error.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "format/shown_text.h"
#include "verify/keys.h"
#include "verify/package_file.h"
#include "verify/run_package.h"

#ifndef QUIBOR_VERSION
#define QUIBOR_VERSION "unknown"
#endif

namespace {

using namespace quibor;

constexpr int kRefused = 1;
constexpr int kUsage = 2;

constexpr std::string_view kProgram = "quibor-verify";

constexpr std::string_view kUsageText =
    "Usage: quibor-verify --key FILE [--key FILE...] PACKAGE\n"
    "       quibor-verify --key FILE [--key FILE...] --exec PACKAGE [ARGUMENT...]\n"
    "  --key FILE  a trusted public key: PEM (openssl pkey -pubout) or the raw 32 bytes;\n"
    "              the package must be signed by one of them\n"
    "  --exec      then run the package, the very bytes that were checked, with the\n"
    "              ARGUMENTs; it must belong to the caller, in folders nobody else can change\n"
    "  -h, --help    -V, --version\n"
    "Exit status: 0 signed by one of the keys (with --exec: the package's status),\n"
    "1 not, or not run; 2 usage error.\n";

// Writes the whole text to `fd`; false if that failed.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Names in messages are escaped where they are put in; a control byte that
// got through anyway is escaped here, so no message drives the terminal.
void print_error(std::string_view message) {
    (void)write_all(2, std::string(kProgram) + ": " + pack::without_controls(message) + "\n");
}

int usage_error(std::string_view message) {
    print_error(std::string(message) + " (see " + std::string(kProgram) + " --help)");
    return kUsage;
}

int print_stdout(std::string_view text) {
    if (write_all(1, text)) return 0;
    print_error(std::string("writing standard output: ") + std::strerror(errno));
    return kRefused;
}

}  // namespace

// The environment from main's third argument rather than `environ`, which
// the executable would have to define (a copy relocation) and so export.
int main(int argc, char** argv, char** environment) {
    std::vector<std::string_view> key_files;
    bool exec = false;
    int at = 1;
    for (; at < argc; ++at) {
        const std::string_view arg = argv[at];
        if (arg == "--") {
            ++at;
            break;
        }
        if (arg == "-h" || arg == "--help") return print_stdout(kUsageText);
        if (arg == "-V" || arg == "--version") return print_stdout(std::string(kProgram) + " " + QUIBOR_VERSION + "\n");
        if (arg == "--exec") {
            exec = true;
        } else if (arg == "--key") {
            if (at + 1 >= argc) return usage_error("--key needs a FILE");
            key_files.push_back(argv[++at]);
        } else if (arg.starts_with("--key=")) {
            key_files.push_back(arg.substr(6));
        } else if (arg.starts_with("-") && arg != "-") {
            return usage_error("unknown option " + pack::shown_text(arg));
        } else {
            break;
        }
    }
    if (at >= argc) return usage_error("missing the PACKAGE to verify");
    const std::string_view path = argv[at];
    const std::span<char* const> arguments(argv + at + 1, static_cast<std::size_t>(argc - at - 1));
    if (!exec && !arguments.empty()) return usage_error("give exactly one PACKAGE (arguments go with --exec)");
    if (key_files.empty()) return usage_error("no trusted key: give at least one --key FILE");

    std::vector<verify::TrustedKey> keys;
    for (std::string_view file : key_files) {
        auto key = verify::load_key(file);
        if (!key) {
            print_error(key.error());
            return kUsage;
        }
        keys.push_back(*key);
    }

    const std::string shown = pack::shown_text(path);
    auto file = verify::PackageFile::open(path);
    if (!file) {
        print_error(file.error());
        return kRefused;
    }
    if (exec) {
        if (auto problem = verify::unsafe_to_run(path, *file)) {
            print_error("refusing " + shown + ": " + *problem);
            return kRefused;
        }
    }
    const verify::Verdict verdict = verify::check_signature(*file, keys);
    if (verdict.outcome != verify::Outcome::kValid) {
        print_error(shown + ": " + verify::describe(verdict));
        return kRefused;
    }
    // Its own standard output belongs to the package it runs (a payload dump
    // goes there): the verdict goes out only without --exec.
    if (!exec) return print_stdout(shown + ": " + verify::describe(verdict) + "\n");

    if (!verdict.head.starts_with("\x7f" "ELF")) {
        print_error("refusing " + shown + ": not an ELF executable");
        return kRefused;
    }
    if (auto problem = verify::changed_since_opened(path, *file)) {
        print_error("refusing " + shown + ": " + *problem);
        return kRefused;
    }
    print_error(shown + ": " + verify::run_package(path, *file, arguments, environment));
    return kRefused;
}
