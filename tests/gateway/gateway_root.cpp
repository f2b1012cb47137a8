/*
 * Makes root folders with make-root.sh and runs programs in them through run-in-root.sh.
 * GatewayRoot::availability builds a trial root, probes it and remembers the verdict, so a test
 * can skip or fail before it constructs a GatewayRoot, whose constructor throws if the root can't
 * be made. Each GatewayRoot has a folder of its own, while all of them share one cache in the
 * build tree. The run and shell methods hand back the program's result and leave judging it to the
 * caller.
 */
#include "gateway/gateway_root.h"

#include <signal.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace quibor::testing {
namespace {

// make-root.sh and run-in-root.sh end with this status when the machine lacks
// something, and say what on standard error.
constexpr int kUnavailable = 77;

// Packages write to pipes whose readers may have gone.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value only gives the constant an initializer, which is what makes the signal call run.
    return true;
}();

fs::path script(const char* name) { return fs::path(QUIBOR_SOURCE_DIR) / "tests" / "gateway" / name; }

fs::path cache_dir() { return fs::path(QUIBOR_BUILD_DIR) / "gateway-cache"; }

// The scripts' "unavailable: ..." line without their name, or all of stderr.
std::string reason_of(const RunResult& result) {
    std::string text = result.err;
    if (const auto at = text.rfind("unavailable: "); at != std::string::npos) {
        // 13 is the length of "unavailable: ", so "x: unavailable: no qemu" becomes "no qemu".
        text = text.substr(at + 13);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

RunResult make_root(RootKind kind, const fs::path& root) {
    RunOptions options;
    options.env = base_environment();
    // Copied explicitly when set, so that make-root.sh sees them whatever base_environment holds.
    for (const char* name : {"QUIBOR_BUSYBOX_AARCH64", "QUIBOR_BUSYBOX_ARMHF"}) {
        if (const char* busybox = std::getenv(name)) options.env[name] = busybox;
    }
    return run_process({"/bin/sh", script("make-root.sh").string(), "--arch", std::string(arch_name(kind.arch)),
                        "--busybox", kind.busybox == Busybox::debian11 ? "debian11" : "debian12", "--cache",
                        cache_dir().string(), root.string()},
                       options);
}

// The first two elements are the shell and the script. Callers insert further options at index 2
// and append the root folder, then the command, after the architecture flag.
std::vector<std::string> launcher(Arch arch) {
    std::vector<std::string> args = {"/bin/sh", script("run-in-root.sh").string()};
    if (arch != Arch::native) args.push_back("--" + std::string(arch_name(arch)));
    return args;
}

GatewayAvailability probe(RootKind kind) {
    (void)sigpipe_ignored;
    const Arch arch = kind.arch;
    GatewayAvailability availability;
    // Checked before any root is built, since without the runner no package for this machine can
    // be made.
    if (arch != Arch::native &&
        !fs::exists(fs::path(QUIBOR_BUILD_DIR) / "lib" / "quibor" / arch_name(arch) / "quibor-runner")) {
        availability.missing = "no " + std::string(arch_name(arch)) +
                               " prebuilt runner in this build (its cross compiler was not found when it was configured)";
        return availability;
    }
    TempDir dir;
    const fs::path root = dir / "root";
    const RunResult made = make_root(kind, root);
    // Status 77 means the machine lacks something and lets the test skip; any other failure counts
    // as broken setup and fails it.
    if (made.exited && made.exit_code == kUnavailable) {
        availability.missing = "no " + root_name(kind) + " gateway root: " + reason_of(made);
        return availability;
    }
    if (!made.exited || made.exit_code != 0) {
        availability.broken = "make-root.sh failed: " + made.describe();
        return availability;
    }
    std::vector<std::string> args = launcher(arch);
    // For armhf this gives /bin/sh, run-in-root.sh, --probe, --armhf and then the root.
    args.insert(args.begin() + 2, "--probe");
    args.push_back(root.string());
    const RunResult probed = run_process(args);
    if (probed.exited && probed.exit_code == kUnavailable) {
        availability.missing = "cannot run programs in a " + std::string(arch_name(arch)) + " gateway root: " +
                               reason_of(probed);
    } else if (!probed.exited || probed.exit_code != 0) {
        availability.broken = "run-in-root.sh --probe failed: " + probed.describe();
    }
    return availability;
}

}  // namespace

std::string_view arch_name(Arch arch) {
    switch (arch) {
        case Arch::native: return "native";
        case Arch::aarch64: return "aarch64";
        case Arch::armhf: return "armhf";
    }
    return "?";
}

std::string root_name(const RootKind& kind) {
    std::string name;
    switch (kind.arch) {
        case Arch::native: name = "Native"; break;
        case Arch::aarch64: name = "AArch64"; break;
        case Arch::armhf: name = "Armhf"; break;
    }
    // GoogleTest parameter names allow no dot, hence 1_30. AArch64 with debian11 gives
    // "AArch64Busybox1_30".
    if (kind.busybox == Busybox::debian11) name += "Busybox1_30";
    return name;
}

bool gateway_required() {
    const char* value = std::getenv("QUIBOR_REQUIRE_GATEWAY");
    // Unset, empty and "0" mean no; any other text, even "false", means yes.
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

const GatewayAvailability& GatewayRoot::availability(RootKind kind) {
    static std::map<RootKind, GatewayAvailability> known;
    auto it = known.find(kind);
    // References into a std::map stay valid as other kinds are added, so callers may keep the
    // result. If probe throws, nothing is stored and the next call probes again.
    if (it == known.end()) it = known.emplace(kind, probe(kind)).first;
    return it->second;
}

fs::path cached_busybox(Arch arch) { return cache_dir() / ("busybox-" + std::string(arch_name(arch))); }

// dir_ is declared before root_ and so already exists when root_ is formed from it.
GatewayRoot::GatewayRoot(RootKind kind) : kind_(kind), root_(dir_ / "root") {
    const RunResult made = make_root(kind, root_);
    // Status 77 throws here too, so availability should be asked first.
    if (!made.exited || made.exit_code != 0) {
        throw std::runtime_error("make-root.sh failed: " + made.describe());
    }
}

fs::path GatewayRoot::host(std::string_view inside) const {
    if (inside.empty() || inside.front() != '/') {
        throw std::invalid_argument("not an absolute path in the root: " + std::string(inside));
    }
    // The leading slash must go: appending an absolute path replaces the left side, and "/etc/x"
    // would then name the host's own file.
    return root_ / fs::path(inside.substr(1));
}

RunResult GatewayRoot::run(const std::vector<std::string>& argv, RunOptions options) const {
    std::vector<std::string> args = launcher(kind_.arch);
    args.push_back(root_.string());
    args.insert(args.end(), argv.begin(), argv.end());
    // An empty environment counts as not given. A caller's own map is used as it stands, so it
    // must start from base_environment() to keep those entries.
    if (options.env.empty()) options.env = base_environment();
    return run_process(args, options);
}

RunResult GatewayRoot::shell(const std::string& command, RunOptions options) const {
    // The command stays one argument, so the root's shell parses its quotes and pipes.
    return run({"/bin/sh", "-c", command}, std::move(options));
}

RunResult GatewayRoot::shell_with_all_users(const std::string& command, RunOptions options) const {
    // A sandbox may let root map others but not mount proc then: the probe
    // tells, with status 77 and the reason, before anything runs.
    std::vector<std::string> probe = launcher(kind_.arch);
    probe.insert(probe.begin() + 2, {"--probe", "--all-users"});
    probe.push_back(root_.string());
    // On failure the caller receives the probe's result and the command has not run.
    if (RunResult probed = run_process(probe); !probed.exited || probed.exit_code != 0) return probed;
    std::vector<std::string> args = launcher(kind_.arch);
    args.insert(args.begin() + 2, "--all-users");
    args.insert(args.end(), {root_.string(), "/bin/sh", "-c", command});
    if (options.env.empty()) options.env = base_environment();
    return run_process(args, options);
}

void GatewayRoot::put_executable(const fs::path& file, std::string_view inside) const {
    const fs::path target = host(inside);
    fs::create_directories(target.parent_path());
    // Overwriting lets a test put a package at the same path again, as repeated upgrades do.
    fs::copy_file(file, target, fs::copy_options::overwrite_existing);
    // Sets the whole mode, whatever the source file had.
    fs::permissions(target, fs::perms(0755));
}

}  // namespace quibor::testing
