// Keeps a package loadable by the oldest glibc of its machine: 2.2.5 on
// x86-64, 2.17 on AArch64, 2.4 on 32-bit ARM (EABI). The loader refuses a
// program that names a symbol version its libc.so.6 lacks, and the build
// host's glibc and toolchain name new versions in several places:
//
// - the start files call __libc_start_main@GLIBC_2.34;
// - the stat family is exported as functions only since 2.33;
// - libstdc++ and libgcc read __libc_single_threaded (2.32), and the
//   unwinder finds unwind tables through _dl_find_object (2.35);
// - pthread_once, pthread_mutex_trylock and __pthread_key_create live in
//   libc.so.6 only since 2.34 (libpthread.so.0 before), and a package must
//   need nothing but libc.so.6;
// - libstdc++'s exception state is thread-local, which needs the loader's
//   TLS support;
// - getrandom is 2.25, and on x86-64 memcpy and the XSI strerror_r carry
//   versions above 2.2.5; on 32-bit ARM fcntl64 (2.28) is above 2.4.
//
// Each is defined here with hidden visibility, so that the program's own
// references (and those of the static libstdc++ and libgcc) bind to it at
// link time and nothing is exported; where glibc has an old entry point for
// the same service, the definition calls that by its base version.
//
// This file is linked into packages only, never into the test programs: the
// pthread stand-ins are right only in a process that never starts a second
// thread, which a package never does (it imports no pthread_create).
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>

#if defined(__x86_64__)
#define QUIBOR_GLIBC_BASE "GLIBC_2.2.5"
// The struct stat layout that __fxstat and __lxstat fill (_STAT_VER).
#define QUIBOR_STAT_VERSION 1
#elif defined(__aarch64__)
#define QUIBOR_GLIBC_BASE "GLIBC_2.17"
#define QUIBOR_STAT_VERSION 0
#elif defined(__arm__)
#define QUIBOR_GLIBC_BASE "GLIBC_2.4"
#define QUIBOR_STAT_VERSION 3
#else
#error "no glibc floor known for this machine"
#endif

// Binds the undefined symbol `local` to glibc's `name` at the base version.
#define QUIBOR_BIND_TO_BASE(local, name) __asm__(".symver " #local ", " #name "@" QUIBOR_GLIBC_BASE)

#define QUIBOR_STAND_IN extern "C" __attribute__((visibility("hidden")))

struct stat;
struct stat64;

extern "C" {
int quibor_base_libc_start_main(int (*main)(int, char**, char**), int argc, char** argv,
                                void (*init)(int, char**, char**), void (*fini)(), void (*rtld_fini)(),
                                void* stack_end);
int quibor_base_fxstat(int version, int fd, struct stat* buffer);
int quibor_base_lxstat(int version, const char* path, struct stat* buffer);
#if defined(__arm__)
int quibor_base_fxstat64(int version, int fd, struct stat64* buffer);
int quibor_base_lxstat64(int version, const char* path, struct stat64* buffer);
#endif

// Provided by the linker and the start files.
extern void (*__init_array_start[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__init_array_end[])(int, char**, char**) __attribute__((visibility("hidden")));
void _init();
}

QUIBOR_BIND_TO_BASE(quibor_base_libc_start_main, __libc_start_main);
QUIBOR_BIND_TO_BASE(quibor_base_fxstat, __fxstat);
QUIBOR_BIND_TO_BASE(quibor_base_lxstat, __lxstat);
#if defined(__arm__)
QUIBOR_BIND_TO_BASE(quibor_base_fxstat64, __fxstat64);
QUIBOR_BIND_TO_BASE(quibor_base_lxstat64, __lxstat64);
#endif

namespace {

// What the start files of glibc before 2.34 passed as `init`: the
// executable's own constructors. Those glibc versions run them only through
// this argument; later ones run this instead of their own pass over the
// same array, so the constructors run exactly once on either.
void run_constructors(int argc, char** argv, char** envp) {
    _init();
    for (auto* constructor = __init_array_start; constructor != __init_array_end; ++constructor) {
        (*constructor)(argc, argv, envp);
    }
}

}  // namespace

// The start files (Scrt1.o) of glibc 2.34 and later pass no `init` and bind
// to the new version; the base version takes the same arguments. `fini` stays
// unused: the loader runs the executable's destructors on every version.
QUIBOR_STAND_IN int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv,
                                      void (*)(int, char**, char**), void (*)(), void (*rtld_fini)(),
                                      void* stack_end) {
    return quibor_base_libc_start_main(main, argc, argv, run_constructors, nullptr, rtld_fini, stack_end);
}

// Before 2.33 the headers turned these calls into __fxstat and __lxstat with
// the layout version; those entry points remain in every later glibc.
QUIBOR_STAND_IN int fstat(int fd, struct stat* buffer) noexcept {
    return quibor_base_fxstat(QUIBOR_STAT_VERSION, fd, buffer);
}
QUIBOR_STAND_IN int lstat(const char* path, struct stat* buffer) noexcept {
    return quibor_base_lxstat(QUIBOR_STAT_VERSION, path, buffer);
}
#if defined(__arm__)
// With 64-bit file offsets (as the runner is built for 32-bit ARM) the
// headers call these.
QUIBOR_STAND_IN int fstat64(int fd, struct stat64* buffer) noexcept {
    return quibor_base_fxstat64(QUIBOR_STAT_VERSION, fd, buffer);
}
QUIBOR_STAND_IN int lstat64(const char* path, struct stat64* buffer) noexcept {
    return quibor_base_lxstat64(QUIBOR_STAT_VERSION, path, buffer);
}
#endif

