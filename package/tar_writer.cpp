/*
 * Turns a directory tree into the bytes of a tar archive, handed piece by piece to a sink. The
 * whole tree is first walked into a list of entries, which is then sorted by member name; only
 * after that is the first byte sent, so an unsupported file or an overlong name fails before any
 * output. File contents are read later, one file at a time, and must still have the size noted
 * during the walk, because headers and the announced total depend on it. The in-memory variant is
 * the same stream with a sink that appends to a string.
 */
#include "package/tar_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "package/shown_text.h"
#include "package/tar_format.h"

namespace quibor::pack {
namespace {

// The two names differ: the member's name starts with the archive root and ends in '/' for a
// directory, while disk_path is what open() needs.
struct Entry {
    tar::Member member;
    std::string disk_path;  // for reading file data and for messages
};

// The result completes the phrase "is ..." in collect's message, which calls this only after
// directories, links and regular files are ruled out.
const char* unsupported_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unsupported file type";
}

// Times before 1970 become 0, as the value is unsigned. The limit only lowers: with a limit of
// 1000, 1500 becomes 1000 and 900 stays 900.
std::uint64_t member_mtime(const struct stat& st, std::optional<std::uint64_t> limit) {
    std::uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    return limit && mtime > *limit ? *limit : mtime;
}

// Names and link targets up to max_long_text bytes; longer ones would not
// unpack on the gateway (BusyBox tar, PATH_MAX) and are refused.
std::expected<void, Failure> check_length(const std::string& path, std::string_view what, std::size_t size) {
    if (size > tar::max_long_text)
        return std::unexpected(failure(shown_text(path) + ": " + std::string(what) + " has " + std::to_string(size) +
                                       " bytes; the payload stores at most " + std::to_string(tar::max_long_text)));
    return {};
}

// readlink neither terminates the text nor reports that it was cut, so a result that fills the
// buffer may be incomplete and is read again with twice the room. A target of exactly 256 bytes
// fills the first buffer and is accepted on the second call, with 512.
std::expected<std::string, Failure> read_link(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(os_failure(shown_text(path), errno));
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// Appends every entry below `dir_path` (member names under `prefix`).
std::expected<void, Failure> collect(const std::string& dir_path, const std::string& prefix, const TreeRules& rules,
                                     std::vector<Entry>& entries) {
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) return std::unexpected(os_failure(shown_text(dir_path), errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the code between calls may set it too.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int error = errno;
    ::closedir(dir);
    if (error != 0) return std::unexpected(os_failure(shown_text(dir_path), error));
    // readdir's order depends on the file system. The final order comes from the sort in
    // stream_archive_tree; this one fixes which bad entry is reported first.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        std::string path = dir_path + "/" + name;
        struct stat st {};
        // lstat looks at the link itself, so links are stored as links and a link to a directory
        // is not walked into, which also keeps link loops out of the recursion.
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_failure(shown_text(path), errno));
        // Starts as an empty regular file; the branches below set what differs. Directories and
        // links keep size 0 and so carry no data.
        tar::Member member{prefix + name, tar::Type::regular,
                           member_mode(st.st_mode & 07777, S_ISDIR(st.st_mode), rules.keep_modes),
                           member_mtime(st, rules.mtime_limit), 0, {}};
        if (S_ISDIR(st.st_mode)) {
            member.type = tar::Type::directory;
            // The slash counts towards the name length checked below and makes the name usable as
            // the prefix of its children.
            member.name += '/';
        } else if (S_ISLNK(st.st_mode)) {
            member.type = tar::Type::symlink;
            auto target = read_link(path);
            if (!target) return std::unexpected(target.error());
            if (auto fits = check_length(path, "symbolic link target", target->size()); !fits)
                return std::unexpected(fits.error());
            if (target->empty()) return std::unexpected(failure(shown_text(path) + ": symbolic link with an empty target"));
            member.linkname = std::move(*target);
        } else if (S_ISREG(st.st_mode)) {
            member.size = static_cast<std::uint64_t>(st.st_size);
            // The size has to fit the header's octal size field; testing it here refuses the file
            // before any output.
            if (member.size > tar::octal_limit(tar::size.width))
                return std::unexpected(failure(shown_text(path) + ": file too large for the payload archive"));
        } else {
            return std::unexpected(failure(shown_text(path) + ": is " + unsupported_kind(st.st_mode) +
                                           "; the payload holds only regular files, directories and symbolic links"));
        }
        if (auto named = check_length(path, "member name", member.name.size()); !named)
            return std::unexpected(named.error());
        // Both values are taken before the member is moved into the list, as its name can't be
        // relied on afterwards.
        bool descend = member.type == tar::Type::directory;
        std::string child_prefix = member.name;
        entries.push_back({std::move(member), path});
        if (descend) {
            if (auto below = collect(path, child_prefix, rules, entries); !below) return below;
        }
    }
    return {};
}

// Hands exactly `size` bytes of the regular file at `path` to `sink`.
std::expected<void, Failure> send_file(const std::string& path, std::uint64_t size, const ByteSink& sink) {
    // O_NOFOLLOW makes the open fail if the file was replaced by a symbolic link after collect
    // looked at it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(os_failure(shown_text(path), errno));
    // At most 1 MiB, and at least one byte, so that even an empty file leaves room for the extra
    // byte that is asked for below.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, 1u << 20)));
    std::uint64_t done = 0;
    // For a size of 10 the first read asks for 11 bytes and gets 10; the next asks for 1 and gets
    // 0, which ends the loop. A short read just takes another round.
    for (;;) {
        // One byte more than is left tells a file that grew.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done + 1));
        ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return std::unexpected(os_failure(shown_text(path), error));
        }
        if (n == 0 && done == size) break;
        // An early end means the file shrank, a surplus byte that it grew. The test precedes the
        // sink call, so the sink gets no more than `size` bytes.
        if (n == 0 || static_cast<std::uint64_t>(n) > size - done) {
            ::close(fd);
            return std::unexpected(failure(shown_text(path) + ": file changed size while it was read"));
        }
        if (auto sent = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !sent) {
            ::close(fd);
            return sent;
        }
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return {};
}

// Bytes missing to the next multiple of `unit`: 600 with unit 512 gives 424. The outer remainder
// turns a full unit into 0 when the size already fits, as with 1024.
std::uint64_t padding(std::uint64_t size, std::uint64_t unit) { return (unit - size % unit) % unit; }

}  // namespace

