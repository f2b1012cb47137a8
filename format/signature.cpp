/*
 * Converts between the in-memory trailer and its fixed byte layout, and turns a public key file
 * into 32 key bytes. Writing and reading the trailer share the offset constants and the
 * little-endian helpers, so the two directions agree on every field. A key file goes from
 * read_public_key_file, which does the input, to parse_public_key, which picks the raw or PEM form
 * by size, and for PEM on through parse_pem and the base64 decoder. A trailer read as signed has
 * only passed the layout checks; nothing here verifies the signature itself.
 */
#include "format/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace quibor::format {
namespace {

// The magic takes 6 bytes, so the 2-byte version fills bytes 6 and 7 and the key id starts on byte
// 8.
constexpr std::size_t kVersionAt = kTrailerMagic.size();
constexpr std::size_t kKeyIdAt = 8;
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kSignatureAt = kSignedTrailerSize;

void put_little_endian(unsigned char* to, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) to[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Starts at the last, most significant byte and shifts each earlier one in below it: the bytes 01
// 02 give 0x0201, which is 513.
std::uint64_t get_little_endian(const unsigned char* from, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i > 0; --i) value = value << 8 | from[i - 1];
    return value;
}

// The standard base64 alphabet with its '=' padding, strictly: every group
// complete, padding only in the last, and the bits that padding leaves over
// zero, so that one key has exactly one text. Only the first
// kKeepBytes bytes are kept; the length counts them all.
class Base64Decoder {
public:
    // 12 prefix bytes and 32 key bytes, 44 in all, the only decoded length that parse_pem accepts.
    static constexpr std::size_t kKeepBytes = kEd25519InfoPrefix.size() + kPublicKeySize;

    // False once the text can no longer be base64.
    bool feed(char c) {
        // A padded group closes the text, so any character after it makes the whole text invalid.
        if (ended_) return false;
        group_[filled_++] = c;
        if (filled_ < 4) return true;
        filled_ = 0;
        return finish_group();
    }
    // True when everything fed was whole groups.
    bool complete() const { return filled_ == 0 && length_ > 0; }
    std::size_t length() const { return length_; }
    const unsigned char* bytes() const { return kept_.data(); }

private:
    static int value_of(char c) {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    }

    // Bytes past the buffer are counted but not stored, so an overlong text can't overflow kept_
    // and still shows its true length to the caller.
    void emit(unsigned value) {
        if (length_ < kept_.size()) kept_[length_] = static_cast<unsigned char>(value);
        ++length_;
    }

    bool finish_group() {
        int values[4];
        // Padding becomes -2 and a foreign character -1. Both are negative, but only -1 is refused
        // outright; where padding may stand is decided below.
        for (int i = 0; i < 4; ++i) values[i] = group_[i] == '=' ? -2 : value_of(group_[i]);
        for (int value : values)
            if (value == -1) return false;
        if (values[0] < 0 || values[1] < 0) return false;
        // The group "MCow" has the values 12, 2, 40, 48. The first byte is 12 << 2 | 2 >> 4 =
        // 0x30, the second 2 << 4 | 40 >> 2 = 0x2a, and the third 0 << 6 | 48 = 0x30.
        const unsigned first = static_cast<unsigned>(values[0] << 2 | values[1] >> 4);
        if (values[2] < 0) {
            // Two padding characters leave one byte and four spare bits. "QQ==" gives 0x41, while
            // "QR==" would give the same byte with a spare bit set and is refused; so is "QQ=Q",
            // where a digit follows the padding.
            if (values[3] >= 0 || (values[1] & 0x0f) != 0) return false;
            emit(first);
            ended_ = true;
            return true;
        }
        const unsigned second = static_cast<unsigned>((values[1] & 0x0f) << 4 | values[2] >> 2);
        if (values[3] < 0) {
            // One padding character leaves two bytes out of 18 bits, so the lowest two bits of the
            // third digit are the spare ones.
            if ((values[2] & 0x03) != 0) return false;
            emit(first);
            emit(second);
            ended_ = true;
            return true;
        }
        emit(first);
        emit(second);
        emit(static_cast<unsigned>((values[2] & 0x03) << 6 | values[3]));
        return true;
    }

