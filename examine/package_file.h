// The file quibor-inspect is given, read with pread where its checks look
// instead of mapped. A mapping turns a file that another process shortens
// while it is read into a SIGBUS, with no message, and mapping or reading a
// huge file whole costs its size in memory before its first bytes have been
// looked at. A short pread is an error that names the file, wherever it
// happens, and a read costs only its own bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_sink.h"
#include "format/failure.h"

namespace quibor::inspect {

// Where an item lies in the file.
struct Region {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

class PackageFile {
public:
    [[nodiscard]] static std::expected<PackageFile, pack::Failure> open(const std::string& path);
    // Bytes already in memory (the fuzz target's, or a file as its signature
    // was checked), under `name` in messages.
    static PackageFile in_memory(std::string_view bytes, std::string name);
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    PackageFile(const PackageFile&) = delete;
    ~PackageFile();

    // As fstat gave it when the file was opened; every check measures
    // against this size.
    std::uint64_t size() const { return size_; }
    const std::string& shown_name() const { return shown_; }

    // Exactly out.size() bytes at `offset`, within size(). The failure names
    // the file: the system's error, or the file having become shorter.
    [[nodiscard]] std::expected<void, pack::Failure> read(std::uint64_t offset, std::span<char> out) const;
    [[nodiscard]] std::expected<std::string, pack::Failure> read(Region region) const;
    // The region in pieces of at most piece_bytes, in order, each read from
    // the file when it is needed; a failure of `each` ends it and comes back.
    [[nodiscard]] std::expected<void, pack::Failure> read_pieces(Region region, const pack::ByteSink& each) const;

    // A multiple of 8, so that each piece of the script starts at key byte 0.
    static constexpr std::size_t piece_bytes = std::size_t{256} << 10;

private:
    PackageFile(int fd, std::string_view memory, std::uint64_t size, std::string shown);
    [[nodiscard]] std::expected<void, pack::Failure> read_exactly(std::uint64_t offset, std::span<char> out) const;
    int fd_ = -1;
    std::string_view memory_;  // instead of fd_
    std::uint64_t size_ = 0;
    std::string shown_;
    // The headers and records are read a few bytes at a time; a window of
    // the file saves a system call for each.
    mutable std::string window_;
    mutable std::uint64_t window_at_ = 0;
};

}  // namespace quibor::inspect
