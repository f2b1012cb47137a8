// The sample upgrade script and the runner under kills, a full install file
// system, hostile local users and a second upgrade at the same time, in the
// emulated gateway roots (BusyBox sh and tools: Debian 12's, also for AArch64
// under qemu-user, and Debian 11's 1.30.1). An older tree is installed first;
// a newer package then upgrades it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "gateway/gateway_root.h"
#include "gateway/tree_listing.h"
#include "support/package_builder.h"

extern char** environ;

namespace quibor::testing {
namespace {

const fs::path kSampleDir = fs::path(QUIBOR_SOURCE_DIR) / "sample";
constexpr std::string_view kPackage = "/data/package";
constexpr std::string_view kRecord = "/etc/quibor-app-build-info.txt";
constexpr std::string_view kInstalled = "/opt/quibor_app";

constexpr std::string_view kBuildRecord = "opkg/info/quibor-build-info.txt";
constexpr std::string_view kConffileRecord = "opkg/info/quibor-conffiles.sha256";

// The build information of the test packages: all of one product, the old
// package built before the others. support= names the package, so that each
// record tells which one it came from.
std::string build_info(const std::string& name, const std::string& product = "gw", std::string date = "") {
    if (date.empty()) date = name == "old" ? "2026-11-20" : "2026-11-25";
    return "#### QUIBOR PACKAGE BUILD INFO START\nissue=" + date + "\nproduct=" + product + "\nbuild_date=" + date +
           "\nsupport=[" + name + "]\n\n#### QUIBOR PACKAGE BUILD INFO END\n";
}

// A maintainer script that logs its call, offers a kill point, runs
// /data/on-KIND-VERSION when there is one and fails when /data/fail-KIND-VERSION
// exists.
std::string hook(const std::string& version, const std::string& kind) {
    const std::string name = kind + "-" + version;
    return "#!/bin/sh\n"
           "echo \"" + version + " " + kind + "\" \"$@\" >> /data/hooks.log\n"
           "command -v quibor-test-point >/dev/null 2>&1 && quibor-test-point\n"
           "[ -x /data/on-" + name + " ] && /data/on-" + name + "\n"
           "[ ! -e /data/fail-" + name + " ]\n";
}

// The conffiles of the test trees, as their list names them (a leading /
// is optional) and as the record of an installation does.
const std::vector<std::pair<std::string, std::string>> kConffiles = {
    {"/etc/app.conf", "/etc/app.conf"}, {"/etc/radio.conf", "/etc/radio.conf"}, {"etc/site.conf", "/etc/site.conf"}};

// A tree of the given version: files that change, vanish or appear between
// versions, a larger file, links, conffiles, and the opkg maintainer scripts
// with a check.
fs::path make_tree(const fs::path& dir, const std::string& version) {
    const fs::path tree = dir / ("tree-" + version);
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "lib");
    fs::create_directories(tree / "opkg" / "info");
    std::mt19937 random(version == "v1" ? 1 : 2);
    std::string blob(300 * 1024, '\0');
    for (char& byte : blob) byte = static_cast<char>(random() % 16 + 'a');
    write_file(tree / "lib" / "data", blob);
    write_file(tree / "version", version + "\n");
    write_file(tree / "bin" / "app", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
    write_file(tree / ("only-in-" + version), version + "\n");
    for (int i = 0; i < 20; ++i) write_file(tree / "lib" / ("part" + std::to_string(i)), version + std::to_string(i));
    fs::create_symlink("../lib/data", tree / "bin" / "data-link");
    std::string conffiles;
    for (const auto& [listed, path] : kConffiles) {
        const fs::path file = tree / path.substr(1);
        fs::create_directories(file.parent_path());
        write_file(file, file.stem().string() + "=" + version + "\n");
        conffiles += listed + "\n";
    }
    write_file(tree / "opkg" / "info" / "app.conffiles", conffiles);
    write_file(tree / "opkg" / "info" / "app.control", "Package: app\nVersion: " + version + "\n");
    write_file(tree / "opkg" / "info" / "app.prerm", hook(version, "prerm"), fs::perms(0755));
    write_file(tree / "opkg" / "info" / "app.postinst", hook(version, "postinst"), fs::perms(0755));
    write_file(tree / "opkg" / "info" / "app.check", hook(version, "check"), fs::perms(0755));
    return tree;
}

// The owner that users outside a user namespace show as inside it.
std::string overflow_uid() {
    std::string text = read_file("/proc/sys/kernel/overflowuid");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The record of the conffiles in a tree installed from `tree`: the SHA-256
// of each as the package carries it.
std::string conffile_sums(const fs::path& tree) {
    std::string sums;
    for (const auto& [listed, path] : kConffiles) sums += sha256_of(tree / path.substr(1)) + "  " + path + "\n";
    return sums;
}

// What the sample script records in a tree it installs from `tree` with the
// build information `info`.
std::map<std::string, std::string> records_of(const fs::path& tree, const std::string& info) {
    return {{std::string(kBuildRecord), info}, {std::string(kConffileRecord), conffile_sums(tree)}};
}

// A setting as the gateway changed it, where a test keeps one.
constexpr std::string_view kEditedSetting = "app=edited on the gateway\n";

// Files to write over a tree (see listing_with), and more.
std::map<std::string, std::string> with(std::map<std::string, std::string> files,
                                        const std::map<std::string, std::string>& more) {
    files.insert(more.begin(), more.end());
    return files;
}

std::string names_text(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
    return "{" + text + "}";
}

// Copies a folder with its links as links.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void clear_folder(const fs::path& dir) {
    for (const auto& name : names_in(dir)) fs::remove_all(dir / name);
}

// Kill points. BusyBox sh runs its applets without a PATH search, so the
// commands can't be wrapped by programs; the harness's copy of the sample
// script starts with shell functions of the same names instead. Each call is
// logged in /data/calls; the one named in /data/kill-at ("NAME COUNT
// before|after") writes /data/kill-now and blocks (opening a FIFO that has no
// writer), and the harness then kills the whole upgrade. The hooks of the test
// trees call quibor-test-point, a program in /data/killbin, which does the same.
constexpr std::string_view kInstrumentation =
    "PATH=/data/killbin:$PATH; export PATH\n"
    "quibor_stop() { : > /data/kill-now; read -r quibor_never < /data/hold; }\n"
    "quibor_wrap() {\n"
    "    quibor_name=$1; shift\n"
    "    echo \"$quibor_name\" >> /data/calls\n"
    "    quibor_want=; [ -f /data/kill-at ] && read -r quibor_want < /data/kill-at\n"
    "    quibor_n=0\n"
    "    while read -r quibor_seen; do\n"
    "        [ \"$quibor_seen\" = \"$quibor_name\" ] && quibor_n=$((quibor_n + 1))\n"
    "    done < /data/calls\n"
    "    [ \"$quibor_want\" = \"$quibor_name $quibor_n before\" ] && quibor_stop\n"
    "    quibor_mine=\"$quibor_name $quibor_n after\"\n"
    "    command \"$quibor_name\" \"$@\"\n"
    "    quibor_status=$?\n"
    "    [ \"$quibor_want\" = \"$quibor_mine\" ] && quibor_stop\n"
    "    return $quibor_status\n"
    "}\n"
    "mv() { quibor_wrap mv \"$@\"; }\n"
    "ln() { quibor_wrap ln \"$@\"; }\n"
    "rm() { quibor_wrap rm \"$@\"; }\n"
    "sync() { quibor_wrap sync \"$@\"; }\n"
    "tar() { quibor_wrap tar \"$@\"; }\n"
    "xz() { quibor_wrap xz \"$@\"; }\n"
    "tee() { quibor_wrap tee \"$@\"; }\n"
    "sha256sum() { quibor_wrap sha256sum \"$@\"; }\n"
    "cp() { quibor_wrap cp \"$@\"; }\n"
    "mkdir() { quibor_wrap mkdir \"$@\"; }\n"
    "mkfifo() { quibor_wrap mkfifo \"$@\"; }\n"
    "readlink() { quibor_wrap readlink \"$@\"; }\n"
    // The room stat -f reports (blocks, free, available, inodes, free):
    // plenty, unless /data/room-tight says the file system has less free
    // than it uses (the script then removes the fallback tree before the
    // unpack instead of beside it).
    "stat() {\n"
    "    [ \"$1\" = -f ] || { command stat \"$@\"; return; }\n"
    "    if [ -f /data/room-tight ]; then echo 1000 400 400 1000 400; else echo 1000 900 900 1000 900; fi\n"
    "}\n";

constexpr std::string_view kHookPoint =
    "#!/bin/sh\n"
    "echo hook >> /data/calls\n"
    "want=; [ -f /data/kill-at ] && read -r want < /data/kill-at\n"
    "n=0\n"
    "while read -r seen; do [ \"$seen\" = hook ] && n=$((n + 1)); done < /data/calls\n"
    "case $want in \"hook $n \"*) : > /data/kill-now; read -r never < /data/hold ;; esac\n"
    "exit 0\n";

constexpr std::string_view kProbeScript =
    "ls -ln /tmp/quibor_upgrade.sh > /data/script-mode\n"
    "env > /data/environment\n";

// Where another user gets its chance at the staging folder, deterministically:
// the stages that read the payload (tar, and tee, which opens the digest's
// FIFO) each wait before they start until the other user (/data/attack, run
// as 65534) has tried what it tries there. The flags are in /var/tmp.
constexpr std::string_view kAttackPoints =
    "quibor_let_in() {\n"
    "    : > /var/tmp/go-$1\n"
    "    quibor_n=0\n"
    "    while [ ! -e /var/tmp/done-$1 ] && [ $quibor_n -lt 600 ]; do sleep 0.05; quibor_n=$((quibor_n + 1)); done\n"
    "}\n"
    "tar() { quibor_let_in plant; command tar \"$@\"; }\n"
    "tee() { quibor_let_in read; command tee \"$@\"; }\n";

// The other user: a maintainer script planted in the unpack folder would run
// as root, and a reader of the FIFO would take part of the stream.
constexpr std::string_view kAttacker =
    "#!/bin/sh\n"
    "wait_for() { n=0; while [ ! -e \"$1\" ]; do [ $n -lt 600 ] || exit 1; sleep 0.05; n=$((n + 1)); done; }\n"
    "staging=/opt/.quibor_app.staging\n"
    "info=$staging/unpack/quibor_app/opkg/info\n"
    "wait_for /var/tmp/go-plant\n"
    "if mkdir -p $info 2>/dev/null && printf '#!/bin/sh\\nid -u > /var/tmp/planted-ran\\n' > $info/zz.postinst 2>/dev/null &&\n"
    "    chmod 755 $info/zz.postinst; then echo planted; else echo refused; fi > /var/tmp/plant\n"
    ": > /var/tmp/done-plant\n"
    "wait_for /var/tmp/go-read\n"
    "if [ -r $staging/stream ]; then echo readable; cat $staging/stream > /var/tmp/stolen & else echo refused; fi > /var/tmp/read\n"
    ": > /var/tmp/done-read\n";

struct Packages {
    fs::path old_sample, new_sample, evil, probe, instrumented, swapping, attacked, wrong_digest;
    // The new tree in a package for another product, and in one built
    // before the old package.
    fs::path other_product, older;
    fs::path old_source, new_source;
    // The trees as installed, with what the script records in them.
    std::map<std::string, std::string> old_tree, new_tree, evil_tree;
    // The kill harness's: the old tree with a setting changed on the
    // gateway, and the new tree that keeps it, the package's version beside it.
    std::map<std::string, std::string> old_edited, new_kept;
};

// The packages of an architecture, built once per process.
const Packages& packages_for(Arch arch) {
    static TempDir dir;
    static std::map<Arch, Packages> built;
    if (auto it = built.find(arch); it != built.end()) return it->second;
    Packages packages;
    const fs::path trees = dir / "trees";
    static const fs::path old_tree = make_tree(trees, "v1");
    static const fs::path new_tree = make_tree(trees, "v2");
    static const fs::path evil_tree = make_tree(trees, "evil");
    const std::string script = read_file(kSampleDir / "upgrade.sh");
    auto build = [&](const fs::path& tree, const std::string& info, const std::string& text, const std::string& name,
                     std::optional<std::string> digest = std::nullopt) {
        PackageInputs inputs;
        inputs.target = std::string(arch_name(arch));
        inputs.script = text;
        inputs.tree = tree;
        inputs.build_info = info;
        inputs.digest = std::move(digest);
        return build_package(dir.path(), inputs, std::string(arch_name(arch)) + "-" + name);
    };
    packages.old_sample = build(old_tree, build_info("old"), script, "old");
    packages.new_sample = build(new_tree, build_info("new"), script, "new");
    packages.evil = build(evil_tree, build_info("evil"), script, "evil");
    packages.probe = build(old_tree, build_info("probe"), std::string(kProbeScript), "probe");
    packages.instrumented = build(new_tree, build_info("new"), std::string(kInstrumentation) + script, "instrumented");
    // Replaces its own file by the other package (by a rename, as the
    // uploader of a file could) just before the payload is read.
    packages.swapping = build(new_tree, build_info("new"),
                              "mkfifo() { cp /data/evil /data/.swap && mv /data/.swap /data/package; "
                              "command mkfifo \"$@\"; }\n" + script,
                              "swapping");
    packages.attacked = build(new_tree, build_info("new"), std::string(kAttackPoints) + script, "attacked");
    packages.wrong_digest = build(new_tree, build_info("new"), script, "wrong-digest", std::string(64, '0'));
    packages.other_product = build(new_tree, build_info("other", "another-gw"), script, "other-product");
    packages.older = build(new_tree, build_info("older", "gw", "2026-11-01"), script, "older");
    packages.old_source = old_tree;
    packages.new_source = new_tree;
    packages.old_tree = listing_with(old_tree, records_of(old_tree, build_info("old")));
    packages.new_tree = listing_with(new_tree, records_of(new_tree, build_info("new")));
    packages.evil_tree = listing_with(evil_tree, records_of(evil_tree, build_info("evil")));
    const std::string edited(kEditedSetting);
    packages.old_edited =
        listing_with(old_tree, with(records_of(old_tree, build_info("old")), {{"etc/app.conf", edited}}));
    packages.new_kept = listing_with(new_tree, with(records_of(new_tree, build_info("new")),
                                                    {{"etc/app.conf", edited}, {"etc/app.conf.quibor-new", "app=v2\n"}}));
    return built.emplace(arch, std::move(packages)).first->second;
}

// A tiny static program for the root that starts another one with an ignored
// SIGCHLD, a umask, extra (duplicate) environment entries or as another user:
// things a shell (and BusyBox as Debian builds it) cannot do. Built with the
// architecture's C compiler.
constexpr std::string_view kLauncherSource = R"(
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
int main(int argc, char** argv) {
    char* env[256];
    int count = 0, i = 1;
    long user = -1;
    for (char** e = environ; *e && count < 200; ++e) env[count++] = *e;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (!strcmp(argv[i], "--ignore-sigchld")) signal(SIGCHLD, SIG_IGN);
        else if (!strcmp(argv[i], "--user") && i + 1 < argc) user = strtol(argv[++i], 0, 10);
        else if (!strcmp(argv[i], "--umask") && i + 1 < argc) umask(strtol(argv[++i], 0, 8));
        else if (!strcmp(argv[i], "--env") && i + 1 < argc && count < 250) env[count++] = argv[++i];
        else return 125;
    }
    if (i + 1 >= argc) return 125;
    if (user >= 0 && (setgroups(0, 0) != 0 || setgid(user) != 0 || setuid(user) != 0)) return 124;
    env[count] = 0;
    execve(argv[i + 1], argv + i + 1, env);
    return 126;
}
)";

