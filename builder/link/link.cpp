/*
 * Keeps one table of facts per target machine and builds on it the lookup of runner files beside
 * the program, a check of ELF headers and the run of an external C++ compiler. The runner files
 * are looked for relative to the program's own folder, so an installation can be moved as a whole.
 * The compiler runs as a child process whose raw wait status comes back to the callers, which
 * decide what counts as success. The header check works on bytes in memory, and its file variant
 * reads just enough of the file to feed it.
 */
#include "builder/link/link.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <elf.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "builder/child/child.h"
#include "builder/files/files.h"
#include "format/shown_text.h"

namespace quibor::pack {

namespace {

// One row per machine. The ELF class and machine number are what check_executable compares with a
// file's header, so they must match what a linker for that machine writes.
struct TargetFacts {
    Target target;
    std::string_view name;
    std::string_view glibc_floor;
    unsigned char elf_class;
    std::uint16_t elf_machine;
    const char* machine_name;  // as messages name it
};

// There is no row for native, because that enumerator has the same value as one of these three.
constexpr TargetFacts kTargets[] = {
    {Target::x86_64, "x86_64", "2.2.5", ELFCLASS64, EM_X86_64, "x86-64"},
    {Target::aarch64, "aarch64", "2.17", ELFCLASS64, EM_AARCH64, "AArch64"},
    {Target::armhf, "armhf", "2.4", ELFCLASS32, EM_ARM, "32-bit ARM"},
};

// Falls back to the first row so that a reference can always be returned. The three enumerators
// all have rows; a new one without a row would pass for x86_64 here.
const TargetFacts& facts(Target target) {
    for (const TargetFacts& known : kTargets) {
        if (known.target == target) return known;
    }
    return kTargets[0];
}

}  // namespace

// The match is exact, case included. "native" gives the host's own enumerator, so on an x86-64
// host "native" and "x86_64" yield the same value and can't be told apart afterwards.
std::optional<Target> parse_target(std::string_view name) {
    if (name == "native") return Target::native;
    for (const TargetFacts& known : kTargets) {
        if (known.name == name) return known.target;
    }
    return std::nullopt;
}

// Gives the machine's name even for a target that was asked for as native. The view points into
// the constant table, so it stays valid.
std::string_view target_name(Target target) { return facts(target).name; }

std::string_view glibc_floor(Target target) { return facts(target).glibc_floor; }

namespace {

// <own dir>/../lib/quibor/<folder>/<name>, which must be a file.
std::expected<std::string, Failure> runner_file(Target target, std::string_view name, std::string_view what) {
    auto dir = own_directory();
    if (!dir) return std::unexpected(dir.error());
    // The comparison is by value, so on an AArch64 host an explicit aarch64 also leads to the
    // "native" folder, while x86_64 there leads to "x86_64".
    const std::string folder = target == Target::native ? "native" : std::string(target_name(target));
    std::string path = *dir + "/../lib/quibor/" + folder + "/" + std::string(name);
    struct stat st {};
    // Stays empty when the path is a regular file, which is the test below. stat follows symbolic
    // links, so a link to a regular file is accepted.
    std::string why;
    if (::stat(path.c_str(), &st) != 0) why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "not a file";
    if (!why.empty())
        return std::unexpected(failure("no " + std::string(what) + " for target " + std::string(target_name(target)) +
                                       ": " + shown_text(path) + ": " + why));
    return path;
}

}  // namespace

std::expected<std::string, Failure> prebuilt_runner(Target target) {
    return runner_file(target, "quibor-runner", "prebuilt runner");
}

std::expected<std::string, Failure> runner_library(Target target) {
    return runner_file(target, "libquibor_runner.a", "runner library");
}

std::expected<std::string, Failure> item_segment_script(Target target) {
    return runner_file(target, "item_segment.ld", "linker script for the item segment");
}

namespace {

// Runs the compiler with `args` (args[0] the program), its standard output
// on standard error (the summary owns standard output) or, `quiet`, both on
// /dev/null, and waits for it: its raw wait status. With `temp_folder`, the
// compiler's TMPDIR is that folder: the driver's own temporary files (the
// assembly and object files made from the items) then go with the folder
// when a signal ends the build, instead of staying in the user's TMPDIR.
std::expected<int, Failure> run_compiler(std::vector<std::string> args, bool quiet,
                                         const std::string& temp_folder = {}) {
    // Copied before args is moved into the child's start data, since the failure messages below
    // still need the name.
    const std::string cxx = args.front();
    ChildStart start{.argv = std::move(args)};
    if (!temp_folder.empty()) start.variable = "TMPDIR=" + temp_folder;
    if (quiet) start.out = start.err = null_stream;
    else start.out = 2;
    auto pid = start_child(start);
    if (!pid)
        return std::unexpected(failure(shown_text(cxx) + ": cannot start the compiler: " + std::strerror(pid.error())));
    auto status = wait_child(*pid);
    if (!status)
        return std::unexpected(
            failure(shown_text(cxx) + ": waiting for the compiler: " + std::strerror(status.error())));
    // A compiler that ran and failed is still a value here, not a Failure; callers must test
    // WIFEXITED and WEXITSTATUS themselves.
    return *status;
}

// Also used for a status of 0, when the compiler ended well but left no file.
std::string compiler_end(const std::string& cxx, int status) { return shown_text(cxx) + " " + describe_end(status); }

}  // namespace

// Passes only on a normal exit with status 0; another exit status or an end by a signal is
// reported through compiler_end.
std::expected<void, Failure> check_compiler(const std::string& cxx) {
    auto finished = run_compiler({cxx, "--version"}, true);
    if (!finished) return std::unexpected(finished.error());
    if (WIFEXITED(*finished) && WEXITSTATUS(*finished) == 0) return {};
    return std::unexpected(failure("the compiler doesn't run: " + compiler_end(cxx, *finished) +
                                   " for --version"));
}

std::expected<void, Failure> check_executable(std::string_view bytes, Target target, const std::string& what) {
    const TargetFacts& machine = facts(target);
    auto refuse = [&](std::string why) {
        return std::unexpected(failure(shown_text(what) + ": not an ELF executable for " + machine.machine_name + " (" + why +
                                       "); nothing was written"));
    };
    // The 64-bit header is the larger of the two kinds (64 bytes against 52), so with this length
    // the fixed offsets read below are in range for a 32-bit file too.
    if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG))
        return refuse("no ELF header");
    if (static_cast<unsigned char>(bytes[EI_CLASS]) != machine.elf_class) return refuse("wrong ELF class");
    if (bytes[EI_DATA] != ELFDATA2LSB) return refuse("not little-endian");
    // Puts the low byte first, as ELFDATA2LSB was just required, whatever the host's byte order.
    // The casts to unsigned char stop sign extension: bytes B7 00 give 0x00B7, which is 183,
    // EM_AARCH64.
    auto half = [&](std::size_t offset) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                          static_cast<unsigned char>(bytes[offset + 1]) << 8);
    };
    // e_type and e_machine directly follow the 16 identification bytes in both ELF classes, so the
    // Elf64_Ehdr offsets, 16 and 18, hold for 32-bit ARM as well.
    std::uint16_t type = half(offsetof(Elf64_Ehdr, e_type));
    std::uint16_t number = half(offsetof(Elf64_Ehdr, e_machine));
    // A position-independent executable has type ET_DYN, so both types must pass.
    if (type != ET_EXEC && type != ET_DYN) return refuse("ELF type " + std::to_string(type) + " is not executable");
    if (number != machine.elf_machine) return refuse("ELF machine " + std::to_string(number));
    return {};
}

