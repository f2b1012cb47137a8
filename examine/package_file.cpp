/*
 * Serves bounded reads of one package from an open descriptor or from bytes already in memory,
 * through the same calls. Small reads of a descriptor go through a window that moves to wherever
 * the last miss was; large ones and the pieces of a region go straight to read_exactly, which
 * checks the range against the size taken at opening and turns a file that has shrunk into a
 * failure. Const reads change the window, so one object must not be read by two threads at once.
 */
#include "examine/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/shown_text.h"

namespace quibor::inspect {
namespace {

constexpr std::size_t window_bytes = std::size_t{64} << 10;

}  // namespace

PackageFile::PackageFile(int fd, std::string_view memory, std::uint64_t size, std::string shown)
    : fd_(fd), memory_(memory), size_(size), shown_(std::move(shown)) {}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(other.fd_), memory_(other.memory_), size_(other.size_), shown_(std::move(other.shown_)),
      window_(std::move(other.window_)), window_at_(other.window_at_) {
    // The destructor closes whatever descriptor is not negative, so the moved-from object has to
    // give its own up, or it would be closed twice.
    other.fd_ = -1;
}

PackageFile::~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<PackageFile, pack::Failure> PackageFile::open(const std::string& path) {
    std::string shown = pack::shown_text(path);
    auto os_failure = [&](int error) { return std::unexpected(pack::os_failure(shown, error)); };
    // Not blocking: opening a FIFO would otherwise wait for a writer before
    // the check below can refuse it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return os_failure(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the error of fstat is kept first.
        int error = errno;
        ::close(fd);
        return os_failure(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(pack::failure(shown + ": not a regular file"));
    }
    return PackageFile(fd, {}, static_cast<std::uint64_t>(st.st_size), std::move(shown));
}

PackageFile PackageFile::in_memory(std::string_view bytes, std::string name) {
    return PackageFile(-1, bytes, bytes.size(), pack::shown_text(name));
}

std::expected<void, pack::Failure> PackageFile::read_exactly(std::uint64_t offset, std::span<char> out) const {
    // Compared by subtraction, which can't wrap once offset <= size_; offset + out.size() could
    // wrap for an offset near the top of 64 bits.
    if (offset > size_ || out.size() > size_ - offset)
        return std::unexpected(pack::failure(shown_ + ": a read past the end of the file"));
    if (fd_ < 0) {
        memory_.copy(out.data(), out.size(), static_cast<std::size_t>(offset));
        return {};
    }
    for (std::size_t done = 0; done < out.size();) {
        ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(pack::os_failure(shown_ + ": reading", errno));
        if (got == 0)
            return std::unexpected(pack::failure(shown_ + ": the file was shortened while it was read (byte " +
                                                 std::to_string(offset + done) + " is gone)"));
        done += static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<void, pack::Failure> PackageFile::read(std::uint64_t offset, std::span<char> out) const {
    if (out.empty()) return {};
    if (fd_ < 0 || out.size() > window_bytes / 4 || offset > size_ || out.size() > size_ - offset)
        return read_exactly(offset, out);
    // For an offset before the window this wraps, but held tests that first. With 65536 bytes held
    // from 1000, a read of 16 at 1100 gives into = 100 and is served from memory; at 66530 it
    // gives 65530, leaves only 6 bytes, and refills the window from 66530.
    std::uint64_t into = offset - window_at_;
    bool held = offset >= window_at_ && into <= window_.size() && out.size() <= window_.size() - into;
    if (!held) {
        window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes, size_ - offset)));
        if (auto filled = read_exactly(offset, window_); !filled) {
            // The buffer may be partly overwritten while window_at_ still names the old place. An
            // empty window holds no read, so the next one has to fill it again.
            window_.clear();
            return filled;
        }
        window_at_ = offset;
        into = 0;
    }
    std::memcpy(out.data(), window_.data() + into, out.size());
    return {};
}

std::expected<std::string, pack::Failure> PackageFile::read(Region region) const {
    std::string bytes(static_cast<std::size_t>(region.size), '\0');
    if (auto got = read(region.offset, bytes); !got) return std::unexpected(got.error());
    return bytes;
}

std::expected<void, pack::Failure> PackageFile::read_pieces(Region region, const pack::ByteSink& each) const {
    // An empty region makes an empty piece, and the loop then ends without a call to each.
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, region.size)), '\0');
    for (std::uint64_t done = 0; done < region.size;) {
        auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), region.size - done));
        std::span<char> into(piece.data(), length);
        // Past the window: an item is read where it lies, once.
        if (auto got = read_exactly(region.offset + done, into); !got) return got;
        if (auto taken = each(std::string_view(piece.data(), length)); !taken) return taken;
        done += length;
    }
    return {};
}

}  // namespace quibor::inspect