std::optional<fs::path> launcher_for(Arch arch, std::string& why) {
    static TempDir dir;
    static std::map<Arch, std::optional<fs::path>> built;
    static std::map<Arch, std::string> reasons;
    if (auto it = built.find(arch); it != built.end()) {
        why = reasons[arch];
        return it->second;
    }
    const std::string compiler = arch == Arch::native ? "gcc" : std::string(arch_name(arch)) + "-linux-gnu-gcc";
    const fs::path source = dir / "launch.c";
    write_file(source, kLauncherSource);
    const fs::path output = dir / ("launch-" + std::string(arch_name(arch)));
    const RunResult result = run_process({compiler, "-static", "-O1", "-o", output.string(), source.string()});
    std::optional<fs::path> path;
    if (result.exited && result.exit_code == 0) {
        path = output;
    } else {
        reasons[arch] = "cannot build a static helper with " + compiler + ": " + result.describe();
    }
    why = reasons[arch];
    return built.emplace(arch, path).first->second;
}

struct KillPoint {
    std::string command;  // empty: after `delay`
    int count = 0;
    bool after = false;
    std::chrono::microseconds delay{0};
    std::string describe() const {
        if (command.empty()) return "at " + std::to_string(delay.count()) + " us";
        return std::string(after ? "after" : "before") + " call " + std::to_string(count) + " of " + command;
    }
};

// The host PID of the namespace's first process: the child of `unshare`.
pid_t child_of(pid_t parent) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = read_file(entry.path() / "stat");
        } catch (...) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

class UpgradeSafetyTest : public ::testing::TestWithParam<RootKind> {
protected:
    void SetUp() override {
        QUIBOR_REQUIRE_GATEWAY(GetParam());
        root_ = std::make_unique<GatewayRoot>(GetParam());
        packages_ = &packages_for(arch());
        fs::create_directories(root_->host("/opt"));
        fs::create_directories(root_->host("/var/run"));
        install_old();
    }

    Arch arch() const { return GetParam().arch; }
    GatewayRoot& root() const { return *root_; }
    fs::path at(std::string_view inside) const { return root_->host(inside); }

    // The older tree installed by the older package, as the starting point.
    void install_old() {
        root().put_executable(packages_->old_sample, kPackage);
        const RunResult result = root().run({std::string(kPackage)});
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        ASSERT_EQ(listing(at(kInstalled)), packages_->old_tree);
        template_ = std::make_unique<TempDir>();
        copy_tree(at("/opt"), template_->path() / "opt");
        fs::remove(at("/data/hooks.log"));
    }

    enum class Start { installed, with_fallback, legacy_folder };

    // Back to the older installation and its record, nothing else; with the
    // fallback tree an upgrade before it kept, or as a plain folder.
    void reset(Start start = Start::installed) {
        clear_folder(at("/opt"));
        clear_folder(at("/tmp"));
        for (const char* name : {"/data/calls", "/data/kill-at", "/data/kill-now", "/data/hooks.log", "/dev/NULL",
                                 "/etc/.quibor-app-build-info.txt.new"}) {
            fs::remove(at(name));
        }
        if (start == Start::legacy_folder) {
            // As an earlier version of the script left it: a plain folder.
            copy_tree(template_->path() / "opt" / ".quibor_app.1", at(kInstalled));
        } else {
            copy_tree(template_->path() / "opt", at("/opt"));
        }
        if (start == Start::with_fallback) {
            copy_tree(template_->path() / "opt" / ".quibor_app.1", at("/opt/.quibor_app.2"));
        }
        write_file(at(kRecord), build_info("old"));
    }

    void install_wrappers() {
        fs::create_directories(at("/data/killbin"));
        write_file(at("/data/killbin/quibor-test-point"), kHookPoint, fs::perms(0755));
        if (!fs::exists(at("/data/hold"))) {
            ASSERT_EQ(::mkfifo(at("/data/hold").c_str(), 0600), 0);
        }
    }

    // Runs the package in the root with the wrappers, and kills the whole
    // namespace at the point. Gives whether the kill happened.
    bool run_and_kill(const KillPoint& point, std::string& output) {
        if (!point.command.empty()) {
            write_file(at("/data/kill-at"), point.command + " " + std::to_string(point.count) + " " +
                                                (point.after ? "after" : "before") + "\n");
        }
        std::vector<std::string> args = {"/bin/sh", QUIBOR_SOURCE_DIR "/tests/gateway/run-in-root.sh"};
        if (arch() == Arch::aarch64) args.push_back("--aarch64");
        args.push_back(at("/data").parent_path().string());
        args.push_back(std::string(kPackage));
        const fs::path log = template_->path() / "run.log";
        std::vector<std::string> env_strings;
        for (const auto& [name, value] : base_environment()) env_strings.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : env_strings) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("cannot start run-in-root.sh");

