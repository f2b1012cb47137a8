// A package file mapped read-only: the inspector reads items in place, so a
// 64 MiB package is not copied. Should another process shorten the file
// while it is mapped, reading past the new end ends this process with
// SIGBUS, a failure that no caller can mistake for success.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "package/error.h"

namespace quibor::inspect {

class MappedFile {
public:
    [[nodiscard]] static std::expected<MappedFile, pack::Failure> open(const std::string& path);
    MappedFile(MappedFile&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = {}; }
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    ~MappedFile();
    std::string_view bytes() const { return bytes_; }

private:
    explicit MappedFile(std::string_view bytes) : bytes_(bytes) {}
    std::string_view bytes_;
};

}  // namespace quibor::inspect