    std::array<unsigned char, kKeepBytes> kept_{};
    std::size_t length_ = 0;
    char group_[4] = {};
    int filled_ = 0;
    bool ended_ = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view skip_space(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    return text;
}

// Removes a line end ("\n" or "\r\n") from the front of `text`; false when there is none.
bool take_line_end(std::string_view& text) {
    if (text.starts_with("\r\n")) {
        text.remove_prefix(2);
        return true;
    }
    if (text.starts_with("\n")) {
        text.remove_prefix(1);
        return true;
    }
    return false;
}

std::expected<PublicKey, KeyFileError> parse_pem(std::string_view text) {
    constexpr std::string_view kAnyBegin = "-----BEGIN ";
    constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
    constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
    text = skip_space(text);
    if (!text.starts_with(kAnyBegin)) return std::unexpected(KeyFileError::kNotAKeyFile);
    if (!text.starts_with(kBegin)) return std::unexpected(KeyFileError::kNotPublicKey);
    text.remove_prefix(kBegin.size());
    if (!take_line_end(text)) return std::unexpected(KeyFileError::kMalformedPem);

    // The end line starts a line of its own, and only white space follows it.
    const std::size_t end = text.find(kEnd);
    // An end line directly after the begin line (end is 0) passes here, but then nothing is fed to
    // the decoder and complete() refuses the empty body.
    if (end == std::string_view::npos || (end > 0 && text[end - 1] != '\n'))
        return std::unexpected(KeyFileError::kMalformedPem);
    if (!skip_space(text.substr(end + kEnd.size())).empty()) return std::unexpected(KeyFileError::kMalformedPem);

    Base64Decoder decoder;
    for (char c : text.substr(0, end)) {
        if (is_space(c)) continue;
        if (!decoder.feed(c)) return std::unexpected(KeyFileError::kMalformedPem);
    }
    if (!decoder.complete()) return std::unexpected(KeyFileError::kMalformedPem);
    // The length has to be compared as well as the prefix: a longer text could start with the same
    // 44 bytes, and in a shorter one the rest of the buffer would be zeros taken for key bytes.
    if (decoder.length() != Base64Decoder::kKeepBytes ||
        !std::equal(kEd25519InfoPrefix.begin(), kEd25519InfoPrefix.end(), decoder.bytes()))
        return std::unexpected(KeyFileError::kNotEd25519);
    PublicKey key;
    std::copy_n(decoder.bytes() + kEd25519InfoPrefix.size(), key.size(), key.begin());
    return key;
}

}  // namespace

TrailerBytes encode_trailer(const Trailer& trailer) {
    TrailerBytes bytes{};
    std::copy(kTrailerMagic.begin(), kTrailerMagic.end(), bytes.begin());
    put_little_endian(bytes.data() + kVersionAt, kTrailerVersion, 2);
    std::copy(trailer.key_id.begin(), trailer.key_id.end(), bytes.begin() + kKeyIdAt);
    put_little_endian(bytes.data() + kLengthAt, trailer.unsigned_size, 8);
    std::copy(trailer.signature.begin(), trailer.signature.end(), bytes.begin() + kSignatureAt);
    return bytes;
}

TrailerReading read_trailer(std::span<const unsigned char> tail, std::uint64_t file_size) {
    TrailerReading reading;
    // The size check comes first because the subtraction below would wrap around for a file
    // shorter than a trailer.
    if (file_size < kTrailerSize || tail.size() != kTrailerSize) return reading;
    if (!std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), tail.begin())) return reading;
    // With the magic present the file counts as damaged until every later check has passed, so
    // each early return needs only to set the reason.
    reading.state = TrailerState::kDamaged;
    if (get_little_endian(tail.data() + kVersionAt, 2) != kTrailerVersion) {
        reading.damage = "a signature format version other than 1";
        return reading;
    }
    const std::uint64_t unsigned_size = get_little_endian(tail.data() + kLengthAt, 8);
    // A 1000-byte signed file must store 912 here. A trailer left at the end after bytes were
    // added or cut in front of it fails this test.
    if (unsigned_size != file_size - kTrailerSize) {
        reading.damage = "the signed length disagrees with the file's size";
        return reading;
    }
    reading.state = TrailerState::kSigned;
    reading.damage = {};
    std::copy_n(tail.begin() + kKeyIdAt, kKeyIdSize, reading.trailer.key_id.begin());
    reading.trailer.unsigned_size = unsigned_size;
    std::copy_n(tail.begin() + kSignatureAt, kSignatureSize, reading.trailer.signature.begin());
    return reading;
}

