#include "host/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace quibor::host {
namespace {

constexpr mode_t kCreationMode = 0666;
// The stored script: only its owner may read or change it.
constexpr mode_t kPrivateMode = 0600;
// A record that others may read.
constexpr mode_t kRecordMode = 0644;
// Links followed at most, as the kernel does for a path.
constexpr int kMaxLinks = 40;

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

IoResult<int> open_retrying(const std::string& path, int flags, mode_t mode = kCreationMode) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags, mode);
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

// Temporary names: "." + the last component + "." + this many random letters and digits.
constexpr std::size_t kNoiseLength = 12;
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A temporary file older than this can be no store in progress: a store
// writes the script and renames it within moments. Counted either way, so
// that a clock set back since the kill doesn't keep the file.
constexpr time_t kStaleAfterSeconds = 60;

bool is_temporary_name_of(std::string_view name, std::string_view last_component) {
    if (name.size() != last_component.size() + 2 + kNoiseLength || name[0] != '.' ||
        name.substr(1, last_component.size()) != last_component || name[last_component.size() + 1] != '.') {
        return false;
    }
    for (char c : name.substr(last_component.size() + 2)) {
        if (std::string_view(kAlphabet).find(c) == std::string_view::npos) return false;
    }
    return true;
}

// An unpredictable name beside `path`: its directory, then "." + its last
// component + "." + 12 random letters and digits.
IoResult<std::string> temporary_name_beside(const std::string& path) {
    unsigned char noise[kNoiseLength];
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

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The text of a small /proc file, or nothing.
std::string proc_text(const char* path) {
    auto fd = open_retrying(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return {};
    Descriptor file(*fd);
    char buffer[4096];
    std::string text;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || text.size() > 65536) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The decimal number at `at` in `text`, skipping blanks before it; `at` moves past it.
std::optional<unsigned long long> next_number(const std::string& text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
    unsigned long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (value > 0xFFFFFFFFull) return std::nullopt;
        value = value * 10 + static_cast<unsigned long long>(text[at] - '0');
    }
    return value;
}

// In a user namespace an owner that is not mapped into it shows as the
// overflow user (/proc/sys/kernel/overflowuid): that is how / and root's
// folders look in every unprivileged sandbox. Nobody inside can act as that
// owner, so its folders count as root's there. Outside a namespace every
// user is mapped, the overflow user (65534, nobody) is a user like any
// other, and this is false; without /proc too.
bool owner_outside_namespace(uid_t owner) {
    std::size_t at = 0;
    const auto overflow = next_number(proc_text("/proc/sys/kernel/overflowuid"), at);
    if (!overflow || *overflow != owner) return false;
    const std::string map = proc_text("/proc/self/uid_map");
    if (map.empty()) return false;
    // Lines of "first-inside first-outside count".
    for (at = 0; at < map.size(); ++at) {
        const auto first = next_number(map, at);
        const auto outside = next_number(map, at);
        const auto count = next_number(map, at);
        if (!first || !outside || !count) return false;
        if (owner >= *first && owner - *first < *count) return false;
        while (at < map.size() && map[at] != '\n') ++at;
    }
    return true;
}

// A folder in which nobody but root and this user can add, remove or rename
// entries. One that others may write is not, sticky or not: there they can
// still put a name of their own where none was yet.
bool is_trusted_folder(const struct stat& info) {
    if (!S_ISDIR(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return info.st_uid == 0 || info.st_uid == ::geteuid() || owner_outside_namespace(info.st_uid);
}

// Splits `path` at its slashes onto `pending`, last name at the bottom, so
// that the first name is taken first.
void push_names(std::string_view path, std::vector<std::string>& pending) {
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin) pending.emplace_back(path.substr(begin, end - begin));
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

// The entry that `bytes` leads to. The path itself is taken as the system
// resolves it; a symbolic link at its end is followed only when nobody else
// could have planted or bent it or anything after it: the path is walked
// again from /, and every folder in which a name is looked up on the way to
// the end of the last link (the links' own folders and all above them) must
// be trusted. Anywhere else a link could be swapped between this walk and
// the rename or unlink that follows, so it is an error, and nothing is touched.
IoResult<std::string> trusted_destination(std::string_view bytes) {
    auto system_path = system_string(bytes);
    if (!system_path) return std::unexpected(system_path.error());
    std::string path = std::move(*system_path);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return path;
        return std::unexpected(IoError::os(errno));
    }
    if (!S_ISLNK(info.st_mode)) return path;

    std::vector<std::string> pending;
    push_names(path, pending);
    if (path.front() != '/') {
        std::string folder(PATH_MAX, '\0');
        if (::getcwd(folder.data(), folder.size()) == nullptr) return std::unexpected(IoError::os(errno));
        push_names(folder.c_str(), pending);
    }
    // `current` is a folder reached from / through trusted folders only, with
    // no link in its path: its parent is the one above it.
    std::string current = "/";
    if (::lstat(current.c_str(), &info) != 0) return std::unexpected(IoError::os(errno));
    if (!is_trusted_folder(info)) return std::unexpected(kUntrustedLink);
    int followed = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            current = folder_of(current);
            continue;
        }
        const std::string entry = (current == "/" ? "" : current) + "/" + name;
        const bool last = pending.empty();
        if (::lstat(entry.c_str(), &info) != 0) {
            if (errno == ENOENT && last) return entry;
            return std::unexpected(IoError::os(errno));
        }
        if (S_ISLNK(info.st_mode)) {
            if (++followed > kMaxLinks) return std::unexpected(IoError::os(ELOOP));
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlink(entry.c_str(), target.data(), target.size());
            if (length < 0) return std::unexpected(IoError::os(errno));
            target.resize(static_cast<std::size_t>(length));
            if (target.empty()) return std::unexpected(IoError::os(ENOENT));
            push_names(target, pending);
            if (target.front() == '/') current = "/";
            continue;
        }
        if (last) return entry;
        if (!S_ISDIR(info.st_mode)) return std::unexpected(IoError::os(ENOTDIR));
        if (!is_trusted_folder(info)) return std::unexpected(kUntrustedLink);
        current = entry;
    }
    return current;  // the path ends in a folder
}