        const auto start = std::chrono::steady_clock::now();
        const fs::path marker = at("/data/kill-now");
        bool killed = false;
        int status = 0;
        for (;;) {
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            const bool due = point.command.empty() ? std::chrono::steady_clock::now() - start >= point.delay
                                                   : fs::exists(marker);
            if (due) {
                // The namespace's first process: when it dies, the kernel ends
                // every other one before its parent sees it go.
                const pid_t first = child_of(pid);
                if (first > 0 && ::kill(first, SIGKILL) == 0) {
                    killed = true;
                    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                    }
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        output = read_file(log);
        return killed;
    }

    // The kill harness's gateway has a setting of its own, which each
    // upgrade keeps.
    void edit_setting_on_the_gateway() { write_file(at(std::string(kInstalled) + "/etc/app.conf"), kEditedSetting); }

    // After a kill: quibor_app resolves to the complete old or new tree, each
    // with its own build record and the gateway's setting, and the record in
    // /etc is the old one or, only with the new tree, the new one.
    void expect_old_or_new(const std::string& where, bool migrating) {
        const auto installed = listing(at(kInstalled));
        const bool is_old = installed == packages_->old_edited;
        const bool is_new = installed == packages_->new_kept;
        if (migrating && installed.empty()) {
            // The one moment of the migration from a plain folder: the old
            // folder aside, and the mark that has the next run put it back.
            EXPECT_EQ(listing(at("/opt/.quibor_app.2")), packages_->old_edited) << where;
            EXPECT_TRUE(fs::exists(at("/opt/.quibor_app.pending"))) << where;
        } else {
            EXPECT_TRUE(is_old || is_new) << where << ": quibor_app is neither the old nor the new tree; "
                                          << installed.size() << " entries; /opt holds "
                                          << names_text(names_in(at("/opt")));
        }
        const std::string record = fs::exists(at(kRecord)) ? read_file(at(kRecord)) : "(none)";
        EXPECT_TRUE(record == build_info("old") || (record == build_info("new") && is_new))
            << where << ": record " << record;
    }

    // A run of the new package without wrappers succeeds and leaves the new
    // tree with the gateway's setting, its record, at most one fallback tree
    // and nothing else.
    void expect_next_run_completes(const std::string& where) {
        fs::remove(at("/data/kill-at"));
        root().put_executable(packages_->new_sample, kPackage);
        const RunResult result = root().run({std::string(kPackage)});
        ASSERT_TRUE(result.exited && result.exit_code == 0) << where << ": " << result.describe();
        EXPECT_EQ(listing(at(kInstalled)), packages_->new_kept) << where;
        EXPECT_EQ(read_file(at(kRecord)), build_info("new")) << where;
        const auto left = names_in(at("/opt"));
        EXPECT_TRUE(left == std::set<std::string>({"quibor_app", ".quibor_app.1", ".quibor_app.2"}) ||
                    left == std::set<std::string>({"quibor_app", ".quibor_app.1"}) ||
                    left == std::set<std::string>({"quibor_app", ".quibor_app.2"}))
            << where << ": /opt holds " << names_text(left);
        for (const char* tree : {"/opt/.quibor_app.1", "/opt/.quibor_app.2"}) {
            const auto fallback = listing(at(tree));
            EXPECT_TRUE(fallback.empty() || fallback == packages_->old_edited || fallback == packages_->new_kept)
                << where << ": " << tree << " is no complete tree";
        }
        EXPECT_EQ(names_in(at("/etc")),
                  (std::set<std::string>{"group", "passwd", "quibor-test-gateway", "quibor-app-build-info.txt"}))
            << where;
        // A kill inside the package's own store of the script (microseconds
        // at its start) can leave that store's temporary file, which nothing
        // can tell from one of a concurrent package; /tmp is cleared at boot.
        auto in_tmp = names_in(at("/tmp"));
        std::erase_if(in_tmp, [](const std::string& name) { return name.starts_with(".quibor_upgrade.sh."); });
        EXPECT_EQ(in_tmp, std::set<std::string>{}) << where;
        EXPECT_FALSE(fs::exists(at(kPackage))) << where;
        // The interrupted upgrade's hooks are completed by this one.
        const std::string hooks = read_file(at("/data/hooks.log"));
        EXPECT_TRUE(hooks.ends_with("v2 postinst configure\nv2 check\n")) << where << ": hooks " << hooks;
    }

    // The calls a whole run makes, as kill points before and after each one,
    // and `timed` points spread over the run's duration.
    std::vector<KillPoint> kill_points(Start start, int every, int timed) {
        reset(start);
        edit_setting_on_the_gateway();
        install_wrappers();
        root().put_executable(packages_->instrumented, kPackage);
        const auto began = std::chrono::steady_clock::now();
        const RunResult dry = root().run({std::string(kPackage)});
        const auto duration = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(dry.exited && dry.exit_code == 0) << dry.describe();
        dry_run_output_ = dry.out;
        std::vector<KillPoint> points;
        std::map<std::string, int> seen;
        std::istringstream calls(read_file(at("/data/calls")));
        int index = 0;
        for (std::string name; calls >> name;) {
            const int count = ++seen[name];
            for (const bool after : {false, true}) {
                if (index++ % every == 0) points.push_back({name, count, after});
            }
        }
        const auto total = std::chrono::duration_cast<std::chrono::microseconds>(duration);
        for (int i = 0; i < timed; ++i) {
            KillPoint point;
            if (i < timed - 4) {
                point.delay = total * (2 * i + 1) / (2 * (timed - 4));
            } else {
                // The last few milliseconds: the script's end, and the
                // package's clean-up, record and self-removal after it.
                point.delay = total - std::chrono::microseconds(600) * (timed - i);
            }
            points.push_back(point);
        }
        return points;
    }

    // `tight`: stat -f tells the script the file system has less free than
    // it uses, so it removes the fallback before the unpack, not beside it.
    void run_kill_harness(Start start, int every, int timed, std::size_t at_least, bool tight = false) {
        const bool legacy_folder = start == Start::legacy_folder;
        if (tight) write_file(at("/data/room-tight"), "");
        std::vector<KillPoint> points = kill_points(start, every, timed);
        if (start == Start::with_fallback) {
            EXPECT_NE(dry_run_output_.find(tight ? "removing the fallback tree first"
                                                 : "removing the fallback tree while the payload unpacks"),
                      std::string::npos)
                << dry_run_output_;
        }
        EXPECT_GE(points.size(), at_least) << "calls: " << read_file(at("/data/calls"));
        if (::testing::Test::HasFailure()) return;
        int killed = 0;
        for (const KillPoint& point : points) {
            const std::string where = point.describe();
            SCOPED_TRACE(where);
            reset(start);
            edit_setting_on_the_gateway();
            install_wrappers();
            root().put_executable(packages_->instrumented, kPackage);
            std::string output;
            if (run_and_kill(point, output)) {
                ++killed;
                expect_old_or_new(where, legacy_folder);
            }
            fs::remove_all(at("/data/killbin"));
            expect_next_run_completes(where);
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "output of the killed run:\n" << output;
                return;
            }
        }
        std::cout << "[   NOTE   ] " << points.size() << " kill points (" << points.size() - timed
                  << " aimed at commands), " << killed << " killed a run\n";
        // Every aimed point must have been reached.
        EXPECT_GE(static_cast<std::size_t>(killed), points.size() - static_cast<std::size_t>(timed));
    }

    // Puts the launcher at /data/launch; false (and a failure where gateway
    // tests are required) when no helper can be built.
    bool place_launcher() {
        std::string why;
        const auto launcher = launcher_for(arch(), why);
        if (!launcher) {
            if (gateway_required()) ADD_FAILURE() << why;
            return false;
        }
        root().put_executable(*launcher, "/data/launch");
        return true;
    }

