#include "builder/archive/tar_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "builder/files/descriptor.h"
#include "builder/files/files.h"
#include "format/shown_text.h"
#include "format/tar_format.h"

namespace quibor::pack {
namespace {

struct Entry {
    tar::Member member;
    std::string disk_path;  // for messages
    // A regular file as it was listed, which its data must still come from.
    dev_t device = 0;
    ino_t inode = 0;
};

// A checkout's times are those of the clone, not of the sources: by default
// every member has the same time, so that two clones give the same package.
std::uint64_t member_mtime(const struct stat& st, const TreeRules& rules) {
    std::uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    if (!rules.keep_file_times) mtime = default_member_time;
    return rules.mtime_limit && mtime > *rules.mtime_limit ? *rules.mtime_limit : mtime;
}

// Link targets up to max_long_text bytes; longer ones would not unpack on
// the gateway (BusyBox tar, PATH_MAX) and are refused.
std::expected<void, Failure> check_target_length(const std::string& path, std::size_t size) {
    if (size > tar::max_long_text)
        return std::unexpected(failure(shown_text(path) + ": symbolic link target has " + std::to_string(size) +
                                       " bytes; the payload stores at most " + std::to_string(tar::max_long_text)));
    return {};
}

Failure changed(const std::string& path, std::string_view how) {
    return failure(shown_text(path) + ": changed while the tree was read (" + std::string(how) + ")");
}

// A folder that could not be opened on the way to `path`. It was a folder
// when listed; a link in its place gives ENOTDIR (O_DIRECTORY) or ELOOP.
Failure folder_failure(const std::string& path, int error) {
    if (error == ENOTDIR || error == ELOOP) return changed(path, "a folder on its path is no longer a folder");
    return os_failure(shown_text(path), error);
}

// The folders below the tree's root, opened one component at a time from
// the root's descriptor and never through a symbolic link: only a member's
// own path counts against PATH_MAX, and a folder renamed or replaced by a
// link while the tree is read can't lead outside it. The folders of the last
// path stay open, so that the next one, in walk order mostly a neighbour,
// opens only what differs; of a very deep path only the deepest max_open
// stay, and the rest are opened again by name when needed.
class TreeFolders {
public:
    explicit TreeFolders(int root) : root_(root) {}
    ~TreeFolders() { drop_to(0); }
    TreeFolders(const TreeFolders&) = delete;
    TreeFolders& operator=(const TreeFolders&) = delete;

    // The folder at `relative` (components joined by '/', empty for the
    // root), valid until the next call; an errno value when it can't be opened.
    std::expected<int, int> open(std::string_view relative) {
        std::vector<std::string_view> parts;
        for (std::size_t start = 0; start < relative.size();) {
            std::size_t slash = std::min(relative.find('/', start), relative.size());
            parts.push_back(relative.substr(start, slash - start));
            start = slash + 1;
        }
        std::size_t common = 0;
        while (common < parts.size() && common < names_.size() && names_[common] == parts[common]) ++common;
        // Closed folders are always the shallowest: if the deepest one kept
        // is closed, so are all, and the path is opened from the root.
        if (common > 0 && fds_[common - 1] < 0) common = 0;
        drop_to(common);
        int fd = fds_.empty() ? root_ : fds_.back();
        for (std::size_t i = names_.size(); i < parts.size(); ++i) {
            const std::string name(parts[i]);
            int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return std::unexpected(errno);
            names_.push_back(name);
            fds_.push_back(next);
            if (++open_ > max_open) close_shallowest();
            fd = next;
        }
        return fd;
    }

private:
    static constexpr std::size_t max_open = 64;

    void drop_to(std::size_t depth) {
        while (names_.size() > depth) {
            if (fds_.back() >= 0) {
                ::close(fds_.back());
                --open_;
            }
            fds_.pop_back();
            names_.pop_back();
        }
    }

    void close_shallowest() {
        for (int& fd : fds_) {
            if (fd < 0) continue;
            ::close(fd);
            fd = -1;
            --open_;
            return;
        }
    }