KeyId key_id_from_digest(std::span<const unsigned char, kSha256Size> key_digest) {
    KeyId id;
    std::copy_n(key_digest.begin(), id.size(), id.begin());
    return id;
}

KeyIdText key_id_text(const KeyId& id) {
    constexpr char kDigits[] = "0123456789abcdef";
    KeyIdText text;
    for (std::size_t i = 0; i < id.size(); ++i) {
        text.digits[2 * i] = kDigits[id[i] >> 4];
        text.digits[2 * i + 1] = kDigits[id[i] & 0x0f];
    }
    return text;
}

std::expected<PublicKey, KeyFileError> parse_public_key(std::span<const unsigned char> file) {
    // No PEM text is this short, so 32 bytes are always the raw key.
    if (file.size() == kPublicKeySize) {
        PublicKey key;
        std::copy(file.begin(), file.end(), key.begin());
        return key;
    }
    // read_public_key_file hands over at most one byte more than the limit, and that extra byte is
    // what brings an overlong file to this return.
    if (file.size() > kMaxKeyFileSize) return std::unexpected(KeyFileError::kNotAKeyFile);
    return parse_pem({reinterpret_cast<const char*>(file.data()), file.size()});
}

std::string_view describe(KeyFileError error) {
    switch (error) {
        case KeyFileError::kNotAKeyFile:
            return "neither a PEM PUBLIC KEY nor a raw 32-byte Ed25519 key";
        case KeyFileError::kNotPublicKey:
            return "a PEM file of something other than a PUBLIC KEY (give the public key, openssl pkey -pubout)";
        case KeyFileError::kMalformedPem:
            return "a damaged PEM PUBLIC KEY";
        case KeyFileError::kNotEd25519:
            return "a PEM PUBLIC KEY, but not of an Ed25519 key";
    }
    return "an unreadable key file";
}

std::expected<PublicKey, std::string> read_public_key_file(const char* path) {
    auto failed = [](int error) { return std::unexpected(std::string(std::strerror(error))); };
    // Not blocking while opening, so that a FIFO without a writer can't hang
    // the start; blocking reads after, so that a pipe (--key <(...)) is read
    // to its end.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // st starts zeroed, so after a failed fstat the directory test is false and errno is used.
        // The value is saved before close, which may change errno.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return failed(error);
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // One byte more than any key file may have tells a longer one apart.
    std::array<unsigned char, kMaxKeyFileSize + 1> bytes;
    std::size_t got = 0;
    // A pipe may deliver the file in several short reads, so reading goes on until the end of the
    // input or a full buffer. A signal that interrupts a read only repeats it.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failed(error);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);  // read-only: nothing to lose
    auto key = parse_public_key(std::span<const unsigned char>(bytes.data(), got));
    if (!key) return std::unexpected(std::string(describe(key.error())));
    return *key;
}

}  // namespace quibor::format
