/*
 * Settles whether a package is signed by one of the caller's keys. check_signature reads only the
 * trailer at first and decides what it can from that; the whole file is read only when a given key
 * has the id the trailer names and the size is within the limit. The outcome travels in a
 * SignatureCheck, which describe and state_name turn into text and is_problem into a verdict. A
 * failure is returned only for a failed read or a file that changed between the two reads.
 */
#include "examine/signature.h"

#include <algorithm>

#include "common/ed25519.h"
#include "format/shown_text.h"

namespace quibor::inspect {
namespace {

std::span<const unsigned char> unsigned_bytes(std::string_view bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

std::string id_text(const format::KeyId& id) { return std::string(format::key_id_text(id).view()); }

}  // namespace

std::expected<TrustedKey, std::string> load_key(const std::string& path) {
    auto failed = [&](std::string_view why) {
        return std::unexpected("key file " + pack::shown_text(path) + ": " + std::string(why));
    };
    auto key = format::read_public_key_file(path.c_str());
    if (!key) return failed(key.error());
    // The id is computed from the key just read, and check_signature matches it against the id in
    // a trailer.
    return TrustedKey{*key, pack::key_id_of(*key)};
}

std::expected<SignatureCheck, pack::Failure> check_signature(const PackageFile& file,
                                                             std::span<const TrustedKey> keys) {
    SignatureCheck check;
    const std::uint64_t size = file.size();
    // A file shorter than a trailer cannot hold one and counts as unsigned. The test also keeps
    // the subtraction below from wrapping.
    if (size < format::kTrailerSize) return check;
    auto tail = file.read(Region{size - format::kTrailerSize, format::kTrailerSize});
    if (!tail) return std::unexpected(tail.error());
    format::TrailerReading reading = format::read_trailer(unsigned_bytes(*tail), size);
    switch (reading.state) {
        case format::TrailerState::kUnsigned:
            return check;
        case format::TrailerState::kDamaged:
            check.state = SignatureState::damaged;
            check.damage = reading.damage;
            return check;
        case format::TrailerState::kSigned:
            break;
    }
    check.key_id = reading.trailer.key_id;
    auto named = [&](const TrustedKey& key) { return key.id == check.key_id; };
    if (keys.empty()) {
        check.state = SignatureState::present;
        return check;
    }
    // This comes before the size limit, so a huge file signed by some other key is reported as
    // other_key, not too_large.
    if (std::none_of(keys.begin(), keys.end(), named)) {
        check.state = SignatureState::other_key;
        return check;
    }
    if (size > max_checked_bytes) {
        check.state = SignatureState::too_large;
        return check;
    }

    // Checked is what is held: the trailer again, from the bytes read.
    auto bytes = file.read(Region{0, size});
    if (!bytes) return std::unexpected(bytes.error());
    const std::string_view held = *bytes;
    reading = format::read_trailer(unsigned_bytes(held.substr(held.size() - format::kTrailerSize)), size);
    // The id must still match: the search for a given key was made with the id from the first
    // read.
    if (reading.state != format::TrailerState::kSigned || reading.trailer.key_id != check.key_id)
        return std::unexpected(pack::failure(file.shown_name() + ": the file changed while it was read"));
    const std::string_view message = held.substr(0, static_cast<std::size_t>(format::signed_length(size)));
    // The state stays invalid unless a key verifies. The loop goes on after a mismatch, so keys
    // that share an id each get their try.
    check.state = SignatureState::invalid;
    for (const TrustedKey& key : keys) {
        if (named(key) && pack::signature_valid(message, reading.trailer.signature, key.key)) {
            check.state = SignatureState::valid;
            // message and held view *bytes, so neither may be used after this move; the break
            // ensures that.
            check.bytes = std::move(*bytes);
            break;
        }
    }
    return check;
}

std::string describe(const SignatureCheck& check) {
    const std::string id = id_text(check.key_id);
    switch (check.state) {
        case SignatureState::unsigned_package: return "unsigned";
        case SignatureState::damaged: return "damaged (" + check.damage + ")";
        case SignatureState::present: return "present (key " + id + "), not checked";
        case SignatureState::valid: return "valid (key " + id + ")";
        case SignatureState::invalid: return "invalid (key " + id + ")";
        case SignatureState::other_key: return "not by a given key (key " + id + ")";
        case SignatureState::too_large:
            // Shifting right by 20 turns bytes into MiB: 2^30 becomes 1024.
            return "not checked (key " + id + "): the file is larger than " +
                   std::to_string(max_checked_bytes >> 20) + " MiB, the most quibor-inspect checks";
    }
    return "unknown";
}

std::string_view state_name(SignatureState state) {
    switch (state) {
        case SignatureState::unsigned_package: return "unsigned";
        case SignatureState::damaged: return "damaged";
        case SignatureState::present: return "present";
        case SignatureState::valid: return "valid";
        case SignatureState::invalid: return "invalid";
        case SignatureState::other_key: return "other_key";
        case SignatureState::too_large: return "too_large";
    }
    return "unknown";
}

// keys_given must agree with the keys passed to check_signature: with false, even an invalid
// signature is not counted as a problem.
bool is_problem(const SignatureCheck& check, bool keys_given) {
    return check.state == SignatureState::damaged || (keys_given && check.state != SignatureState::valid);
}

}  // namespace quibor::inspect
