// Emulated gateway roots for end-to-end tests: a root folder with BusyBox and
// glibc (made by make-root.sh), in which programs run chrooted in their own
// user, mount and PID namespace (through run-in-root.sh). The AArch64 and armhf
// roots run their programs under qemu-user, registered in a binfmt_misc
// instance of that namespace, so nothing of this machine is seen or changed.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace quibor::testing {

enum class Arch { native, aarch64, armhf };

// "native", "aarch64" or "armhf": the quibor-pack target and make-root.sh's --arch.
std::string_view arch_name(Arch arch);
inline void PrintTo(Arch arch, std::ostream* out) { *out << arch_name(arch); }

// Whose BusyBox the root runs: Debian 12's 1.35 or Debian 11's 1.30.1 (the
// oldest the sample script supports; native and AArch64 only).
enum class Busybox { debian12, debian11 };

// A root's machine and BusyBox. An Arch alone is a root with Debian 12's BusyBox.
struct RootKind {
    RootKind(Arch arch, Busybox busybox = Busybox::debian12) : arch(arch), busybox(busybox) {}
    Arch arch;
    Busybox busybox;
    auto operator<=>(const RootKind&) const = default;
};
// Test-name form: "Native", "AArch64", "Armhf", "NativeBusybox1_30", ...
std::string root_name(const RootKind& kind);
inline void PrintTo(const RootKind& kind, std::ostream* out) { *out << root_name(kind); }

// What stands in the way of gateway roots of this architecture here.
struct GatewayAvailability {
    std::optional<std::string> missing;  // this machine lacks something: skip
    std::optional<std::string> broken;   // the setup itself failed: fail
};

class GatewayRoot {
public:
    explicit GatewayRoot(RootKind kind);

    // Checked once per process and kind of root.
    static const GatewayAvailability& availability(RootKind kind);

    Arch arch() const { return kind_.arch; }
    RootKind kind() const { return kind_; }
    // The host path of `inside`, an absolute path in the root.
    fs::path host(std::string_view inside) const;

    // Runs argv (argv[0] an absolute path in the root) chrooted in the root.
    RunResult run(const std::vector<std::string>& argv, RunOptions options = {}) const;
    // Runs a command line with the root's BusyBox sh.
    RunResult shell(const std::string& command, RunOptions options = {}) const;
    // The same with every user and group 0 to 65535 mapped to itself, so that
    // a program in the root can become another user; needs root.
    RunResult shell_with_all_users(const std::string& command, RunOptions options = {}) const;

    // Copies an executable into the root at `inside`.
    void put_executable(const fs::path& file, std::string_view inside) const;

private:
    RootKind kind_;
    TempDir dir_;
    fs::path root_;
};

// The foreign BusyBox that make-root.sh keeps in the build tree's cache, once
// a root of that architecture has been made.
fs::path cached_busybox(Arch arch);

// Skips the test when this machine can't make gateway roots of `kind` (or fails
// it when QUIBOR_REQUIRE_GATEWAY is set, as on CI machines that must run it).
#define QUIBOR_REQUIRE_GATEWAY(kind)                                                        \
    do {                                                                                    \
        const auto& quibor_availability = ::quibor::testing::GatewayRoot::availability(kind); \
        if (quibor_availability.broken) {                                                   \
            FAIL() << *quibor_availability.broken;                                          \
        }                                                                                   \
        if (quibor_availability.missing) {                                                  \
            if (::quibor::testing::gateway_required()) {                                    \
                FAIL() << "QUIBOR_REQUIRE_GATEWAY is set, but " << *quibor_availability.missing; \
            }                                                                               \
            GTEST_SKIP() << *quibor_availability.missing;                                   \
        }                                                                                   \
    } while (0)

bool gateway_required();

}  // namespace quibor::testing
