/*
 * Maps a regular file read-only and keeps the view as the sole record of what to unmap: open()
 * closes its descriptor on every path once it has one, and an empty view, left by an empty file or
 * by a move, tells the destructor that there is nothing to release.
 */
#include "package_reader/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "package/shown_text.h"

namespace quibor::inspect {

std::expected<MappedFile, pack::Failure> MappedFile::open(const std::string& path) {
    const std::string shown = pack::shown_text(path);
    auto os_failure = [&](int error) { return std::unexpected(pack::os_failure(shown, error)); };
    // Not blocking: opening a FIFO would otherwise wait for a writer before
    // the check below can refuse it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return os_failure(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so the cause is saved first.
        int error = errno;
        ::close(fd);
        return os_failure(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(pack::failure(shown + ": not a regular file"));
    }
    // mmap refuses a length of zero, so an empty file becomes an empty view without a mapping.
    if (st.st_size == 0) {
        ::close(fd);
        return MappedFile(std::string_view());
    }
    auto size = static_cast<std::size_t>(st.st_size);
    void* start = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    int error = errno;
    ::close(fd);  // the mapping stays valid without the descriptor
    if (start == MAP_FAILED) return os_failure(error);
    return MappedFile(std::string_view(static_cast<const char*>(start), size));
}

MappedFile::~MappedFile() {
    if (!bytes_.empty()) ::munmap(const_cast<char*>(bytes_.data()), bytes_.size());
}

}  // namespace quibor::inspect