    // The upgrade with extra launcher options; skips when no helper can be built.
    RunResult run_launched(const std::vector<std::string>& options, const fs::path& package,
                           std::vector<std::string> args = {}) {
        if (!place_launcher()) return RunResult{};
        root().put_executable(package, kPackage);
        std::vector<std::string> argv = {"/data/launch"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(std::string(kPackage));
        argv.insert(argv.end(), args.begin(), args.end());
        return root().run(argv);
    }

    std::unique_ptr<GatewayRoot> root_;
    const Packages* packages_ = nullptr;
    std::unique_ptr<TempDir> template_;
    std::string dry_run_output_;  // of kill_points' run
};

// ---- kills ---------------------------------------------------------------------

TEST_P(UpgradeSafetyTest, AKillAtAnyPointLeavesTheOldOrTheNewTreeAndTheNextRunCompletes) {
    // Every point natively; a sample under emulation, where each run is slower.
    const bool emulated = arch() != Arch::native;
    // From the state an upgrade leaves: the installed tree and a fallback,
    // whose removal while the payload unpacks is then among the points.
    run_kill_harness(Start::with_fallback, emulated ? 2 : 1, emulated ? 8 : 20, emulated ? 20 : 50);
}

TEST_P(UpgradeSafetyTest, AKillAtAnyPointWhileTheFallbackIsRemovedFirstLeavesTheOldOrTheNewTree) {
    // Where the file system is short of room the fallback goes before the
    // unpack; a sample of the points, the unpack's own being the same.
    run_kill_harness(Start::with_fallback, arch() != Arch::native ? 6 : 3, 4, 10, true);
}

TEST_P(UpgradeSafetyTest, AKillDuringTheMigrationFromAPlainFolderIsRepairedByTheNextRun) {
    run_kill_harness(Start::legacy_folder, arch() != Arch::native ? 5 : 2, 4, 10);
}

// ---- a full install file system -------------------------------------------------

TEST_P(UpgradeSafetyTest, AFullInstallFileSystemFailsCleanlyAndKeepsTheOldTree) {
    // The installed tree alone, and with the fallback tree an upgrade before
    // it kept, which the script removes beside the unpack where the file
    // system has as much free as it uses, and before it otherwise.
    copy_tree(template_->path() / "opt", at("/data/template"));
    copy_tree(template_->path() / "opt", at("/data/template-fallback"));
    copy_tree(template_->path() / "opt" / ".quibor_app.1", at("/data/template-fallback/.quibor_app.2"));
    // A setting of the gateway, so that keeping it (a copy) is among the steps.
    for (const char* from : {"/data/template", "/data/template-fallback"})
        write_file(at(std::string(from) + "/.quibor_app.1/etc/app.conf"), kEditedSetting);
    root().put_executable(packages_->new_sample, "/data/new-package");
    // Space left for the upgrade, in KiB, and inodes left; -1: not limited.
    // With inodes for the new tree and the staging's work files, the unpack
    // passes, and the copy of the kept setting, the record of the conffiles
    // and the pending mark in turn find none left.
    const long tree = static_cast<long>(packages_->new_kept.size());
    const struct {
        long free_kib;
        long free_inodes;
    } levels[] = {{-1, -1}, {0, -1}, {16, -1}, {100, -1}, {250, -1}, {-1, 0}, {-1, 3}, {-1, 20}, {-1, 33}, {-1, 35},
                  {-1, 38}, {-1, 41}, {-1, tree + 10}, {-1, tree + 11}, {-1, tree + 12}, {-1, tree + 13}};
    int failed = 0, beside = 0, first = 0;
    for (const char* from : {"/data/template", "/data/template-fallback"}) {
        for (const auto& level : levels) {
            const std::string where = std::string(from) + ", free KiB " + std::to_string(level.free_kib) +
                                      ", inodes " + std::to_string(level.free_inodes);
            SCOPED_TRACE(where);
            clear_folder(at("/tmp"));
            fs::remove_all(at("/data/after"));
            fs::create_directories(at("/data/after"));
            fs::remove(at("/data/hooks.log"));
            write_file(at(kRecord), build_info("old"));
            root().put_executable(packages_->new_sample, kPackage);
            // Inodes: the old installation's, plus the root folder, plus those left.
            const long used_inodes = static_cast<long>(listing(at(from)).size()) + 1;
            std::string command =
                "mount -t tmpfs -o size=4m" +
                (level.free_inodes >= 0 ? ",nr_inodes=" + std::to_string(used_inodes + level.free_inodes) : "") +
                " tmpfs /opt || exit 90\n"
                "cp -a " + std::string(from) + "/. /opt/ || exit 91\n";
            if (level.free_kib >= 0) {
                command += "dd if=/dev/zero of=/opt/.filler bs=4096 2>/dev/null\n"
                           "size=$(stat -c %s /opt/.filler)\n"
                           "truncate -s $((size - " + std::to_string(level.free_kib * 1024) + ")) /opt/.filler || exit 92\n";
            }
            command += "/data/package; echo $? > /data/status\n"
                       "rm -f /opt/.filler\n"
                       "cp -a /opt/. /data/after/\n";
            const RunResult result = root().shell(command);
            ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
            if (result.out.find("removing the fallback tree while the payload unpacks") != std::string::npos) ++beside;
            if (result.out.find("removing the fallback tree first") != std::string::npos) ++first;
            const int status = std::stoi(read_file(at("/data/status")));
            if (status == 0) {
                EXPECT_EQ(listing(at("/data/after/quibor_app")), packages_->new_kept) << result.describe();
                EXPECT_EQ(read_file(at(kRecord)), build_info("new"));
                EXPECT_EQ(names_in(at("/data/after")),
                          (std::set<std::string>{"quibor_app", ".quibor_app.1", ".quibor_app.2"}));
            } else {
                ++failed;
                EXPECT_EQ(listing(at("/data/after/quibor_app")), packages_->old_edited) << result.describe();
                EXPECT_NE(result.err.find("quibor-upgrade: error: "), std::string::npos) << result.err;
                EXPECT_NE(result.err.find("Error, upgrade script has terminated with " + std::to_string(status) + "!"),
                          std::string::npos)
                    << result.err;
                // A failed unpack tells every stage's status, and "?" for one
                // that the full file system kept from being written; no guess.
                if (result.err.find("unpacking the payload failed") != std::string::npos) {
                    EXPECT_NE(result.err.find("dump "), std::string::npos) << result.err;
                    EXPECT_NE(result.err.find(", tar "), std::string::npos) << result.err;
                }
                EXPECT_EQ(result.err.find("exited with no status"), std::string::npos) << result.err;
                // Nothing else is left; a fallback stays whole if the run
                // failed before it reached it (no room for the lock).
                const auto left = names_in(at("/data/after"));
                EXPECT_TRUE(left == (std::set<std::string>{"quibor_app", ".quibor_app.1"}) ||
                            (from == std::string("/data/template-fallback") &&
                             left == (std::set<std::string>{"quibor_app", ".quibor_app.1", ".quibor_app.2"}) &&
                             listing(at("/data/after/.quibor_app.2")) == packages_->old_tree))
                    << "left over: " << names_text(left) << " " << result.describe();
                EXPECT_FALSE(fs::exists(at(kRecord)));
            }
            EXPECT_EQ(names_in(at("/tmp")), std::set<std::string>{});
        }
    }
    std::cout << "[   NOTE   ] " << failed << " runs failed; with the fallback, " << beside
              << " removed it beside the unpack, " << first << " before it\n";
    EXPECT_GE(failed, 12) << "the levels no longer reach a full file system";
    // With the fallback, roomy levels remove it beside the unpack, tight ones first.
    EXPECT_GE(beside, 1);
    EXPECT_GE(first, 6);
}

// ---- hostile local users and odd starting conditions ---------------------------

// The package is started again for its payload, so a file that someone else
// could replace would run their code as root: refused, and nothing changes.
TEST_P(UpgradeSafetyTest, APackageFileThatAnotherUserCouldReplaceIsRefused) {
    struct Case {
        std::string name;
        std::string folder;
        fs::perms folder_mode;
        fs::perms file_mode;
        bool other_owner;
        bool refused;
        fs::perms above_mode = fs::perms(0755);  // of /data/drop, when the folder is below it
    };
    const std::vector<Case> cases = {
        {"group-writable file", "/data", fs::perms(0755), fs::perms(0775), false, true},
        {"world-writable file", "/data", fs::perms(0755), fs::perms(0757), false, true},
        {"world-writable folder", "/data/drop", fs::perms(0777), fs::perms(0755), false, true},
        {"sticky world-writable folder", "/data/drop", fs::perms(01777), fs::perms(0755), false, false},
        {"file of another user", "/data", fs::perms(0755), fs::perms(0755), true, true},
        // Whoever may rename a folder on the way may put another folder there.
        {"folder below a world-writable one", "/data/drop/up", fs::perms(0755), fs::perms(0755), false, true,
         fs::perms(0777)},
        {"folder below a sticky world-writable one", "/data/drop/up", fs::perms(0755), fs::perms(0755), false,
         false, fs::perms(01777)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && ::geteuid() != 0) {
            std::cout << "[   NOTE   ] " << c.name << ": not checked, giving a file away needs root\n";
            continue;
        }
        reset();
        fs::create_directories(at(c.folder));
        fs::permissions(at(c.folder), c.folder_mode);
        if (c.folder.starts_with("/data/drop/")) fs::permissions(at("/data/drop"), c.above_mode);
        const std::string package = c.folder + "/package";
        root().put_executable(packages_->new_sample, package);
        fs::permissions(root().host(package), c.file_mode);
        if (c.other_owner) {
            ASSERT_EQ(::chown(root().host(package).c_str(), 12345, 12345), 0);
        }
        const RunResult result = root().run({package});
        ASSERT_TRUE(result.exited) << result.describe();
        if (c.refused) {
            EXPECT_NE(result.exit_code, 0) << result.describe();
            EXPECT_NE(result.err.find("refusing "), std::string::npos) << result.err;
            EXPECT_EQ(listing(at(kInstalled)), packages_->old_tree);
        } else {
            EXPECT_EQ(result.exit_code, 0) << result.describe();
            EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
        }
        fs::remove_all(at("/data/drop"));
    }
}

// Replaced (by a rename, as an uploader could) after the start and before the
// payload is read: what is hashed is what is unpacked, so the other payload
// fails the digest of the package that was started and nothing is installed.
TEST_P(UpgradeSafetyTest, APackageReplacedBeforeTheUnpackInstallsNothing) {
    reset();
    root().put_executable(packages_->evil, "/data/evil");
    root().put_executable(packages_->swapping, kPackage);
    const RunResult result = root().run({std::string(kPackage)});
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_NE(result.exit_code, 0) << result.describe();
    // The mismatch shows that the dump came from the other file.
    EXPECT_NE(result.err.find("payload digest mismatch"), std::string::npos) << result.err;
    EXPECT_EQ(listing(at(kInstalled)), packages_->old_tree);
    EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1"}));
}

// A payload that fails its digest while the fallback tree is being removed
// beside the unpack: the removal ends before the run does, and only the
// installed tree is left.
TEST_P(UpgradeSafetyTest, AFailedUnpackBesideTheFallbacksRemovalLeavesTheInstalledTreeAlone) {
    reset(Start::with_fallback);
    root().put_executable(packages_->wrong_digest, kPackage);
    const RunResult result = root().run({std::string(kPackage)});
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_NE(result.out.find("removing the fallback tree while the payload unpacks"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("payload digest mismatch"), std::string::npos) << result.err;
    EXPECT_EQ(listing(at(kInstalled)), packages_->old_tree);
    EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1"}));
}

// With umask 000 the stored script is still 0600 (nobody else can rewrite it
// before the shell reads it) and the record 0644.
TEST_P(UpgradeSafetyTest, Umask000LeavesNoFileWritableByOthers) {
    reset();
    const RunResult result = run_launched({"--umask", "000"}, packages_->probe);
    if (!result.exited && result.signal == 0) GTEST_SKIP() << "no launcher";
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_TRUE(read_file(at("/data/script-mode")).starts_with("-rw------- ")) << read_file(at("/data/script-mode"));
    struct stat record {};
    ASSERT_EQ(::stat(at(kRecord).c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 07777, 0644u);
}

// A FIFO at the record path would block an open for writing for ever: the
// upgrade still ends, with the script's status, and the FIFO stays.
TEST_P(UpgradeSafetyTest, AFifoAtTheRecordPathDoesNotBlockThePackage) {
    reset();
    fs::remove(at(kRecord));
    ASSERT_EQ(::mkfifo(at(kRecord).c_str(), 0644), 0);
    root().put_executable(packages_->new_sample, kPackage);
    const RunResult result = root().run({std::string(kPackage)});
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(at(kRecord))));
    EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
    EXPECT_FALSE(fs::exists(at(kPackage)));
}

// Started with SIGCHLD ignored (inherited across exec): the upgrade that
// succeeded is reported as success, recorded, and the package removes itself.
TEST_P(UpgradeSafetyTest, AnInheritedIgnoredSigchldStillEndsInSuccess) {
    reset();
    const RunResult result = run_launched({"--ignore-sigchld"}, packages_->new_sample);
    if (!result.exited && result.signal == 0) GTEST_SKIP() << "no launcher";
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
    EXPECT_EQ(read_file(at(kRecord)), build_info("new"));
    EXPECT_FALSE(fs::exists(at(kPackage)));
}

// Inherited twice, the caller's digest and package path must not reach the
// shell: it sees exactly one of each, the package's own.
TEST_P(UpgradeSafetyTest, DuplicateInheritedEntriesReachTheScriptAsOne) {
    reset();
    const std::string forged = "FW_SHA256SUM=" + std::string(64, 'a');
    const RunResult result = run_launched({"--env", forged, "--env", forged, "--env", "FWQBX_ELFILE=/data/forged",
                                           "--env", "FWQBX_ELFILE=/data/forged"},
                                          packages_->probe);
    if (!result.exited && result.signal == 0) GTEST_SKIP() << "no launcher";
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    std::istringstream lines(read_file(at("/data/environment")));
    std::vector<std::string> digests, elfiles;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("FW_SHA256SUM=")) digests.push_back(line);
        if (line.starts_with("FWQBX_ELFILE=")) elfiles.push_back(line);
    }
    ASSERT_EQ(digests.size(), 1u) << read_file(at("/data/environment"));
    EXPECT_NE(digests[0], forged);
    EXPECT_EQ(elfiles, std::vector<std::string>{"FWQBX_ELFILE=/data/package"});
}

