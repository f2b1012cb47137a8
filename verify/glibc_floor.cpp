// What statically linked libsodium adds to the stand-ins of
// host/glibc_floor.cpp: Debian builds it with the stack protector, whose
// failure handler is __stack_chk_fail@GLIBC_2.4 (above the x86-64 floor)
// and whose canary on AArch64 and 32-bit ARM is __stack_chk_guard, exported
// by the loader (ld-linux-*.so), which would become a second library the
// program needs. Both are defined here, hidden, so libsodium's references
// bind to them at link time.
//
// Only libsodium's functions are built with the stack protector, and none
// of them runs before main.
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#define QUIBOR_STAND_IN extern "C" __attribute__((visibility("hidden")))

QUIBOR_STAND_IN [[noreturn]] void __stack_chk_fail() {
    constexpr std::string_view message = "quibor-verify: stack smashing detected\n";
    (void)!::write(2, message.data(), message.size());
    std::abort();
}

#if defined(__aarch64__) || defined(__arm__)
extern "C" {
// Any value guards; the constructor below puts a random one in.
__attribute__((visibility("hidden"))) std::uintptr_t __stack_chk_guard = 0xff0a0000;
}

namespace {

// The canary from the kernel's 16 random bytes (AT_RANDOM, in the auxiliary
// vector after the environment), as glibc's loader takes its own: the first
// bytes, the lowest one zero so that a string overrun stops at it. Kernels
// before 2.6.29 give none; the fixed value stays then.
__attribute__((constructor)) void take_random_canary(int, char**, char** environment) {
    if (environment == nullptr) return;
    char** after = environment;
    while (*after != nullptr) ++after;
    for (auto* entry = reinterpret_cast<const ElfW(auxv_t)*>(after + 1); entry->a_type != AT_NULL; ++entry) {
        if (entry->a_type != AT_RANDOM) continue;
        std::uintptr_t canary;
        std::memcpy(&canary, reinterpret_cast<const void*>(entry->a_un.a_val), sizeof canary);
        __stack_chk_guard = canary & ~static_cast<std::uintptr_t>(0xff);
        return;
    }
}

}  // namespace
#endif
