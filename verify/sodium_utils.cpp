// The three helpers of libsodium's utils.o that its SHA-256, SHA-512 and
// Ed25519 verification call. utils.o also holds the guarded allocator,
// which brings in the random generator and with it sodium_init's whole
// selection of implementations (and getrandom, getentropy, arc4random: glibc
// 2.25 to 2.36): defined here, they keep utils.o out of the program.
// Each does what libsodium documents for it.
#include <cstddef>

#define QUIBOR_STAND_IN extern "C" __attribute__((visibility("hidden")))

// Zeroes memory even where the compiler sees no later read.
QUIBOR_STAND_IN void sodium_memzero(void* const memory, const std::size_t length) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}

// 0 when the buffers are equal, -1 otherwise, in time independent of where they differ.
QUIBOR_STAND_IN int sodium_memcmp(const void* const a, const void* const b, std::size_t length) {
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i) difference = static_cast<unsigned char>(difference | (x[i] ^ y[i]));
    return (1 & ((difference - 1) >> 8)) - 1;
}

// 1 when every byte is zero, 0 otherwise, in time independent of the bytes.
QUIBOR_STAND_IN int sodium_is_zero(const unsigned char* bytes, const std::size_t length) {
    unsigned char any = 0;
    for (std::size_t i = 0; i < length; ++i) any = static_cast<unsigned char>(any | bytes[i]);
    return 1 & ((any - 1) >> 8);
}
