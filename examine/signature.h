// The signature a package may carry (format/signature.h), checked against
// the keys given with --key. Without a valid signature, everything else
// quibor-inspect finds rests on the package's own item table, which anyone who
// changes the package can make point anywhere; a valid one vouches for every
// byte of the file, the index included.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "format/failure.h"
#include "format/signature.h"
#include "examine/package_file.h"

namespace quibor::inspect {

struct TrustedKey {
    format::PublicKey key;
    format::KeyId id;
};

// A --key file: a PEM PUBLIC KEY as `openssl pkey -pubout` writes it, or the
// raw 32 bytes. The error is a whole message naming the file.
[[nodiscard]] std::expected<TrustedKey, std::string> load_key(const std::string& path);

// Ed25519 checks its message in one piece, so the file is read into memory
// to be checked: up to this size. Packages are tens of MiB.
inline constexpr std::uint64_t max_checked_bytes = std::uint64_t{1} << 30;

enum class SignatureState {
    unsigned_package,  // no trailer
    damaged,           // a trailer that doesn't fit the file
    present,           // signed, and no key given to check it with
    valid,             // signed by a given key: these are its bytes
    invalid,           // names a given key, but is not its signature of these bytes
    other_key,         // signed by a key not given
    too_large,         // larger than max_checked_bytes, so not checked
};

struct SignatureCheck {
    SignatureState state = SignatureState::unsigned_package;
    format::KeyId key_id{};  // all but unsigned_package and damaged
    std::string damage;      // damaged: what is wrong
    std::string bytes;       // valid: the whole file as it was checked
};

// Reads the trailer and, when a given key has the id it names, checks the
// signature over the file as it is read once into memory. The failure: the
// file could not be read (or changed while it was), which says nothing
// about the package.
[[nodiscard]] std::expected<SignatureCheck, pack::Failure> check_signature(const PackageFile& file,
                                                                           std::span<const TrustedKey> keys);

// As the report shows it: "valid (key ID)", "invalid (key ID)", "unsigned",
// "not by a given key (key ID)", "present (key ID), not checked", "damaged (why)".
std::string describe(const SignatureCheck& check);
// As --json names the state: "valid", "invalid", "unsigned", "other_key", "present", "damaged", "too_large".
std::string_view state_name(SignatureState state);
// A damaged trailer always; with keys given, anything but a valid signature.
bool is_problem(const SignatureCheck& check, bool keys_given);

}  // namespace quibor::inspect