std::expected<void, Failure> check_executable_file(const std::string& path, Target target, const std::string& what) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_failure(shown_text(path), errno));
    std::string head(sizeof(Elf64_Ehdr), '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so the loop goes on until the header is full or
    // the file ends.
    while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts off the zero bytes that no read filled, so that a file shorter than a header fails the
    // length test instead of being judged by padding.
    head.resize(got);
    return check_executable(head, target, what);
}

std::expected<void, Failure> link_package(const std::string& cxx, const std::string& image_source,
                                          const std::string& library, const std::string& script,
                                          const std::string& output) {
    // Static libstdc++ and libgcc leave libc.so.6 as the only dependency; no
    // build ID, so that packages that differ in their keys differ nowhere else.
    // The SysV hash table beside the GNU one: loaders before glibc 2.5 read only that.
    std::vector<std::string> args = {cxx,          "-o",           output,         image_source,     library,
                                     "-static-libstdc++", "-static-libgcc", "-Wl,--as-needed", "-Wl,--build-id=none",
                                     "-Wl,--hash-style=both", "-s", "-pie", "-Wl,-T," + script};
    // The compiler's temporary files go into the output's folder: "/tmp/b/out" gives "/tmp/b", and
    // "out" gives ".". For "/out" the folder is empty, and run_compiler then leaves TMPDIR as it
    // is.
    const std::string::size_type slash = output.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : output.substr(0, slash);
    auto finished = run_compiler(std::move(args), false, folder);
    if (!finished) return std::unexpected(finished.error());
    if (!WIFEXITED(*finished) || WEXITSTATUS(*finished) != 0)
        return std::unexpected(failure("linking the package failed: " + compiler_end(cxx, *finished)));
    // Named here rather than by the temporary path a later read would give.
    struct stat st {};
    // A program can exit with 0 and write nothing, as `true` would when given as the compiler.
    // lstat doesn't follow a link, so ENOENT means that the name itself, or a folder on its path,
    // is absent.
    if (::lstat(output.c_str(), &st) != 0 && errno == ENOENT)
        return std::unexpected(failure("linking the package failed: " + compiler_end(cxx, *finished) +
                                       " but wrote no file; nothing was written"));
    return {};
}

}  // namespace quibor::pack