// -n installs but runs no maintainer script: the record matches the tree.
TEST_P(UpgradeSafetyTest, DashNInstallsWithoutHooksAndTheRecordMatches) {
    reset();
    root().put_executable(packages_->new_sample, kPackage);
    const RunResult result = root().run({std::string(kPackage), "-n"});
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
    EXPECT_EQ(read_file(at(kRecord)), build_info("new"));
    EXPECT_FALSE(fs::exists(at("/data/hooks.log")));
}

// The installed tree's prerm before the switch, the new tree's postinst after
// it; a failing hook leaves (or puts back) the previous tree, started again.
TEST_P(UpgradeSafetyTest, MaintainerScriptsRunInOpkgsOrderAndAFailureSwitchesBack) {
    const struct {
        std::string name;
        std::string fail;  // the marker that makes a hook fail
        int status;
        std::string hooks;
    } cases[] = {
        {"both succeed", "", 0, "v1 prerm upgrade v2\nv2 postinst configure\nv2 check\n"},
        {"the new postinst fails", "/data/fail-postinst-v2", 1,
         "v1 prerm upgrade v2\nv2 postinst configure\nv1 postinst abort-upgrade v2\n"},
        {"the old prerm fails", "/data/fail-prerm-v1", 1, "v1 prerm upgrade v2\nv1 postinst abort-upgrade v2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (!c.fail.empty()) write_file(at(c.fail), "");
        root().put_executable(packages_->new_sample, kPackage);
        const RunResult result = root().run({std::string(kPackage)});
        if (!c.fail.empty()) fs::remove(at(c.fail));
        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, c.status) << result.describe();
        EXPECT_EQ(read_file(at("/data/hooks.log")), c.hooks);
        if (c.status == 0) {
            EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
        } else {
            EXPECT_EQ(listing(at(kInstalled)), packages_->old_tree);
            EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1"}));
            EXPECT_FALSE(fs::exists(at(kRecord)));
        }
    }
}

// A failure after the installed tree's prerm stopped it, before the switch
// (here a folder in the way of the next link), starts that tree again.
TEST_P(UpgradeSafetyTest, AFailureBetweenThePrermAndTheSwitchStartsThePreviousTreeAgain) {
    for (const Start start : {Start::installed, Start::legacy_folder}) {
        SCOPED_TRACE(start == Start::installed ? "installed as a link" : "installed as a plain folder");
        reset(start);
        write_file(at("/data/on-prerm-v1"), "#!/bin/sh\nmkdir /opt/.quibor_app.link\n", fs::perms(0755));
        root().put_executable(packages_->new_sample, kPackage);
        const RunResult result = root().run({std::string(kPackage)});
        fs::remove(at("/data/on-prerm-v1"));
        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, 1) << result.describe();
        EXPECT_EQ(read_file(at("/data/hooks.log")), "v1 prerm upgrade v2\nv1 postinst abort-upgrade v2\n");
        EXPECT_EQ(listing(at(kInstalled)), packages_->old_tree);
        const std::set<std::string> left = start == Start::installed
                                               ? std::set<std::string>{"quibor_app", ".quibor_app.1"}
                                               : std::set<std::string>{"quibor_app"};
        EXPECT_EQ(names_in(at("/opt")), left);
        EXPECT_FALSE(fs::exists(at(kRecord)));
    }
}

// A TERM to the script's shell after the switch (while the new postinst runs):
// exit status non-zero means not installed, so the previous tree is switched
// back and started again.
TEST_P(UpgradeSafetyTest, ATermAfterTheSwitchSwitchesBackToThePreviousTree) {
    reset();
    // The outermost process that runs the stored script is its shell.
    write_file(at("/data/on-postinst-v2"),
               "#!/bin/sh\n"
               "p=$PPID shell=\n"
               "while [ \"$p\" -gt 1 ]; do\n"
               "    case $(tr '\\0' ' ' < /proc/$p/cmdline) in *quibor_upgrade.sh*) shell=$p ;; esac\n"
               "    read -r stat < /proc/$p/stat\n"
               "    set -- ${stat##*) }\n"
               "    p=$2\n"
               "done\n"
               "kill -TERM \"$shell\"\n",
               fs::perms(0755));
    root().put_executable(packages_->new_sample, kPackage);
    const RunResult result = root().run({std::string(kPackage)});
    fs::remove(at("/data/on-postinst-v2"));
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.describe();
    EXPECT_EQ(read_file(at("/data/hooks.log")),
              "v1 prerm upgrade v2\nv2 postinst configure\nv1 postinst abort-upgrade v2\n");
    EXPECT_EQ(listing(at(kInstalled)), packages_->old_tree);
    EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1"}));
    EXPECT_FALSE(fs::exists(at(kRecord)));
}

// What the earlier version of the script left when it was killed between its
// two renames: no quibor_app, the old tree aside, staging and status folders
// named after dead shells. The next run restores, removes and installs.
TEST_P(UpgradeSafetyTest, WhatTheEarlierScriptLeftIsRepairedAndRemoved) {
    reset();
    clear_folder(at("/opt"));
    copy_tree(template_->path() / "opt" / ".quibor_app.1", at("/opt/.quibor_app.old.4242"));
    fs::create_directories(at("/opt/.quibor_app.new.4343/quibor_app/half"));
    fs::create_directories(at("/opt/.quibor_status.AbC123"));
    write_file(at("/opt/.quibor_status.AbC123/tar"), "1\n");
    root().put_executable(packages_->new_sample, kPackage);
    const RunResult result = root().run({std::string(kPackage)});
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_NE(result.out.find("restored the tree of an interrupted upgrade"), std::string::npos) << result.out;
    EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
    EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1", ".quibor_app.2"}));
    // The restored tree ran its prerm before the switch.
    EXPECT_EQ(read_file(at("/data/hooks.log")), "v1 prerm upgrade v2\nv2 postinst configure\nv2 check\n");
}

// The earlier script, killed during its migration from a plain folder after
// it moved the folder aside, left no quibor_app and its next link ready as a
// plain link at .quibor_app.link, now the name of a folder: the next run
// completes that switch, then upgrades.
TEST_P(UpgradeSafetyTest, TheNextLinkTheEarlierScriptLeftReadyCompletesItsSwitch) {
    reset();
    fs::remove(at(kInstalled));
    copy_tree(at("/opt/.quibor_app.1"), at("/opt/.quibor_app.2"));
    fs::create_symlink(".quibor_app.1", at("/opt/.quibor_app.link"));
    root().put_executable(packages_->new_sample, kPackage);
    const RunResult result = root().run({std::string(kPackage)});
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_NE(result.out.find("completed the switch of an interrupted upgrade"), std::string::npos) << result.out;
    EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
    EXPECT_EQ(listing(at("/opt/.quibor_app.1")), packages_->old_tree);
    EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1", ".quibor_app.2"}));
    EXPECT_EQ(read_file(at("/data/hooks.log")), "v1 prerm upgrade v2\nv2 postinst configure\nv2 check\n");
}

// ---- umask 000 and another local user ------------------------------------------

// With umask 000, another user (65534) gets its turn at the staging folder
// just before tar unpacks into it and before tee opens the digest's FIFO: it
// can neither plant a maintainer script that root would run nor read the FIFO.
TEST_P(UpgradeSafetyTest, Umask000GivesAnotherUserNoWayIntoTheStaging) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user (uid 65534) needs root";
    reset();
    if (!place_launcher()) GTEST_SKIP() << "no launcher";
    root().put_executable(packages_->attacked, kPackage);
    write_file(at("/data/attack"), kAttacker, fs::perms(0755));
    const RunResult result = root().shell_with_all_users(
        "/data/launch --user 65534 -- /bin/sh /data/attack & attacker=$!\n"
        "/data/launch --umask 000 -- /data/package; echo $? > /data/status\n"
        "wait $attacker\n");
    if (result.exited && result.exit_code == 77 && result.err.find("unavailable: ") != std::string::npos) {
        GTEST_SKIP() << "no second user in the root here: " << result.err;
    }
    ASSERT_TRUE(result.exited && fs::exists(at("/data/status"))) << result.describe();
    EXPECT_EQ(read_file(at("/data/status")), "0\n") << result.describe();
    EXPECT_EQ(read_file(at("/var/tmp/plant")), "refused\n");
    EXPECT_EQ(read_file(at("/var/tmp/read")), "refused\n");
    EXPECT_FALSE(fs::exists(at("/var/tmp/planted-ran"))) << "root ran the other user's postinst";
    EXPECT_FALSE(fs::exists(at("/var/tmp/stolen")));
    EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
}

