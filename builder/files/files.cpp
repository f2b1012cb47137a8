/*
 * Gives the package build its file access: bounded reads, complete writes, temporary storage, and
 * an output that changes in one step. The writers share write_all, and errors come back as Failure
 * values, mostly built from errno. Temporary folders and the unpublished output stay registered as
 * leftovers from creation until they are removed or renamed. check_output_place tests the output
 * name early, and publish_with repeats that test just before its rename. A SpillFile is filled
 * first and mapped afterwards, since the mapping fixes its size.
 */
#include "builder/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "builder/cleanup/cleanup.h"
#include "builder/files/descriptor.h"
#include "format/shown_text.h"

namespace quibor::pack {
namespace {

// Works on the text alone: "app" gives ".", "/app" gives "/" and "out/app" gives "out".
std::string parent_folder(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take only part of what it is given, so the loop drops what was taken and offers the
// rest: of 10 bytes, a return of 4 leaves 6 for the next round. Empty input succeeds without a
// call. After a failure the file may hold the first part of the bytes.
std::expected<void, Failure> write_all(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_failure(path, errno));
        }
        if (n == 0) return std::unexpected(failure(path + ": write wrote nothing"));  // path: shown by the caller
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Gives 0 or the errno of the close. Linux has released the descriptor even when close reports
// EINTR, so that counts as closed; a second close could hit a descriptor opened in the meantime.
int close_checked(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

// Why `output` can't take the package, or nothing when it is absent or a
// regular file. Never stat(): a link is judged as the link, since the rename
// that publishes would replace the link itself, not what it names.
std::optional<Failure> output_problem(const std::string& output) {
    struct stat st {};
    // Only ENOENT means that the name is free. Another error, such as a folder on the way that
    // can't be searched, leaves the question open and is itself the problem.
    if (::lstat(output.c_str(), &st) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(os_failure(shown_text(output), errno));
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return failure(shown_text(output) + ": is a folder; -o names the package file");
    if (S_ISLNK(st.st_mode))
        return failure("-o " + shown_text(output) +
                       " is a symbolic link; give the file it names, quibor-pack replaces only a regular file");
    return failure("-o " + shown_text(output) + " is " + file_kind(st.st_mode) +
                   "; quibor-pack replaces only a regular file");
}

}  // namespace

const char* file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unsupported file type";
}

std::expected<std::string, Failure> read_file(const std::string& path) {
    const std::string shown = shown_text(path);
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
    // is refused by its type below; O_NOCTTY: a terminal named by mistake
    // doesn't become ours.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(os_failure(shown, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(shown, errno));
    // A device or a FIFO has no end to read to (/dev/zero, a pipe that is
    // never closed), so only a regular file's fixed size bounds the read.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(failure(shown + ": is " + file_kind(st.st_mode) + ", not a regular file"));
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    char probe = 0;
    for (;;) {
        // One byte more than the size tells a file that grew.
        const bool at_end = done == content.size();
        ssize_t n = ::read(fd.get(), at_end ? &probe : content.data() + done, at_end ? 1 : content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_failure(shown, errno));
        }
        // A 5-byte file fills content to 5, then 1 more byte is asked for into probe; 0 means that
        // the file still ends there. A byte in probe means it grew, and 0 before 5 means it
        // shrank. An empty file starts straight at the probe.
        if (n == 0 && at_end) return content;
        if (n == 0 || at_end) return std::unexpected(failure(shown + ": changed size while it was read"));
        done += static_cast<std::size_t>(n);
    }
}

std::expected<void, Failure> write_new_file(const std::string& path, std::string_view bytes, unsigned mode) {
    const std::string shown = shown_text(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(os_failure(shown, errno));
    auto written = write_all(fd, bytes, shown);
    // Closed before either result is looked at, so that a failed write doesn't leak the
    // descriptor. If both fail, the write's failure is the one given.
    int close_error = close_checked(fd);
    if (!written) return written;
    if (close_error != 0) return std::unexpected(os_failure(shown, close_error));
    return {};
}

std::expected<TempDir, Failure> TempDir::create() {
    // An empty TMPDIR counts as unset; otherwise the folder would be made in the root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quibor-pack.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, NUL-ended copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    EndSignalsBlocked blocked;  // made and registered as one step
    if (::mkdtemp(buffer.data()) == nullptr)
        return std::unexpected(os_failure("cannot create a temporary directory " + shown_text(pattern), errno));
    std::string path(buffer.data());
    register_leftover(path, Leftover::folder);
    return TempDir(std::move(path));
}

// An empty path_ tells the destructor that there is no folder to remove. A moved-from string may
// still hold text, so without the clear the old object could delete the folder its new owner uses.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
    if (path_.empty()) return;
    // Everything the build and the compiler put there, sub-folders included.
    // Best effort: the build's own result has been decided by now.
    remove_tree(path_.c_str());
    // Comes after the removal, so that a signal during it still finds the folder registered.
    unregister_leftover(path_);
}

namespace {

using FillFile = std::function<std::expected<void, Failure>(int fd, const std::string& path)>;

// rename replaces a name in one step, but only within one file system, so the temporary file is
// made in the folder of `output`. The content is complete, synced and closed before the rename, so
// whoever opens `output` gets the old file or the whole new one. `fill` must leave the descriptor
// open, since it is synced and closed here.
std::expected<void, Failure> publish_with(const std::string& output, const FillFile& fill) {
    std::string::size_type slash = output.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : output.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
    std::string pattern = dir + "." + base + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = -1;
    {
        EndSignalsBlocked blocked;  // made and registered as one step
        // mkostemp opens with O_CREAT | O_EXCL.
        fd = ::mkostemp(buffer.data(), O_CLOEXEC);
        if (fd >= 0) register_leftover(buffer.data(), Leftover::file);
    }
    if (fd < 0)
        return std::unexpected(os_failure(shown_text(output) + ": cannot create a temporary file beside it", errno));
    const std::string temp(buffer.data());
    const std::string shown = shown_text(temp);
    // Failures from here on end in this call, once the descriptor is closed. The name is
    // unregistered only after the unlink.
    auto discard = [&](Failure f) {
        (void)::unlink(temp.c_str());  // the partial file must not stay behind
        unregister_leftover(temp);
        return std::unexpected(std::move(f));
    };
    // mkostemp makes the file with mode 0600. Unlike a mode given to open, the one given to fchmod
    // isn't narrowed by the umask.
    if (::fchmod(fd, 0755) != 0) {
        int error = errno;
        ::close(fd);
        return discard(os_failure(shown, error));
    }
    auto written = fill(fd, shown);
    if (!written) {
        ::close(fd);
        return discard(written.error());
    }
    // Without the sync, a crash soon after the rename could leave `output` naming a file whose
    // data never reached the disk.
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return discard(os_failure(shown, error));
    }
    if (int error = close_checked(fd); error != 0) return discard(os_failure(shown, error));
    // Checked again just before the rename, which would replace whatever
    // took the name since the first check.
    if (auto problem = output_problem(output)) return discard(*problem);
    if (::rename(temp.c_str(), output.c_str()) != 0) return discard(os_failure(shown_text(output), errno));
    unregister_leftover(temp);
    return {};
}

}  // namespace