// libstdc++ keeps its exception-handling state (the caught exceptions and the
// count of uncaught ones) per thread, in thread-local storage: that would make
// the package need the loader's TLS support (glibc 2.3 on x86-64) and, on
// 32-bit ARM, the loader itself for __tls_get_addr. With one thread, one
// zeroed instance serves; it has room for the ARM EHABI's extra member.
namespace {
alignas(void*) unsigned char exception_globals[3 * sizeof(void*)];
}
QUIBOR_STAND_IN void* __cxa_get_globals() noexcept { return exception_globals; }
QUIBOR_STAND_IN void* __cxa_get_globals_fast() noexcept { return exception_globals; }

// Zero: libstdc++ then always takes the atomic paths, which are right in any
// process, as if a thread had been started.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}

// With one thread, the first caller runs `init` and nobody can be waiting.
QUIBOR_STAND_IN int pthread_once(pthread_once_t* control, void (*init)()) {
    if (*control == 0) {
        init();
        *control = 1;
    }
    return 0;
}

// With one thread, the caller either holds the lock already (the runner
// try-locks only recursive mutexes) or nobody does: taking it always
// succeeds, through the lock that libc.so.6 exported before 2.34 too.
QUIBOR_STAND_IN int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept { return ::pthread_mutex_lock(mutex); }

// libgcc's unwinder takes the presence of this function to mean that threads
// may exist, and then guards its tables with pthread_once and mutexes; it
// never creates a key. Refusing, like a process out of keys, is the answer
// for any other caller.
QUIBOR_STAND_IN int __pthread_key_create(unsigned* key, void (*)(void*)) noexcept {
    (void)key;
    return EAGAIN;
}

namespace {

struct ObjectSearch {
    ElfW(Addr) address;
    dl_find_object* result;
};

int find_object_containing(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<ObjectSearch*>(data);
    bool contains = false;
    ElfW(Addr) start = ~ElfW(Addr){0};
    ElfW(Addr) end = 0;
    const ElfW(Phdr)* unwind_table = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            const ElfW(Addr) from = info->dlpi_addr + header.p_vaddr;
            const ElfW(Addr) to = from + header.p_memsz;
            contains = contains || (search->address >= from && search->address < to);
            start = from < start ? from : start;
            end = to > end ? to : end;
        }
#if DLFO_STRUCT_HAS_EH_COUNT
        if (header.p_type == PT_ARM_EXIDX) unwind_table = &header;
#else
        if (header.p_type == PT_GNU_EH_FRAME) unwind_table = &header;
#endif
    }
    if (!contains) return 0;
    dl_find_object& found = *search->result;
    found = dl_find_object{};
    found.dlfo_map_start = reinterpret_cast<void*>(start);
    found.dlfo_map_end = reinterpret_cast<void*>(end);
    found.dlfo_eh_frame =
        unwind_table == nullptr ? nullptr : reinterpret_cast<void*>(info->dlpi_addr + unwind_table->p_vaddr);
#if DLFO_STRUCT_HAS_EH_COUNT
    found.dlfo_eh_count = unwind_table == nullptr ? 0 : static_cast<int>(unwind_table->p_memsz / 8);
#endif
    return 1;
}

}  // namespace

// The unwinder's lookup of the unwind table of the object that holds an
// address, answered the way the unwinder did it before 2.35: by walking the
// loaded objects' program headers.
QUIBOR_STAND_IN int _dl_find_object(void* address, dl_find_object* result) noexcept {
    ObjectSearch search{reinterpret_cast<ElfW(Addr)>(address), result};
    return ::dl_iterate_phdr(find_object_containing, &search) == 1 ? 0 : -1;
}

// Kernels before 3.17 have no getrandom system call; /dev/urandom serves them.
QUIBOR_STAND_IN ssize_t getrandom(void* buffer, std::size_t size, unsigned flags) {
    const long got = ::syscall(SYS_getrandom, buffer, size, flags);
    if (got >= 0 || errno != ENOSYS) return got;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t read = ::read(fd, buffer, size);
    const int error = errno;
    (void)::close(fd);  // read-only: nothing to lose
    errno = error;
    return read;
}

#if defined(__x86_64__)
extern "C" void* memmove(void* to, const void* from, std::size_t size) noexcept;
extern "C" char* strerror_r(int code, char* buffer, std::size_t size) noexcept;
extern "C" std::size_t strlen(const char* text) noexcept;

// memcpy@GLIBC_2.14 only forbids overlap that memcpy@GLIBC_2.2.5 allowed.
// The compiler's built-in declaration would override the attribute: the
// directive after the definition hides it instead.
extern "C" void* memcpy(void* to, const void* from, std::size_t size) noexcept {
    return memmove(to, from, size);
}
__asm__(".hidden memcpy");

// The XSI strerror_r (2.3.4) from the GNU one, as glibc itself derives it:
// the GNU variant writes into the buffer only for a number it doesn't know.
QUIBOR_STAND_IN int __xpg_strerror_r(int code, char* buffer, std::size_t size) noexcept {
    const char* text = strerror_r(code, buffer, size);
    if (text == buffer) return EINVAL;
    const std::size_t length = strlen(text);
    if (size > 0) {
        const std::size_t kept = length < size - 1 ? length : size - 1;
        memmove(buffer, text, kept);
        buffer[kept] = '\0';
    }
    return size <= length ? ERANGE : 0;
}
#endif

#if defined(__arm__)
extern "C" int quibor_base_fcntl(int fd, int command, ...);
QUIBOR_BIND_TO_BASE(quibor_base_fcntl, fcntl);

// With 64-bit file offsets, glibc 2.28 and later headers call fcntl64; the
// base fcntl is the same call for every command but the record locks, which
// take the 64-bit layout under their own command numbers anyway.
QUIBOR_STAND_IN int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return quibor_base_fcntl(fd, command, argument);
}
#endif