// The install folder gets trees that root runs: one that another user could
// write in, or rename (also by a folder above it), is refused before
// anything is touched; a missing one is made 0755 whatever the umask.
TEST_P(UpgradeSafetyTest, AnInstallFolderOthersCouldChangeIsRefusedAndAMissingOneIsMade0755) {
    struct Case {
        std::string name;
        std::string install_dir;
        std::string prepare;  // shell run in the root first
        std::string refusal;  // expected in the message; empty: installed
        std::string given_away = {};  // a folder given to user 12345 from outside (needs root)
        bool all_users = false;       // the root's namespace maps every user, 12345 too
    };
    const std::vector<Case> cases = {
        {"missing, two levels", "/data/apps/gw", "", ""},
        {"writable by others", "/opt", "chmod 0777 /opt", "/opt: it is writable by others (mode drwxrwxrwx"},
        {"sticky and writable by others", "/opt", "chmod 01777 /opt", "/opt: it is writable by others (mode drwxrwxrwt"},
        {"another user's", "/opt", "", "/opt: it belongs to user 12345, who is neither root nor user 0", "/opt", true},
        // Unmapped in the root's namespace, the owner shows as the overflow
        // user there, as root's folders do in an unprivileged sandbox: nobody
        // inside can act as it, so only the folder's mode counts.
        {"below a folder of an owner outside the namespace", "/data/gw", "mkdir -p /data/gw", "", "/data"},
        {"below a folder of an owner outside the namespace, writable by its group", "/data/gw",
         "mkdir -p /data/gw && chmod 0775 /data",
         "/data: it is writable by others (mode drwxrwxr-x, owner " + overflow_uid() +
             ", a user outside this user namespace)",
         "/data"},
        {"below a folder writable by others", "/data/drop/apps", "mkdir -p /data/drop/apps && chmod 0777 /data/drop",
         "/data/drop: it is writable by others"},
        {"missing, below a folder writable by others", "/data/drop/apps", "mkdir -p /data/drop && chmod 0777 /data/drop",
         "/data/drop: it is writable by others"},
        {"reached through a link into a folder writable by others", "/data/via",
         "mkdir -p /data/drop/apps && chmod 0777 /data/drop && ln -s drop/apps /data/via",
         "/data/drop: it is writable by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.given_away.empty() && ::geteuid() != 0) {
            std::cout << "[   NOTE   ] " << c.name << ": not checked, giving a folder away needs root\n";
            continue;
        }
        reset();
        if (!c.prepare.empty()) {
            const RunResult prepared = root().shell(c.prepare);
            ASSERT_TRUE(prepared.exited && prepared.exit_code == 0) << prepared.describe();
        }
        // The root's namespace maps no other user: given away from outside.
        if (!c.given_away.empty()) {
            ASSERT_EQ(::chown(at(c.given_away).c_str(), 12345, 12345), 0);
        }
        const std::vector<std::string> launch = {"--umask", "000", "--env", "QUIBOR_INSTALL_DIR=" + c.install_dir};
        RunResult result;
        if (c.all_users) {
            if (!place_launcher()) GTEST_SKIP() << "no launcher";
            root().put_executable(packages_->new_sample, kPackage);
            result = root().shell_with_all_users("/data/launch --umask 000 --env QUIBOR_INSTALL_DIR=" + c.install_dir +
                                                 " -- " + std::string(kPackage));
            if (result.exited && result.exit_code == 77 && result.err.find("unavailable: ") != std::string::npos) {
                std::cout << "[   NOTE   ] " << c.name << ": not checked, no other user in the root here\n";
                ASSERT_EQ(::chown(at(c.given_away).c_str(), 0, 0), 0);
                continue;
            }
        } else {
            result = run_launched(launch, packages_->new_sample);
        }
        if (!result.exited && result.signal == 0) GTEST_SKIP() << "no launcher";
        ASSERT_TRUE(result.exited) << result.describe();
        if (c.refusal.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.describe();
            EXPECT_EQ(listing(at(c.install_dir + "/quibor_app")), packages_->new_tree);
            if (c.install_dir == "/data/apps/gw") {
                for (const std::string folder : {"/data/apps", "/data/apps/gw"}) {
                    EXPECT_EQ(fs::status(at(folder)).permissions(), fs::perms(0755)) << folder;
                }
            }
            EXPECT_EQ(fs::status(at(c.install_dir + "/.quibor_app.1")).permissions(), fs::perms(0755));
        } else {
            EXPECT_EQ(result.exit_code, 1) << result.describe();
            EXPECT_NE(result.err.find("refusing"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
            const std::set<std::string> untouched =
                c.install_dir == "/opt" ? std::set<std::string>{"quibor_app", ".quibor_app.1"} : std::set<std::string>{};
            EXPECT_EQ(names_in(at(c.install_dir)), untouched);
        }
        EXPECT_EQ(listing(at(kInstalled)), c.install_dir == "/opt" && c.refusal.empty() ? packages_->new_tree
                                                                                         : packages_->old_tree);
        fs::permissions(at("/opt"), fs::perms(0755));
        if (!c.given_away.empty()) {
            ASSERT_EQ(::chown(at(c.given_away).c_str(), 0, 0), 0);
        }
        fs::permissions(at("/data"), fs::perms(0755));
        (void)root().shell("rm -rf /data/drop /data/via /data/apps /data/gw");
    }
}

// ---- two upgrades at once ---------------------------------------------------------

// A second upgrade, started a few milliseconds after the first or while the
// first runs its prerm, waits for the first to end and then installs (or,
// with QUIBOR_LOCK_WAIT=0, fails at once with status 75 and touches
// nothing). Never a hang (every wait here is bounded), never status 0 for an
// incomplete tree, never one run's tree removed by the other.
TEST_P(UpgradeSafetyTest, TwoUpgradesAtOnceRunOneAfterTheOther) {
    struct Case {
        std::string name;
        std::string second_starts;  // shell run between the two starts
        std::string second_env;
        bool second_gives_up = false;
    };
    const std::string in_prerm =
        "n=0; while [ ! -e /data/first-in-prerm ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n + 1)); done\n";
    std::vector<Case> cases = {
        {"0 ms apart", "", ""},
        {"15 ms apart", "sleep 0.015\n", ""},
        {"45 ms apart", "sleep 0.045\n", ""},
        {"while the first runs its prerm", in_prerm, ""},
        {"while the first runs its prerm, waiting for nothing", in_prerm, "QUIBOR_LOCK_WAIT=0 ", true},
    };
    if (arch() != Arch::native) cases.erase(cases.begin() + 1, cases.begin() + 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        for (const char* name : {"/data/hang", "/data/first-in-prerm", "/data/out1", "/data/out2"}) fs::remove(at(name));
        // The first run's prerm goes on once the second has waited or given up.
        write_file(at("/data/on-prerm-v1"),
                   "#!/bin/sh\n"
                   ": > /data/first-in-prerm\n"
                   "n=0\n"
                   "until grep -q 'waiting for the upgrade\\|is still running' /data/out2 2>/dev/null || [ $n -ge 600 ]; do\n"
                   "    sleep 0.05; n=$((n + 1))\n"
                   "done\n",
                   fs::perms(0755));
        if (c.second_starts != in_prerm) fs::remove(at("/data/on-prerm-v1"));
        root().put_executable(packages_->new_sample, kPackage);
        root().put_executable(packages_->evil, "/data/package2");
        const RunResult result = root().shell(
            "/data/package > /data/out1 2>&1 & first=$!\n" + c.second_starts + c.second_env +
            "/data/package2 > /data/out2 2>&1 & second=$!\n"
            "( sleep 150; : > /data/hang; kill -KILL $first $second ) 2>/dev/null & watchdog=$!\n"
            "wait $first; echo $? > /data/status1\n"
            "wait $second; echo $? > /data/status2\n"
            "kill $watchdog\n");
        fs::remove(at("/data/on-prerm-v1"));
        ASSERT_TRUE(result.exited) << result.describe();
        ASSERT_FALSE(fs::exists(at("/data/hang"))) << "an upgrade hung";
        const std::string out1 = read_file(at("/data/out1")), out2 = read_file(at("/data/out2"));
        const std::string hooks = fs::exists(at("/data/hooks.log")) ? read_file(at("/data/hooks.log")) : "";
        const std::string both = "first:\n" + out1 + "second:\n" + out2 + "hooks:\n" + hooks;
        if (c.second_gives_up) {
            EXPECT_EQ(read_file(at("/data/status1")), "0\n") << both;
            EXPECT_EQ(read_file(at("/data/status2")), "75\n") << both;
            EXPECT_NE(out2.find("is still running in /opt"), std::string::npos) << both;
            EXPECT_NE(out2.find("nothing was changed"), std::string::npos) << both;
            EXPECT_EQ(hooks, "v1 prerm upgrade v2\nv2 postinst configure\nv2 check\n");
            EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
            EXPECT_EQ(listing(at("/opt/.quibor_app.1")), packages_->old_tree);
            continue;
        }
        struct Run {
            std::string status, out, version, product;
            const std::map<std::string, std::string>* tree;
        };
        const Run first{read_file(at("/data/status1")), out1, "v2", "new", &packages_->new_tree};
        const Run second{read_file(at("/data/status2")), out2, "evil", "evil", &packages_->evil_tree};
        // The runs that ran, in the order of their hooks. A package whose
        // shell found no script at all did nothing: the other package, ending,
        // removed the /tmp/quibor_upgrade.sh they share between its store and
        // its shell's start (natively a whole run can end within 45 ms).
        std::vector<const Run*> ran;
        for (const Run* run : {&first, &second}) {
            if (run->status == "0\n") {
                ran.push_back(run);
                continue;
            }
            EXPECT_EQ(run->status, "2\n") << both;
            EXPECT_NE(run->out.find("can't open '/tmp/quibor_upgrade.sh'"), std::string::npos) << both;
            EXPECT_NE(c.second_starts, in_prerm) << both;
        }
        ASSERT_FALSE(ran.empty()) << both;
        std::sort(ran.begin(), ran.end(), [&](const Run* a, const Run* b) {
            return hooks.find("prerm upgrade " + a->version) < hooks.find("prerm upgrade " + b->version);
        });
        // Each ran its hooks whole, one after the other; only the later one
        // may have waited, and did when it started during the other's prerm.
        std::string expected_hooks, from = "v1";
        for (const Run* run : ran) {
            expected_hooks += from + " prerm upgrade " + run->version + "\n" + run->version + " postinst configure\n" +
                              run->version + " check\n";
            from = run->version;
        }
        EXPECT_EQ(hooks, expected_hooks) << both;
        EXPECT_EQ(ran.front()->out.find("waiting for the upgrade"), std::string::npos) << both;
        if (c.second_starts == in_prerm) {
            ASSERT_EQ(ran.size(), 2u) << both;
            EXPECT_EQ(ran.back(), &second) << both;
            EXPECT_NE(second.out.find("waiting for the upgrade"), std::string::npos) << both;
        }
        // The later run's tree is installed, the tree before it the fallback.
        EXPECT_EQ(listing(at(kInstalled)), *ran.back()->tree) << both;
        const std::string fallback = fs::read_symlink(at(kInstalled)) == ".quibor_app.1" ? "/opt/.quibor_app.2"
                                                                                       : "/opt/.quibor_app.1";
        EXPECT_EQ(listing(at(fallback)), ran.size() == 2 ? *ran.front()->tree : packages_->old_tree) << both;
        EXPECT_EQ(fs::exists(at(kRecord)) ? read_file(at(kRecord)) : "(none)", build_info(ran.back()->product));
        EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1", ".quibor_app.2"}));
    }
}

// The lock of a run that is gone (its shell KILLed, the gateway rebooted) is
// taken over at once, as is a dead waiter's claim to remove it; nothing of
// either stays.
TEST_P(UpgradeSafetyTest, ALockOfARunThatIsGoneIsTakenOverAtOnce) {
    std::string boot = read_file("/proc/sys/kernel/random/boot_id");
    boot = boot.substr(0, boot.find('-'));
    const std::string dead = "999999.4242." + boot;  // no such PID in the root's namespace
    struct Case {
        std::string name;
        std::map<std::string, std::string> links;  // name in /opt -> target
    };
    const std::vector<Case> cases = {
        {"a dead shell of this boot", {{".quibor_app.lock", dead}}},
        {"a shell of an earlier boot", {{".quibor_app.lock", "1.1.00000000"}}},
        {"a dead shell and the claim of a dead waiter",
         {{".quibor_app.lock", dead}, {".quibor_app.lock." + dead, "999998.4343." + boot}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        for (const auto& [name, target] : c.links) fs::create_symlink(target, at("/opt/" + name));
        root().put_executable(packages_->new_sample, kPackage);
        const RunResult result = root().run({std::string(kPackage)});
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        EXPECT_EQ(result.out.find("waiting"), std::string::npos) << result.out;
        EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
        EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1", ".quibor_app.2"}));
    }
}

// ---- a KILL of the script's shell ---------------------------------------------------

// KILL can't be trapped: the shell killed while the new tree's postinst runs
// leaves the new tree switched in, uncommitted, and the package reports 1 and
// removes the record. The next run, whatever it installs, first stops the new
// tree (its prerm), rolls back to the previous tree and starts it again
// (postinst abort-upgrade).
TEST_P(UpgradeSafetyTest, AKillOfTheShellAfterTheSwitchIsRolledBackByTheNextRun) {
    struct Case {
        std::string name;
        bool next_installs;
        bool first_install = false;
    };
    for (const Case& c : {Case{"the next run installs", true}, Case{"the next run fails its digest", false},
                          Case{"a first install, the next run fails its digest", false, true}}) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.first_install) {
            clear_folder(at("/opt"));
            fs::remove(at(kRecord));
        }
        // The outermost process that runs the stored script is its shell.
        write_file(at("/data/on-postinst-v2"),
                   "#!/bin/sh\n"
                   "p=$PPID shell=\n"
                   "while [ \"$p\" -gt 1 ]; do\n"
                   "    case $(tr '\\0' ' ' < /proc/$p/cmdline) in *quibor_upgrade.sh*) shell=$p ;; esac\n"
                   "    read -r stat < /proc/$p/stat\n"
                   "    set -- ${stat##*) }\n"
                   "    p=$2\n"
                   "done\n"
                   "kill -KILL \"$shell\"\n",
                   fs::perms(0755));
        root().put_executable(packages_->new_sample, kPackage);
        const RunResult killed = root().run({std::string(kPackage)});
        fs::remove(at("/data/on-postinst-v2"));
        ASSERT_TRUE(killed.exited) << killed.describe();
        EXPECT_EQ(killed.exit_code, 1) << killed.describe();
        EXPECT_TRUE(killed.err.ends_with("Error, upgrade script has terminated with 1!\n")) << killed.err;
        EXPECT_FALSE(fs::exists(at(kRecord)));
        // What the README says a status 1 from a killed shell may leave.
        EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
        EXPECT_TRUE(fs::exists(at("/opt/.quibor_app.pending")));

        root().put_executable(c.next_installs ? packages_->new_sample : packages_->wrong_digest, kPackage);
        const RunResult next = root().run({std::string(kPackage)});
        ASSERT_TRUE(next.exited) << next.describe();
        const std::string hooks = read_file(at("/data/hooks.log"));
        if (c.first_install) {
            EXPECT_NE(next.out.find("removed /opt/quibor_app: the first install by an interrupted upgrade was not "
                                    "committed"),
                      std::string::npos)
                << next.out;
            EXPECT_EQ(next.exit_code, 1) << next.describe();
            EXPECT_EQ(hooks, "v2 postinst configure\nv2 prerm remove\n");
            EXPECT_EQ(names_in(at("/opt")), std::set<std::string>{});
            continue;
        }
        EXPECT_NE(next.out.find("rolled /opt/quibor_app back to the previous tree"), std::string::npos) << next.out;
        if (c.next_installs) {
            EXPECT_EQ(next.exit_code, 0) << next.describe();
            EXPECT_EQ(hooks, "v1 prerm upgrade v2\nv2 postinst configure\nv2 prerm upgrade v1\n"
                             "v1 postinst abort-upgrade v2\nv1 prerm upgrade v2\nv2 postinst configure\nv2 check\n");
            EXPECT_EQ(listing(at(kInstalled)), packages_->new_tree);
            EXPECT_EQ(read_file(at(kRecord)), build_info("new"));
            EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1", ".quibor_app.2"}));
        } else {
            EXPECT_EQ(next.exit_code, 1) << next.describe();
            EXPECT_NE(next.err.find("payload digest mismatch"), std::string::npos) << next.err;
            EXPECT_EQ(hooks, "v1 prerm upgrade v2\nv2 postinst configure\nv2 prerm upgrade v1\n"
                             "v1 postinst abort-upgrade v2\n");
            EXPECT_EQ(listing(at(kInstalled)), packages_->old_tree);
            EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1"}));
        }
    }
}

// Debian 11's BusyBox 1.30.1 natively; under emulation only Debian 12's, where
// every run is several times slower.
INSTANTIATE_TEST_SUITE_P(Roots, UpgradeSafetyTest,
                         ::testing::Values(RootKind(Arch::native), RootKind(Arch::aarch64),
                                           RootKind(Arch::native, Busybox::debian11)),
                         [](const ::testing::TestParamInfo<RootKind>& info) { return root_name(info.param); });

// ---- what a fleet relies on: the build, the gate, settings, the check ---------------

// What a device agent reads on the script's standard output: the steps in
// order, the conffiles kept, and the result, which must be the last line;
// `problem` tells what breaks that form.
struct AgentView {
    std::vector<std::string> steps, kept;
    std::string result, problem;
};

AgentView agent_view(const std::string& out) {
    AgentView view;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!view.result.empty()) view.problem += "a line after the result: " + line + "\n";
        if (line.starts_with("quibor-progress: ")) {
            view.steps.push_back(line.substr(17));
        } else if (line.starts_with("quibor-result: ")) {
            view.result = line.substr(15);
        } else if (line.starts_with("quibor-conffile: kept ")) {
            view.kept.push_back(line.substr(22));
        } else if (line.starts_with("quibor-") && !line.starts_with("quibor-upgrade: ")) {
            view.problem += "a line of no known kind: " + line + "\n";
        }
    }
    if (!std::regex_match(view.result, std::regex("ok|(refused|rolled-back|failed) [a-z]+(-[a-z]+)*"))) {
        view.problem += "no result of the documented form: '" + view.result + "'\n";
    }
    return view;
}