std::expected<void, Failure> publish_executable_file(const std::string& output, const std::string& source,
                                                     const ByteSink& each_piece) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(os_failure(source, errno));
    auto copied = publish_with(output, [&](int fd, const std::string& path) -> std::expected<void, Failure> {
        std::vector<char> buffer(1u << 20);
        for (;;) {
            ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_failure(source, errno));
            }
            if (n == 0) return {};
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            if (auto written = write_all(fd, piece, path); !written) return written;
            // `each_piece` gets the bytes in file order and only after they were written. If it
            // fails, the copy stops and publish_with discards the temporary file, so `output`
            // stays as it was.
            if (each_piece) {
                if (auto seen = each_piece(piece); !seen) return seen;
            }
        }
    });
    ::close(in);
    return copied;
}

std::expected<SpillFile, Failure> SpillFile::create(const std::string& dir) {
    std::string pattern = dir + "/spill.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_failure("cannot create a temporary file in " + dir, errno));
    std::string name(buffer.data());
    // The open descriptor keeps the data alive without a name, and the system frees the space at
    // the last close.
    if (::unlink(name.c_str()) != 0) {
        int error = errno;
        ::close(fd);
        return std::unexpected(os_failure(name, error));
    }
    return SpillFile(fd, std::move(name));
}

std::expected<SpillFile, Failure> SpillFile::create_at(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_failure(path, errno));
    return SpillFile(fd, path);
}