// The status of an entry of an open folder, and its removal, through the
// system calls: glibc's fstatat and unlinkat are newer than the oldest glibc
// of x86-64. The kernel fills glibc's own layout: struct stat on x86-64 and
// AArch64, struct stat64 on 32-bit ARM.
#if defined(__arm__)
using EntryStatus = struct stat64;
constexpr long kStatAtCall = SYS_fstatat64;
#else
using EntryStatus = struct stat;
constexpr long kStatAtCall = SYS_newfstatat;
#endif

IoResult<EntryStatus> entry_status(int folder, const std::string& name) {
    EntryStatus info {};
    if (::syscall(kStatAtCall, folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    return info;
}

IoResult<void> unlink_entry(int folder, const std::string& name) {
    if (::syscall(SYS_unlinkat, folder, name.c_str(), 0) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    return {};
}

std::string last_component(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in the open folder `folder`, read with the system call:
// fdopendir, which would let readdir read a descriptor opened here with
// O_CLOEXEC, is newer than the oldest glibc of x86-64.
IoResult<std::vector<std::string>> names_in(int folder) {
    // struct linux_dirent64: inode (8 bytes), offset (8), record length (2),
    // type (1), then the NUL-terminated name.
    constexpr std::size_t kLengthOffset = 16;
    constexpr std::size_t kNameOffset = 19;
    alignas(8) char buffer[4096];
    std::vector<std::string> names;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::os(errno));
        }
        if (got == 0) return names;
        for (long offset = 0; offset < got;) {
            unsigned short length = 0;
            std::memcpy(&length, buffer + offset + kLengthOffset, sizeof length);
            names.emplace_back(buffer + offset + kNameOffset);
            offset += length;
        }
    }
}

IoResult<void> sync_descriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::os(errno));
    }
    return {};
}