const std::vector<std::string> kEverySteps = {"lock",   "recover", "gate",     "unpack", "verified", "prepare",
                                               "prerm", "switch",  "postinst", "check",  "committed"};

// The same starting point as the safety tests (the old tree installed), on
// every machine the gateways have.
class FleetUpgradeTest : public UpgradeSafetyTest {
protected:
    RunResult upgrade(const fs::path& package, const std::map<std::string, std::string>& env = {},
                      const std::vector<std::string>& args = {}) {
        root().put_executable(package, kPackage);
        RunOptions options;
        options.env = base_environment();
        options.env.insert(env.begin(), env.end());
        std::vector<std::string> argv = {std::string(kPackage)};
        argv.insert(argv.end(), args.begin(), args.end());
        return root().run(argv, options);
    }
};

TEST_P(FleetUpgradeTest, AgentLinesNameEachStepAndEndWithTheResult) {
    const std::vector<std::string> up_to_postinst(kEverySteps.begin(), kEverySteps.begin() + 9);
    const struct {
        std::string name;
        const fs::path& package;
        std::vector<std::string> args;
        std::string fail;  // the marker that makes a hook fail
        int status;
        std::vector<std::string> steps;
        std::string result;
    } cases[] = {
        {"installed", packages_->new_sample, {}, "", 0, kEverySteps, "ok"},
        {"installed by -n, which runs no hooks", packages_->new_sample, {"-n"}, "", 0,
         {"lock", "recover", "gate", "unpack", "verified", "prepare", "switch", "committed"}, "ok"},
        {"refused", packages_->other_product, {}, "", 65, {"lock", "recover", "gate"}, "refused product"},
        {"rolled back", packages_->new_sample, {}, "/data/fail-postinst-v2", 1, up_to_postinst,
         "rolled-back postinst"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (!c.fail.empty()) write_file(at(c.fail), "");
        const RunResult result = upgrade(c.package, {}, c.args);
        if (!c.fail.empty()) fs::remove(at(c.fail));
        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, c.status) << result.describe();
        const AgentView view = agent_view(result.out);
        EXPECT_EQ(view.problem, "") << result.out;
        EXPECT_EQ(view.steps, c.steps) << result.out;
        EXPECT_EQ(view.result, c.result) << result.out;
    }
}