// fd_ and mapped_ are emptied in `other`, so that its destructor neither closes nor unmaps what
// now belongs here. The mapping keeps its address, so a view taken before the move still holds.
SpillFile::SpillFile(SpillFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      size_(other.size_),
      mapped_(std::exchange(other.mapped_, nullptr)) {}

SpillFile::~SpillFile() {
    if (mapped_ != nullptr) ::munmap(mapped_, size_);
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string_view, Failure> SpillFile::view() {
    // mmap refuses a length of 0, so an empty file gives an empty view and no mapping.
    if (size_ == 0) return std::string_view{};
    if (mapped_ == nullptr) {
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        if (at == MAP_FAILED) return std::unexpected(os_failure(name_, errno));
        mapped_ = at;
    }
    return std::string_view(static_cast<const char*>(mapped_), size_);
}

std::expected<void, Failure> SpillFile::append(std::string_view bytes) {
    // The mapping covers size_ bytes as of the first view, and munmap uses size_ again, so the
    // size has to stay fixed from then on.
    if (mapped_ != nullptr) return std::unexpected(failure(name_ + ": written to after it was mapped"));
    if (auto written = write_all(fd_, bytes, name_); !written) return written;
    size_ += bytes.size();
    return {};
}

std::expected<void, Failure> SpillFile::read(std::uint64_t offset, std::span<char> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread leaves the file position at the end, where the next append goes on; a plain read
        // would move it and make append overwrite earlier data.
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_failure(name_, errno));
        }
        if (n == 0) return std::unexpected(failure(name_ + ": ended before the expected size"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, Failure> check_output_place(const std::string& output) {
    const std::string folder = parent_folder(output);
    struct stat st {};
    // stat follows links here, since the folder may well be reached through one; only the output
    // itself must not be a link.
    if (::stat(folder.c_str(), &st) != 0)
        return std::unexpected(os_failure("the output folder " + shown_text(folder), errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(failure("the output folder " + shown_text(folder) + " is not a folder"));
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return std::unexpected(os_failure("the output folder " + shown_text(folder) + " takes no new file", errno));
    if (auto problem = output_problem(output)) return std::unexpected(*problem);
    return {};
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    // An inode number is unique only within its device, so both are compared. Hard links to one
    // file count as the same, and a path that can't be looked up gives false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// realpath needs an existing file, so only the folder of `path` is resolved and the last part is
// put back as text; a link in that last part is not followed. A folder that can't be resolved
// gives false.
bool lies_inside(const std::string& path, const std::string& dir) {
    auto real = [](const std::string& p) -> std::string {
        char* resolved = ::realpath(p.c_str(), nullptr);
        if (resolved == nullptr) return {};
        std::string text(resolved);
        std::free(resolved);
        return text;
    };
    std::string real_dir = real(dir);
    std::string folder = real(parent_folder(path));
    if (real_dir.empty() || folder.empty()) return false;
    std::string::size_type slash = path.rfind('/');
    std::string full = folder + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    // The root already ends in a slash, so the prefix built below would be "//" and miss a path
    // such as "/usr/f".
    if (real_dir == "/") return true;
    // The added slash keeps neighbours apart: for "/w/a", the path "/w/a/f" is inside and
    // "/w/ab/f" is not.
    return full.starts_with(real_dir + "/") || folder == real_dir;
}

std::expected<std::string, Failure> own_directory() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(os_failure("/proc/self/exe", errno));
        // readlink cuts a long path without saying so and adds no NUL. A result that fills the
        // buffer may be cut, so the buffer doubles, from 4096 to 8192 at first, and the call is
        // repeated.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            std::string::size_type slash = path.rfind('/');
            if (slash == std::string::npos) return std::unexpected(failure("/proc/self/exe: not an absolute path"));
            // "/usr/bin/app" gives "/usr/bin", while "/app" keeps its one slash and gives "/".
            return path.substr(0, slash == 0 ? 1 : slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace quibor::pack
