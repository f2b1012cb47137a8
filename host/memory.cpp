// Allocation failures end the process with a message instead of an exception,
// which nothing in the program would be prepared to handle.
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

// Formats the number by hand on the stack, since building a std::string could allocate and land
// back here. Digits fill the array from its end: 4096 stores 6, 9, 0, 4 and leaves `at` at 20. A
// 64-bit size needs at most 20 digits, and do-while still prints one digit for 0.
[[noreturn]] void allocation_failed(std::size_t size) {
    char digits[24];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    std::string_view number(digits + at, sizeof digits - at);
    const std::string_view pieces[] = {"memory allocation of ", number, " bytes failed\n"};
    for (std::string_view piece : pieces) {
        (void)!::write(2, piece.data(), piece.size());
    }
    std::abort();
}

void* allocate(std::size_t size) {
    // malloc(0) may return null, which would be mistaken for a failure, so an empty request asks
    // for one byte.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    allocation_failed(size);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms end the process on failure too, so callers never see null from them.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