// Each tree carries the build it came from, byte for byte what its package's
// -i printed: the installed build stays known when the package removed the
// record in /etc after a failure.
TEST_P(FleetUpgradeTest, EachTreeCarriesTheBuildItCameFrom) {
    const struct {
        std::string name;
        const fs::path& package;
        std::string fail;
        int status;
        std::string record;  // in the installed tree afterwards
    } cases[] = {
        {"installed", packages_->new_sample, "", 0, build_info("new")},
        {"rolled back after a failed postinst", packages_->new_sample, "/data/fail-postinst-v2", 1, build_info("old")},
        {"the payload failed its digest", packages_->wrong_digest, "", 1, build_info("old")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        root().put_executable(c.package, kPackage);
        const RunResult info = root().run({std::string(kPackage), "-i"});
        ASSERT_TRUE(info.exited && info.exit_code == 0) << info.describe();
        if (!c.fail.empty()) write_file(at(c.fail), "");
        const RunResult result = upgrade(c.package);
        if (!c.fail.empty()) fs::remove(at(c.fail));
        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, c.status) << result.describe();
        EXPECT_EQ(read_file(at(std::string(kInstalled) + "/" + std::string(kBuildRecord))), c.record);
        if (c.status == 0) {
            EXPECT_EQ(c.record, info.out);
            EXPECT_EQ(read_file(at(kRecord)), info.out);
        } else {
            EXPECT_FALSE(fs::exists(at(kRecord)));
        }
    }
}

// A package for another product, or of an older build than the installed
// tree's record, is refused before anything is unpacked, with status 65 and
// the variable that allows it; a first install has nothing to compare.
TEST_P(FleetUpgradeTest, TheGateRefusesAnotherProductOrAnOlderBuildUnlessAllowed) {
    const fs::path& tree = packages_->new_source;
    const auto other = listing_with(tree, records_of(tree, build_info("other", "another-gw")));
    const auto older = listing_with(tree, records_of(tree, build_info("older", "gw", "2026-11-01")));
    const struct {
        std::string name;
        const fs::path& package;
        std::map<std::string, std::string> env;
        int status;
        std::string result, message;
        const std::map<std::string, std::string>& installed;
        std::string install_dir = std::string(kInstalled);
    } cases[] = {
        {"another product", packages_->other_product, {}, 65, "refused product",
         "is for product 'another-gw', and /opt/quibor_app is 'gw' (QUIBOR_ALLOW_PRODUCT_CHANGE=1 allows it)",
         packages_->old_tree},
        {"another product, allowed", packages_->other_product, {{"QUIBOR_ALLOW_PRODUCT_CHANGE", "1"}}, 0, "ok",
         "for product 'another-gw' over 'gw' (QUIBOR_ALLOW_PRODUCT_CHANGE=1)", other},
        {"an older build", packages_->older, {}, 65, "refused downgrade",
         "built '2026-11-01', before the build of /opt/quibor_app (2026-11-20) (QUIBOR_ALLOW_DOWNGRADE=1 allows it)",
         packages_->old_tree},
        {"an older build, allowed", packages_->older, {{"QUIBOR_ALLOW_DOWNGRADE", "1"}}, 0, "ok",
         "built 2026-11-01 over one built 2026-11-20 (QUIBOR_ALLOW_DOWNGRADE=1)", older},
        {"an older build, another product allowed", packages_->older, {{"QUIBOR_ALLOW_PRODUCT_CHANGE", "1"}}, 65,
         "refused downgrade", "(QUIBOR_ALLOW_DOWNGRADE=1 allows it)", packages_->old_tree},
        {"an allowance of another value", packages_->older, {{"QUIBOR_ALLOW_DOWNGRADE", "yes"}}, 1, "refused usage",
         "QUIBOR_ALLOW_DOWNGRADE must be 0 or 1, not 'yes'", packages_->old_tree},
        {"a first install", packages_->other_product, {{"QUIBOR_INSTALL_DIR", "/data/fresh"}}, 0, "ok", "", other,
         "/data/fresh/quibor_app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const RunResult result = upgrade(c.package, c.env);
        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, c.status) << result.describe();
        EXPECT_EQ(agent_view(result.out).result, c.result) << result.out;
        EXPECT_NE((result.out + result.err).find(c.message), std::string::npos) << result.describe();
        EXPECT_EQ(listing(at(c.install_dir)), c.installed);
        if (c.status != 0) {
            EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1"}));
            EXPECT_FALSE(fs::exists(at("/data/hooks.log"))) << "the installed tree was stopped";
        }
        if (c.install_dir != kInstalled) {
            EXPECT_EQ(listing(at(kInstalled)), packages_->old_tree);
        }
        fs::remove_all(at("/data/fresh"));
    }
}

// A conffile changed on the gateway (or removed there) stays so across
// upgrades, the package's version beside it; one the gateway left as its
// package installed it takes the new package's version.
TEST_P(FleetUpgradeTest, SettingsChangedOnTheGatewayAreKeptAcrossTwoUpgrades) {
    reset();
    write_file(at(std::string(kInstalled) + "/etc/app.conf"), kEditedSetting);
    fs::remove(at(std::string(kInstalled) + "/etc/site.conf"));
    const struct {
        std::string name;
        const fs::path& package;
        std::map<std::string, std::string> env;
        const fs::path& source;
        std::string info, version;
    } upgrades[] = {
        {"to v2", packages_->new_sample, {}, packages_->new_source, build_info("new"), "v2"},
        // The record of the first upgrade tells the kept file from the one
        // it installed.
        {"then back to v1", packages_->old_sample, {{"QUIBOR_ALLOW_DOWNGRADE", "1"}}, packages_->old_source,
         build_info("old"), "v1"},
    };
    for (const auto& u : upgrades) {
        SCOPED_TRACE(u.name);
        const RunResult result = upgrade(u.package, u.env);
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        EXPECT_EQ(agent_view(result.out).kept, (std::vector<std::string>{"/etc/app.conf", "/etc/site.conf"}))
            << result.out;
        EXPECT_NE(result.out.find("kept /etc/app.conf as changed on this gateway; the package's version is "
                                  "/etc/app.conf.quibor-new"),
                  std::string::npos)
            << result.out;
        const auto expected = listing_with(u.source,
                                           with(records_of(u.source, u.info),
                                                {{"etc/app.conf", std::string(kEditedSetting)},
                                                 {"etc/app.conf.quibor-new", "app=" + u.version + "\n"},
                                                 {"etc/site.conf.quibor-new", "site=" + u.version + "\n"}}),
                                           false, {"etc/site.conf"});
        EXPECT_EQ(listing(at(kInstalled)), expected);
        EXPECT_EQ(read_file(at(std::string(kInstalled) + "/etc/radio.conf")), "radio=" + u.version + "\n");
    }
}

// Past its time limit a hook is ended with the processes it started, and the
// upgrade switches back as after a failure; a failing check too, once the
// new tree's prerm stopped it.
TEST_P(FleetUpgradeTest, AFailingOrHangingHookIsEndedAndTheUpgradeSwitchedBack) {
    const std::string hang = "#!/bin/sh\necho $$ >> /data/hung\nsleep 1000 &\necho $! >> /data/hung\nwait\n";
    const std::string back_from_check =
        "v1 prerm upgrade v2\nv2 postinst configure\nv2 check\nv2 prerm upgrade v1\nv1 postinst abort-upgrade v2\n";
    const struct {
        std::string name, file, content, result, hooks, message;
    } cases[] = {
        {"the check fails", "/data/fail-check-v2", "", "rolled-back check", back_from_check,
         "not installed: the new tree's check failed"},
        {"the check hangs", "/data/on-check-v2", hang, "rolled-back check-timeout", back_from_check,
         "check ran past its time limit of 2s (QUIBOR_CHECK_TIMEOUT) and was ended"},
        {"the prerm hangs", "/data/on-prerm-v1", hang, "rolled-back prerm-timeout",
         "v1 prerm upgrade v2\nv1 postinst abort-upgrade v2\n",
         "prerm upgrade v2 ran past its time limit of 2s (QUIBOR_HOOK_TIMEOUT) and was ended"},
        {"the postinst hangs", "/data/on-postinst-v2", hang, "rolled-back postinst-timeout",
         "v1 prerm upgrade v2\nv2 postinst configure\nv1 postinst abort-upgrade v2\n",
         "postinst configure ran past its time limit of 2s (QUIBOR_HOOK_TIMEOUT) and was ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fs::remove(at("/data/hung"));
        write_file(at(c.file), c.content, fs::perms(0755));
        root().put_executable(packages_->new_sample, kPackage);
        // Whether what the hook started still runs is seen in its namespace.
        const RunResult result = root().shell(
            "QUIBOR_HOOK_TIMEOUT=2 QUIBOR_CHECK_TIMEOUT=2 /data/package; echo $? > /data/status\n"
            "for p in $(cat /data/hung 2>/dev/null); do\n"
            "    { read -r s < /proc/$p/stat; } 2>/dev/null && case ${s##*) } in Z*) ;; *) echo \"runs: $p\" >&2 ;; esac\n"
            "done\n");
        fs::remove(at(c.file));
        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(read_file(at("/data/status")), "1\n") << result.describe();
        EXPECT_EQ(agent_view(result.out).result, c.result) << result.out;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("runs: "), std::string::npos) << "a process the hook started still runs";
        if (!c.content.empty()) {
            EXPECT_TRUE(fs::exists(at("/data/hung"))) << "the hook never hung";
        }
        EXPECT_EQ(read_file(at("/data/hooks.log")), c.hooks);
        EXPECT_EQ(listing(at(kInstalled)), packages_->old_tree);
        EXPECT_EQ(names_in(at("/opt")), (std::set<std::string>{"quibor_app", ".quibor_app.1"}));
        EXPECT_FALSE(fs::exists(at(kRecord)));
    }
}

// With armhf beside the safety tests' roots.
INSTANTIATE_TEST_SUITE_P(Roots, FleetUpgradeTest,
                         ::testing::Values(RootKind(Arch::native), RootKind(Arch::aarch64), RootKind(Arch::armhf),
                                           RootKind(Arch::native, Busybox::debian11)),
                         [](const ::testing::TestParamInfo<RootKind>& info) { return root_name(info.param); });

}  // namespace
}  // namespace quibor::testing
