/*
 * Turns a folder tree into a map from relative path to a one-line description, so that two trees
 * can be compared with a plain map equality. The expected side of such a comparison is built by
 * editing a temporary copy and describing it the same way.
 */
#include "gateway/tree_listing.h"

#include <functional>
#include <sstream>
#include <stdexcept>

namespace quibor::testing {

std::map<std::string, std::string> listing(const fs::path& top, bool as_packed) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (!fs::is_directory(top, error)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        // Links are described by their own target text and never followed, so a dangling one is
        // listed too.
        const fs::file_status status = entry.symlink_status();
        std::ostringstream text;
        auto perms = static_cast<unsigned>(status.permissions()) & 07777u;
        // Clears the write bits of group and others, and gives folders owner write: a file 0664
        // becomes 0644, a folder 0555 becomes 0755.
        if (as_packed) perms = (perms & 07755u) | (fs::is_directory(status) ? 0200u : 0u);
        if (fs::is_symlink(status)) {
            text << "link -> " << fs::read_symlink(entry.path()).string();
        } else if (fs::is_directory(status)) {
            text << "dir " << std::oct << perms;
        } else if (fs::is_regular_file(status)) {
            const std::string content = read_file(entry.path());
            // std::hash is only sure to repeat within one run of the program, so don't store
            // listings or compare them across processes.
            text << "file " << std::oct << perms << std::dec << " " << content.size() << " bytes, hash "
                 << std::hash<std::string>{}(content);
        } else {
            text << "other";
        }
        entries[entry.path().lexically_relative(top).string()] = text.str();
    }
    return entries;
}

std::map<std::string, std::string> listing_with(const fs::path& top, const std::map<std::string, std::string>& files,
                                                bool as_packed, const std::set<std::string>& removed) {
    TempDir copy;
    const fs::path tree = copy / "tree";
    fs::copy(top, tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const std::string& name : removed) fs::remove_all(tree / name);
    for (const auto& [name, content] : files) {
        const fs::path file = tree / name;
        fs::create_directories(file.parent_path());
        // Without this, a link at that path would be written through, changing its target instead.
        fs::remove(file);
        write_file(file, content);
        fs::permissions(file, fs::perms(0644));
    }
    // Folders made here get 0755 whatever the umask.
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        // is_directory() follows links, so they are excluded; folders also present in `top` aren't
        // reset to 0755.
        if (entry.is_directory() && !entry.is_symlink() && !fs::exists(top / entry.path().lexically_relative(tree))) {
            fs::permissions(entry.path(), fs::perms(0755));
        }
    }
    return listing(tree, as_packed);
}

std::string sha256_of(const fs::path& file) {
    const RunResult result = run_process({"sha256sum", file.string()});
    // The digest is the first 64 characters; shorter output counts as failure.
    if (!result.exited || result.exit_code != 0 || result.out.size() < 64) {
        throw std::runtime_error("sha256sum " + file.string() + ": " + result.describe());
    }
    return result.out.substr(0, 64);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code error;
    if (!fs::is_directory(dir, error)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace quibor::testing