    int root_;
    std::vector<std::string> names_;
    std::vector<int> fds_;  // of the folders names_ lead to; -1 when closed
    std::size_t open_ = 0;
};

std::expected<std::string, Failure> read_link_at(int folder, const std::string& name, const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(os_failure(shown_text(path), errno));
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// Appends every entry of the folder at `relative` below the root (shown as
// `disk`, its member name `prefix` with its slash), which must still be the
// folder `listed` describes, and then those of the folders in it.
std::expected<void, Failure> collect(TreeFolders& folders, const std::string& relative, const std::string& disk,
                                     const std::string& prefix, const struct stat& listed, const TreeRules& rules,
                                     std::vector<Entry>& entries) {
    auto opened = folders.open(relative);
    if (!opened) return std::unexpected(folder_failure(disk, opened.error()));
    const int folder = *opened;
    struct stat now {};
    if (::fstat(folder, &now) != 0) return std::unexpected(os_failure(shown_text(disk), errno));
    if (now.st_dev != listed.st_dev || now.st_ino != listed.st_ino)
        return std::unexpected(changed(disk, "another folder took its name"));

    std::vector<std::string> names;
    {
        // The listing reads from a descriptor of its own, so that the
        // folder's stays where it is for the entries.
        int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (dir == nullptr) {
            int error = errno;
            if (listing >= 0) ::close(listing);
            return std::unexpected(os_failure(shown_text(disk), error));
        }
        errno = 0;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            errno = 0;
        }
        int error = errno;
        ::closedir(dir);
        if (error != 0) return std::unexpected(os_failure(shown_text(disk), error));
    }
    std::sort(names.begin(), names.end());

    struct Below {
        std::string name;
        struct stat st;
    };
    std::vector<Below> below;
    for (const std::string& name : names) {
        std::string path = disk + "/" + name;
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(os_failure(shown_text(path), errno));
        Entry entry{{prefix + name, tar::Type::regular,
                     member_mode(st.st_mode & 07777, S_ISDIR(st.st_mode), rules.keep_modes),
                     member_mtime(st, rules), 0, {}},
                    path};
        tar::Member& member = entry.member;
        if (S_ISDIR(st.st_mode)) {
            member.type = tar::Type::directory;
            member.name += '/';
        } else if (S_ISLNK(st.st_mode)) {
            member.type = tar::Type::symlink;
            auto target = read_link_at(folder, name, path);
            if (!target) return std::unexpected(target.error());
            if (auto fits = check_target_length(path, target->size()); !fits) return std::unexpected(fits.error());
            if (target->empty()) return std::unexpected(failure(shown_text(path) + ": symbolic link with an empty target"));
            member.linkname = std::move(*target);
        } else if (S_ISREG(st.st_mode)) {
            member.size = static_cast<std::uint64_t>(st.st_size);
            if (member.size > tar::octal_limit(tar::size.width))
                return std::unexpected(failure(shown_text(path) + ": file too large for the payload archive"));
            entry.device = st.st_dev;
            entry.inode = st.st_ino;
        } else {
            return std::unexpected(failure(shown_text(path) + ": is " + file_kind(st.st_mode) +
                                           "; the payload holds only regular files, directories and symbolic links"));
        }
        if (auto problem = tar::name_length_problem(member.name))
            return std::unexpected(failure("member " + shown_text(member.name) + ": " + *problem));
        if (member.type == tar::Type::directory) below.push_back({name, st});
        entries.push_back(std::move(entry));
    }
    for (const Below& sub : below) {
        if (auto all = collect(folders, relative.empty() ? sub.name : relative + "/" + sub.name,
                               disk + "/" + sub.name, prefix + sub.name + "/", sub.st, rules, entries);
            !all)
            return all;
    }
    return {};
}

// Hands exactly the listed size of the regular file of `entry` to `sink`.
// The file is opened by its name in its folder without following a link and
// without blocking, and must be the very file that was listed: a FIFO or
// anything else put in its place is refused, never waited for.
std::expected<void, Failure> send_file(TreeFolders& folders, const Entry& entry, const ByteSink& sink) {
    const std::string& path = entry.disk_path;
    const std::string relative = entry.member.name.substr(tar::root.size());
    const std::size_t slash = relative.rfind('/');
    auto folder = folders.open(slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash));
    if (!folder) return std::unexpected(folder_failure(path, folder.error()));
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    Descriptor fd(::openat(*folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return std::unexpected(changed(path, "now a symbolic link"));
        return std::unexpected(os_failure(shown_text(path), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(shown_text(path), errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(changed(path, std::string("now ") + file_kind(st.st_mode)));
    if (st.st_dev != entry.device || st.st_ino != entry.inode)
        return std::unexpected(changed(path, "another file took its name"));

    const std::uint64_t size = entry.member.size;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, 1u << 20)));
    std::uint64_t done = 0;
    for (;;) {
        // One byte more than is left tells a file that grew.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done + 1));
        ssize_t n = ::read(fd.get(), buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_failure(shown_text(path), errno));
        }
        if (n == 0 && done == size) return {};
        if (n == 0 || static_cast<std::uint64_t>(n) > size - done)
            return std::unexpected(failure(shown_text(path) + ": file changed size while it was read"));
        if (auto sent = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !sent) return sent;
        done += static_cast<std::uint64_t>(n);
    }
}

std::uint64_t padding(std::uint64_t size, std::uint64_t unit) { return (unit - size % unit) % unit; }

}  // namespace

std::uint32_t member_mode(std::uint32_t disk_mode, bool directory, bool keep_modes) {
    return keep_modes ? disk_mode : tar::tree_mode(disk_mode, directory);
}

std::expected<StreamedArchive, Failure> stream_archive_tree(const std::string& dir, const TreeRules& rules,
                                                            const ByteSink& sink,
                                                            const std::function<void(std::uint64_t)>& sized) {
    Descriptor root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        if (errno == ENOTDIR) return std::unexpected(failure(shown_text(dir) + ": not a directory"));
        return std::unexpected(os_failure(shown_text(dir), errno));
    }
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return std::unexpected(os_failure(shown_text(dir), errno));
    TreeFolders folders(root.get());