// Unless modes are kept, group and other lose write permission and directories gain it for the
// owner: 0775 becomes 0755, a directory's 0555 becomes 0755, and a file's 0555 stays. The set-id
// and sticky bits pass through in both cases.
std::uint32_t member_mode(std::uint32_t disk_mode, bool directory, bool keep_modes) {
    if (keep_modes) return disk_mode;
    std::uint32_t mode = disk_mode & 07755;
    return directory ? mode | 0200 : mode;
}

std::expected<StreamedArchive, Failure> stream_archive_tree(const std::string& dir, const TreeRules& rules,
                                                            const ByteSink& sink,
                                                            const std::function<void(std::uint64_t)>& sized) {
    struct stat st {};
    // stat, unlike the lstat used below the root, lets `dir` itself be a symbolic link to a
    // directory.
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_failure(shown_text(dir), errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(failure(shown_text(dir) + ": not a directory"));

    std::vector<Entry> entries;
    // The root's own entry takes its mode and time from `dir`; collect adds only what lies below
    // it.
    entries.push_back({{std::string(tar::root), tar::Type::directory, member_mode(st.st_mode & 07777, true, rules.keep_modes),
                        member_mtime(st, rules.mtime_limit), 0, {}},
                       dir});
    if (auto all = collect(dir, std::string(tar::root), rules, entries); !all) return std::unexpected(all.error());
    // Every name starts with the root, and a directory's name is a prefix of
    // its children's, so plain byte order keeps quibor_app/ first and every
    // directory before its contents.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.member.name < b.member.name; });

    StreamedArchive archive;
    archive.members = entries.size();
    if (sized) {
        // This sum has to mirror the sends below: headers, data, padding to a block, two zero
        // blocks, then padding to a record. A change to one without the other makes the announced
        // size wrong.
        std::uint64_t total = 2 * tar::block_size;
        for (const Entry& entry : entries)
            total += tar::encode_member(entry.member).size() + entry.member.size +
                     padding(entry.member.size, tar::block_size);
        sized(total + padding(total, tar::record_size));
    }
    // One record of zeros is enough for each padding, which is shorter than its unit.
    const std::string zeros(tar::record_size, '\0');
    // Everything goes out through here, file data included, so archive.size is the running total
    // that the last padding is computed from.
    auto send = [&](std::string_view bytes) -> std::expected<void, Failure> {
        archive.size += bytes.size();
        return sink(bytes);
    };
    for (const Entry& entry : entries) {
        if (auto sent = send(tar::encode_member(entry.member)); !sent) return std::unexpected(sent.error());
        if (entry.member.type == tar::Type::regular) {
            if (auto data = send_file(entry.disk_path, entry.member.size, send); !data)
                return std::unexpected(data.error());
            // For sizes that already fill their last block this sends an empty piece, so a sink
            // has to accept one.
            if (auto sent = send(std::string_view(zeros).substr(0, padding(entry.member.size, tar::block_size)));
                !sent)
                return std::unexpected(sent.error());
        }
    }
    if (auto sent = send(std::string_view(zeros).substr(0, 2 * tar::block_size)); !sent)
        return std::unexpected(sent.error());
    // The padding is computed from the total before this piece is added; afterwards archive.size
    // is a multiple of the record size.
    if (auto sent = send(std::string_view(zeros).substr(0, padding(archive.size, tar::record_size))); !sent)
        return std::unexpected(sent.error());
    return archive;
}

// On failure the bytes gathered so far are dropped and only the error is returned.
std::expected<Archive, Failure> archive_tree(const std::string& dir, const TreeRules& rules) {
    Archive archive;
    auto streamed = stream_archive_tree(dir, rules, [&](std::string_view bytes) -> std::expected<void, Failure> {
        archive.bytes += bytes;
        return {};
    });
    if (!streamed) return std::unexpected(streamed.error());
    archive.members = streamed->members;
    return archive;
}

}  // namespace quibor::pack
