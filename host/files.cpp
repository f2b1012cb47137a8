#include "host/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quibor::host {
namespace {

constexpr mode_t kCreationMode = 0666;

// Owns a descriptor and closes it on every path; a failing close is ignored.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

IoResult<int> open_retrying(const std::string& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags, kCreationMode);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EINTR) {
            return std::unexpected(IoError::os(errno));
        }
    }
}

IoResult<void> write_contents(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::os(errno));
        }
        if (written == 0) {
            return std::unexpected(kWriteZeroWholeBuffer);
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// An unpredictable name beside `path`: its directory, then "." + its last
// component + "." + 12 random letters and digits.
IoResult<std::string> temporary_name_beside(const std::string& path) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char noise[12];
    std::size_t filled = 0;
    while (filled < sizeof noise) {
        const ssize_t got = ::getrandom(noise + filled, sizeof noise - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::os(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name += '.';
    name += slash == std::string::npos ? path : path.substr(slash + 1);
    name += '.';
    for (unsigned char byte : noise) {
        name += kAlphabet[byte % (sizeof kAlphabet - 1)];
    }
    return name;
}

}  // namespace

IoResult<std::string> system_string(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) {
        return std::unexpected(kNulInPath);
    }
    return std::string(bytes);
}

IoResult<void> write_whole_file(std::string_view path, std::string_view contents) {
    auto path_string = system_string(path);
    if (!path_string) {
        return std::unexpected(path_string.error());
    }
    auto fd = open_retrying(*path_string, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    Descriptor file(*fd);
    return write_contents(file.get(), contents);
}

IoResult<void> replace_whole_file(std::string_view path, std::string_view contents) {
    auto path_string = system_string(path);
    if (!path_string) {
        return std::unexpected(path_string.error());
    }
    // A name that someone else took first is simply another draw.
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto temporary = temporary_name_beside(*path_string);
        if (!temporary) {
            return std::unexpected(temporary.error());
        }
        auto fd = open_retrying(*temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
        if (!fd) {
            if (fd.error() == IoError::os(EEXIST) && attempt + 1 < kAttempts) {
                continue;
            }
            return std::unexpected(fd.error());
        }
        IoResult<void> result;
        {
            Descriptor file(*fd);
            result = write_contents(file.get(), contents);
        }
        if (result && ::rename(temporary->c_str(), path_string->c_str()) != 0) {
            result = std::unexpected(IoError::os(errno));
        }
        if (!result) {
            (void)::unlink(temporary->c_str());  // never leave a half-made file behind
        }
        return result;
    }
    return std::unexpected(IoError::os(EEXIST));
}

IoResult<void> remove_file(std::string_view path) {
    auto path_string = system_string(path);
    if (!path_string) {
        return std::unexpected(path_string.error());
    }
    if (::unlink(path_string->c_str()) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    return {};
}

}  // namespace quibor::host