    std::vector<Entry> entries;
    entries.push_back({{std::string(tar::root), tar::Type::directory, member_mode(st.st_mode & 07777, true, rules.keep_modes),
                        member_mtime(st, rules), 0, {}},
                       dir});
    if (auto all = collect(folders, "", dir, std::string(tar::root), st, rules, entries); !all)
        return std::unexpected(all.error());
    // Every name starts with the root, and a directory's name is a prefix of
    // its children's, so plain byte order keeps quibor_app/ first and every
    // directory before its contents.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.member.name < b.member.name; });

    StreamedArchive archive;
    archive.members = entries.size();
    if (sized) {
        std::uint64_t total = 2 * tar::block_size;
        for (const Entry& entry : entries)
            total += tar::encode_member(entry.member).size() + entry.member.size +
                     padding(entry.member.size, tar::block_size);
        sized(total + padding(total, tar::record_size));
    }
    const std::string zeros(tar::record_size, '\0');
    auto send = [&](std::string_view bytes) -> std::expected<void, Failure> {
        archive.size += bytes.size();
        return sink(bytes);
    };
    for (const Entry& entry : entries) {
        if (auto sent = send(tar::encode_member(entry.member)); !sent) return std::unexpected(sent.error());
        if (entry.member.type == tar::Type::regular) {
            if (auto data = send_file(folders, entry, send); !data) return std::unexpected(data.error());
            if (auto sent = send(std::string_view(zeros).substr(0, padding(entry.member.size, tar::block_size)));
                !sent)
                return std::unexpected(sent.error());
        }
    }
    if (auto sent = send(std::string_view(zeros).substr(0, 2 * tar::block_size)); !sent)
        return std::unexpected(sent.error());
    if (auto sent = send(std::string_view(zeros).substr(0, padding(archive.size, tar::record_size))); !sent)
        return std::unexpected(sent.error());
    return archive;
}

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