IoResult<void> sync_folder(const std::string& folder) {
    auto fd = open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return std::unexpected(fd.error());
    Descriptor dir(*fd);
    return sync_descriptor(dir.get());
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
        // Private from its creation on: created wider (and only then narrowed), it
        // could be opened for writing by anyone in between, and that descriptor
        // would outlive the fchmod.
        auto fd = open_retrying(*temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
        if (!fd) {
            if (fd.error() == IoError::os(EEXIST) && attempt + 1 < kAttempts) {
                continue;
            }
            return std::unexpected(fd.error());
        }
        IoResult<void> result;
        {
            Descriptor file(*fd);
            // The umask may have narrowed the creation mode; the mode is 0600 whatever it is.
            if (::fchmod(file.get(), kPrivateMode) != 0) {
                result = std::unexpected(IoError::os(errno));
            } else {
                result = write_contents(file.get(), contents);
            }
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

IoResult<void> remove_stale_temporaries(std::string_view path) {
    auto path_string = system_string(path);
    if (!path_string) {
        return std::unexpected(path_string.error());
    }
    auto fd = open_retrying(folder_of(*path_string), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    Descriptor folder(*fd);
    // All names first: removing entries while the folder is read may make
    // the reading skip some.
    auto names = names_in(folder.get());
    if (!names) {
        return std::unexpected(names.error());
    }
    const std::string own = last_component(*path_string);
    const time_t now = ::time(nullptr);
    for (const std::string& name : *names) {
        if (!is_temporary_name_of(name, own)) continue;
        // Status and removal through the same folder descriptor, and a file
        // of this user's only: one that another user named so stays theirs.
        auto info = entry_status(folder.get(), name);
        if (!info || !S_ISREG(info->st_mode) || info->st_uid != ::geteuid() || info->st_nlink != 1) continue;
        const time_t age = now - info->st_mtime;
        if (age > kStaleAfterSeconds || age < -kStaleAfterSeconds) {
            (void)unlink_entry(folder.get(), name);  // one that can't go is no reason to keep the others
        }
    }
    return {};
}

bool holds_private_file(std::string_view path, std::string_view contents) {
    auto path_string = system_string(path);
    if (!path_string) return false;
    const int fd = ::open(path_string->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    Descriptor file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 07777) != kPrivateMode || info.st_nlink != 1 ||
        static_cast<std::size_t>(info.st_size) != contents.size()) {
        return false;
    }
    char buffer[4096];
    std::size_t offset = 0;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return offset == contents.size();
        const auto length = static_cast<std::size_t>(got);
        if (offset + length > contents.size() || contents.compare(offset, length, buffer, length) != 0) return false;
        offset += length;
    }
}

IoResult<void> replace_file_durably(std::string_view path, std::string_view contents) {
    auto destination = trusted_destination(path);
    if (!destination) {
        return std::unexpected(destination.error());
    }
    struct stat info {};
    if (::lstat(destination->c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return std::unexpected(IoError::os(EISDIR));
        if (!S_ISREG(info.st_mode)) return std::unexpected(kNotRegularFile);
    } else if (errno != ENOENT) {
        return std::unexpected(IoError::os(errno));
    }
    const std::string folder = folder_of(*destination);
    const std::size_t slash = destination->rfind('/');
    const std::string temporary =
        folder + "/." + (slash == std::string::npos ? *destination : destination->substr(slash + 1)) + ".new";

    // A fixed name, so that the next replacement removes what a crash left;
    // created exclusively, so that nothing planted there is written through.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(IoError::os(errno));
    }
    auto fd = open_retrying(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecordMode);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    IoResult<void> result;
    {
        Descriptor file(*fd);
        result = write_contents(file.get(), contents);
        if (result) result = sync_descriptor(file.get());
    }
    if (result && ::rename(temporary.c_str(), destination->c_str()) != 0) {
        result = std::unexpected(IoError::os(errno));
    }
    if (!result) {
        (void)::unlink(temporary.c_str());  // never leave a half-made file behind
        return result;
    }
    return sync_folder(folder);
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

IoResult<void> remove_file_if_it_is(std::string_view path, FileIdentity file) {
    auto path_string = system_string(path);
    if (!path_string) {
        return std::unexpected(path_string.error());
    }
    const std::string name = last_component(*path_string);
    if (name.empty()) {
        return std::unexpected(IoError::os(EISDIR));
    }
    auto fd = open_retrying(folder_of(*path_string), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    Descriptor folder(*fd);
    auto info = entry_status(folder.get(), name);
    if (!info) {
        return std::unexpected(info.error());
    }
    if (!S_ISREG(info->st_mode) || FileIdentity{info->st_dev, info->st_ino} != file) {
        return std::unexpected(kOtherFile);
    }
    return unlink_entry(folder.get(), name);
}

IoResult<void> remove_linked_file(std::string_view path) {
    auto destination = trusted_destination(path);
    if (!destination) {
        return std::unexpected(destination.error());
    }
    struct stat info {};
    if (::lstat(destination->c_str(), &info) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    if (S_ISDIR(info.st_mode)) return std::unexpected(IoError::os(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(kNotRegularFile);
    if (::unlink(destination->c_str()) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    return {};
}

}  // namespace quibor::host
