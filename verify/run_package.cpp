#include "verify/run_package.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/shown_text.h"

namespace quibor::verify {
namespace {

// Symbolic links followed on the way, as many as the kernel follows.
constexpr int kMaxLinks = 40;

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool trusted_owner(uid_t owner, uid_t caller) { return owner == caller || owner == 0; }

// Pushes the names of `path` on `pending` so that the first is on top.
void push_names(std::vector<std::string>& pending, std::string_view path) {
    std::vector<std::string> names;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        if (!name.empty() && name != ".") names.emplace_back(name);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

std::string parent_of(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

std::string child_of(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Walks the folders that resolving `path` passes through, as the kernel does
// (the working folder first for a relative path, into the targets of
// symbolic links), and finds one in which another user could rename, remove
// or create entries: one that belongs to neither the caller nor root, or
// that others may write to without the sticky bit. In a sticky folder only
// an entry's owner can replace it, so the links and folders there must be
// the caller's or root's too, which is required of every one anyway.
std::optional<std::string> unsafe_folder(std::string_view path, uid_t caller) {
    std::vector<std::string> pending;
    const std::size_t last_slash = path.rfind('/');
    push_names(pending, last_slash == std::string_view::npos ? std::string_view() : path.substr(0, last_slash));
    if (!path.starts_with('/')) {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr) return std::string("the working folder: ") + std::strerror(errno);
        push_names(pending, cwd);
        std::free(cwd);
    }

    auto unsafe = [&](const std::string& folder, const struct stat& st) -> std::optional<std::string> {
        if (!trusted_owner(st.st_uid, caller) || (writable_by_others(st) && (st.st_mode & S_ISVTX) == 0))
            return "other users can replace files in " + pack::shown_text(folder);
        return std::nullopt;
    };
    std::string current = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) return std::string("/: ") + std::strerror(errno);
    if (auto problem = unsafe(current, st)) return problem;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        // `current` names no links, so its parent by name is its parent.
        if (name == "..") {
            current = parent_of(current);
            continue;
        }
        const std::string next = child_of(current, name);
        if (::lstat(next.c_str(), &st) != 0) return pack::shown_text(next) + ": " + std::strerror(errno);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return pack::shown_text(next) + ": " + std::strerror(ELOOP);
            if (!trusted_owner(st.st_uid, caller))
                return "the symbolic link " + pack::shown_text(next) + " belongs to another user";
            std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length < 0) return pack::shown_text(next) + ": " + std::strerror(errno);
            if (static_cast<std::size_t>(length) >= target.size())
                return pack::shown_text(next) + ": the symbolic link changed while it was read";
            const std::string_view to(target.data(), static_cast<std::size_t>(length));
            if (to.starts_with('/')) current = "/";
            push_names(pending, to);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return pack::shown_text(next) + ": " + std::strerror(ENOTDIR);
        if (auto problem = unsafe(next, st)) return problem;
        current = next;
    }
    return std::nullopt;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_status(const struct stat& a, const struct stat& b) {
    return same_file(a, b) && a.st_size == b.st_size && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::optional<std::string> unsafe_to_run(std::string_view path, const PackageFile& file) {
    const uid_t caller = ::geteuid();
    const struct stat& st = file.status();
    if (st.st_uid != caller || writable_by_others(st))
        return "it must belong to user " + std::to_string(caller) + " and be writable by nobody else";
    if (auto problem = unsafe_folder(path, caller)) return problem;

    // The mode bits rule only new openings: someone who opened the file for
    // writing while they allowed it could still write between the check and
    // the run. A read lease is granted only while nobody has the file open
    // for writing, and until it ends (when the descriptor closes in the
    // exec) every new opening for writing or truncation waits, or makes the
    // exec fail (ETXTBSY). The lease's notice goes to SIGWINCH, which does
    // nothing by default, rather than SIGIO, which would end the process. A
    // file system without leases leaves the status check after the
    // verification.
    (void)::fcntl(file.fd(), F_SETSIG, SIGWINCH);
    if (::fcntl(file.fd(), F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN)
        return std::string("another process has it open for writing");
    return std::nullopt;
}

std::optional<std::string> changed_since_opened(std::string_view path, const PackageFile& file) {
    struct stat now {};
    if (::fstat(file.fd(), &now) != 0 || !same_status(now, file.status()))
        return std::string("it changed while it was being checked");
    const std::string name(path);
    struct stat named {};
    if (::lstat(name.c_str(), &named) != 0 || !same_file(named, now))
        return std::string("the path no longer names the file that was checked");
    return std::nullopt;
}

std::string run_package(std::string_view path, const PackageFile& file, std::span<char* const> args,
                        char* const* environment) {
    const std::string program = "/proc/self/fd/" + std::to_string(file.fd());
    std::string zero(path);
    std::vector<char*> argv;
    argv.push_back(zero.data());
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    // Through the descriptor, not the path: the kernel opens the file the
    // descriptor holds, before it closes the descriptor (close-on-exec).
    ::execve(program.c_str(), argv.data(), environment);
    const int error = errno;
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        return "cannot run it: no /proc/self/fd (is /proc mounted?)";
    return std::string("cannot run it: ") + std::strerror(error);
}

}  // namespace quibor::verify
