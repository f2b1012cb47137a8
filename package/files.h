// File operations of the package build: whole-file reads, a private
// temporary directory, and the output file that appears only when complete.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "package/error.h"

namespace quibor::pack {

// The whole content of a file; failures name the path.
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

// Writes `bytes` to a fresh temporary file beside `output` (O_EXCL), with
// mode 0755, and renames it over `output` only when every byte is written.
// On failure nothing is left behind and `output` is untouched.
[[nodiscard]] std::expected<void, Failure> publish_executable(const std::string& output, std::string_view bytes);

// The folder that will hold `output` exists and can take a new file, and
// `output` is not a folder; checked before any long work.
[[nodiscard]] std::expected<void, Failure> check_output_place(const std::string& output);

// Whether both paths name the same existing file (after symbolic links).
bool same_file(const std::string& a, const std::string& b);

// Whether `path` (which need not exist) lies inside the folder `dir`, after
// symbolic links in both.
bool lies_inside(const std::string& path, const std::string& dir);

// The directory holding the running executable (from /proc/self/exe).
[[nodiscard]] std::expected<std::string, Failure> own_directory();

// `name` looked up in PATH like the shell does, or empty when absent.
// A name containing '/' is returned as is when it is an executable file.
std::string find_program(std::string_view name);

}  // namespace quibor::pack
