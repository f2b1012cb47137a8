// File operations of the package build: whole-file reads, a private
// temporary directory, and the output file that appears only when complete.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_sink.h"
#include "format/failure.h"

namespace quibor::pack {

// What a file of this type is, for messages: "a FIFO", "a character
// device", "a directory", "a symbolic link", ...
const char* file_kind(mode_t mode);

// The whole content of a regular file (symbolic links followed), as long as
// it was when opened; anything else is refused without blocking or reading
// it. Failures name the path.
[[nodiscard]] std::expected<std::string, Failure> read_file(const std::string& path);

// Creates (O_EXCL) or fails; mode as given, umask applied.
[[nodiscard]] std::expected<void, Failure> write_new_file(const std::string& path, std::string_view bytes,
                                                          unsigned mode = 0600);

// A directory made with mkdtemp in TMPDIR (default /tmp) that is removed with
// everything in it when the owner goes away or a signal ends the build.
class TempDir {
public:
    [[nodiscard]] static std::expected<TempDir, Failure> create();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// A file that holds a long stream outside memory, appended to in order and
// read back at any offset. Made by create() in `dir` and unlinked at once, so
// that nothing is left behind however the build ends; by create_at() under
// the given new name (O_EXCL, mode 0600), which stays.
class SpillFile {
public:
    [[nodiscard]] static std::expected<SpillFile, Failure> create(const std::string& dir);
    [[nodiscard]] static std::expected<SpillFile, Failure> create_at(const std::string& path);
    SpillFile(SpillFile&& other) noexcept;
    SpillFile& operator=(SpillFile&&) = delete;
    SpillFile(const SpillFile&) = delete;
    ~SpillFile();
    [[nodiscard]] std::expected<void, Failure> append(std::string_view bytes);
    // Fills all of `out` from `offset`; reading past the end is a failure.
    [[nodiscard]] std::expected<void, Failure> read(std::uint64_t offset, std::span<char> out) const;
    // All of the file, mapped read-only: readers that only look at the bytes
    // skip a copy into memory of their own. Valid while this object lives;
    // nothing may be appended once it is taken.
    [[nodiscard]] std::expected<std::string_view, Failure> view();
    std::uint64_t size() const { return size_; }

private:
    SpillFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_ = -1;
    std::string name_;  // for messages; the file itself has no name any more
    std::uint64_t size_ = 0;
    void* mapped_ = nullptr;
};

// Copies the file at `source` piece by piece to a fresh temporary file beside
// `output` (O_EXCL), with mode 0755, and renames it over `output` only when
// every byte is written; each piece written goes to `each_piece` too, when given.
// On failure nothing is left behind and `output` is untouched.
[[nodiscard]] std::expected<void, Failure> publish_executable_file(const std::string& output,
                                                                   const std::string& source,
                                                                   const ByteSink& each_piece = {});

// The folder that will hold `output` exists and can take a new file, and
// `output`, if it exists, is a regular file (the package replaces it; a
// device, FIFO, socket, folder or symbolic link there is refused, so the
// build never replaces or writes through one); checked before any long work.
[[nodiscard]] std::expected<void, Failure> check_output_place(const std::string& output);

// Whether both paths name the same existing file (after symbolic links).
bool same_file(const std::string& a, const std::string& b);

// Whether `path` (which need not exist) lies inside the folder `dir`, after
// symbolic links in both.
bool lies_inside(const std::string& path, const std::string& dir);

// The directory holding the running executable (from /proc/self/exe).
[[nodiscard]] std::expected<std::string, Failure> own_directory();

}  // namespace quibor::pack
