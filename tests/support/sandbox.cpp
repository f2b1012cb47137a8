/*
 * Runs programs under bwrap with the host's root bound in and selected folders replaced by ones
 * that belong to the test. bwrap_prefix turns the options into an ordered list of mounts ending in
 * the exec helper; run adds the helper's options and the program, and hands the whole to
 * run_process. Paths of test files have to go through inside() first, because the checkout and
 * build tree are hidden. unavailable_reason tells beforehand whether any of this can work on the
 * machine.
 */
#include "support/sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quibor::testing {
namespace {

// Test processes write to pipes whose readers may have gone.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

std::string find_bwrap() {
    for (const char* candidate : {"/usr/bin/bwrap", "/bin/bwrap", "/usr/local/bin/bwrap"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

// Where the sandbox provides the build tree's folders that tests use.
const fs::path inside_root = "/run/quibor";
const std::pair<const char*, const char*> provided[] = {{"test-work", "test-work"}, {"bin", "bin"}};

// The path is canonical because lies_below compares names only; a symlink in one of two paths
// would defeat the match.
fs::path build_tree() { return fs::weakly_canonical(QUIBOR_BUILD_DIR); }

fs::path exec_helper() { return inside_root / "bin" / "quibor_test_exec"; }

// Compares whole path components: /tmp/a lies below /tmp, but /tmpfoo doesn't. A folder also
// counts as lying below itself.
bool lies_below(const fs::path& path, const fs::path& folder) {
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    (void)rest;
    return end == folder.end();
}

// The mount points that hide what lies below them from inside.
const char* const hiding_mounts[] = {"/tmp", "/etc", "/dev", "/proc", "/run"};

// The checkout and the build tree, where the mounts above don't hide them already.
std::vector<fs::path> trees_to_hide() {
    std::vector<fs::path> trees = {fs::weakly_canonical(QUIBOR_SOURCE_DIR), build_tree()};
    std::vector<fs::path> hidden;
    for (const fs::path& tree : trees) {
        // A tmpfs over / would hide the whole system, including the program to run.
        if (tree == "/" ) continue;
        bool covered = std::any_of(std::begin(hiding_mounts), std::end(hiding_mounts),
                                   [&](const char* mount) { return lies_below(tree, mount); });
        // With the checkout at /src/q and the build tree at /src/q/build, only /src/q is hidden,
        // which covers both. If the two are the same folder, neither covers the other and the find
        // below drops the duplicate.
        for (const fs::path& other : trees)
            if (other != tree && lies_below(tree, other)) covered = true;
        if (!covered && std::find(hidden.begin(), hidden.end(), tree) == hidden.end()) hidden.push_back(tree);
    }
    return hidden;
}

}  // namespace

std::optional<std::string> Sandbox::unavailable_reason() {
    // The static makes the probe run once per process; later calls return the stored answer.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        (void)sigpipe_ignored;
        if (find_bwrap().empty()) {
            return "bwrap (package bubblewrap) is not installed";
        }
        RunResult probe = run_process({find_bwrap(), "--bind", "/", "/", "--tmpfs", "/tmp", "--tmpfs", "/run",
                                       "--unshare-pid", "--dev", "/dev", "--proc", "/proc", "--", "/bin/true"});
        if (!probe.exited || probe.exit_code != 0) {
            return "bwrap cannot create namespaces here (user namespaces disabled?): " + probe.err;
        }
        return std::nullopt;
    }();
    return reason;
}

// root_ is initialised from dir_, so dir_ must stay declared before it. The folders last only as
// long as the Sandbox object.
Sandbox::Sandbox(SandboxOptions options) : options_(options), root_(dir_.path()) {
    for (const char* name : {"tmp", "etc", "dev", "work", "empty"}) {
        fs::create_directory(root_ / name);
    }
    // Set separately because the umask would strip write permission for others at creation.
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
}

// bwrap applies mounts in the order given, and a later one covers what an earlier one put there.
// The device nodes must therefore follow /dev, and the provided folders must follow both the /run
// tmpfs and the hidden trees.
std::vector<std::string> Sandbox::bwrap_prefix() const {
    std::vector<std::string> args = {find_bwrap(), "--bind", "/", "/", "--die-with-parent", "--unshare-pid"};
    // --size and --perms apply to the --tmpfs that follows them. With tmp_size set, tmp_read_only
    // has no effect and tmp() doesn't show what the program writes.
    if (options_.tmp_size) {
        args.insert(args.end(), {"--size", std::to_string(*options_.tmp_size), "--perms", "1777", "--tmpfs", "/tmp"});
    } else {
        args.insert(args.end(), {options_.tmp_read_only ? "--ro-bind" : "--bind", tmp().string(), "/tmp"});
    }
    args.insert(args.end(), {options_.etc_read_only ? "--ro-bind" : "--bind", etc().string(), "/etc"});
    args.insert(args.end(), {"--bind", dev().string(), "/dev"});
    for (const char* node : {"null", "zero", "full", "urandom", "random"}) {
        // A plain --bind mounts without device access, so the nodes need --dev-bind to be usable.
        args.insert(args.end(), {"--dev-bind", std::string("/dev/") + node, std::string("/dev/") + node});
    }
    if (options_.mount_proc) {
        args.insert(args.end(), {"--proc", "/proc"});
    } else {
        args.insert(args.end(), {"--ro-bind", (root_ / "empty").string(), "/proc"});
    }
    args.insert(args.end(), {"--tmpfs", "/run"});
    for (const fs::path& tree : trees_to_hide()) args.insert(args.end(), {"--tmpfs", tree.string()});
    for (const auto& [from, to] : provided)
        args.insert(args.end(), {"--bind", (build_tree() / from).string(), (inside_root / to).string()});
    // Where /bin is a link to usr/bin, the tmpfs goes over /usr/bin and hides everything there,
    // including the dash that shell() starts.
    if (options_.hide_shell) {
        // An empty folder where /bin/sh would be found (/bin is a link to usr/bin on Debian).
        const std::string bin = fs::is_symlink("/bin") ? (fs::path("/") / fs::read_symlink("/bin")).string() : "/bin";
        args.insert(args.end(), {"--tmpfs", bin});
    }
    // The helper changes descriptors and argument 0 just before the exec.
    args.insert(args.end(), {"--", exec_helper().string()});
    return args;
}

RunResult Sandbox::run(const std::vector<std::string>& argv, RunOptions run, ExecOptions exec) const {
    // The prefix ends with "--" and the helper's path. Inserting --chdir two places before the end
    // keeps it among bwrap's options, while what is appended after it goes to the helper. A change
    // to the prefix's ending must be matched here.
    std::vector<std::string> args = bwrap_prefix();
    // The test's own working folder may be hidden inside.
    args.insert(args.end() - 2, {"--chdir", exec.cwd ? exec.cwd->string() : std::string("/")});
    for (int fd : exec.close_fds) args.insert(args.end(), {"--close", std::to_string(fd)});
    if (exec.argv0) args.insert(args.end(), {"--argv0", *exec.argv0});
    if (exec.nonblock_stdout) args.push_back("--nonblock-stdout");
    if (exec.stdout_to_full) args.push_back("--stdout-full");
    if (exec.ignore_sighup) args.push_back("--ignore-sighup");
    // Separates the helper's options from the program and its arguments.
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    if (run.env.empty()) run.env = base_environment();
    return run_process(args, run);
}

fs::path Sandbox::inside(const fs::path& host) {
    const fs::path path = fs::weakly_canonical(host);
    for (const auto& [from, to] : provided) {
        const fs::path folder = build_tree() / from;
        // For example, test-work/t1/x in the build tree becomes /run/quibor/test-work/t1/x. Any
        // path outside the provided folders throws, as it may not be visible inside.
        if (lies_below(path, folder)) return inside_root / to / path.lexically_relative(folder);
    }
    throw std::invalid_argument(host.string() + " is not provided inside sandboxes");
}

RunResult Sandbox::shell(const std::string& command, RunOptions run) const {
    // this-> is needed because the parameter run hides the method of the same name.
    return this->run({"/usr/bin/dash", "-c", command}, std::move(run));
}

}  // namespace quibor::testing
