#include "gateway/tree_listing.h"

#include <functional>
#include <sstream>

namespace quibor::testing {

std::map<std::string, std::string> listing(const fs::path& top, bool as_packed) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (!fs::is_directory(top, error)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const fs::file_status status = entry.symlink_status();
        std::ostringstream text;
        auto perms = static_cast<unsigned>(status.permissions()) & 07777u;
        if (as_packed) perms = (perms & 07755u) | (fs::is_directory(status) ? 0200u : 0u);
        if (fs::is_symlink(status)) {
            text << "link -> " << fs::read_symlink(entry.path()).string();
        } else if (fs::is_directory(status)) {
            text << "dir " << std::oct << perms;
        } else if (fs::is_regular_file(status)) {
            const std::string content = read_file(entry.path());
            text << "file " << std::oct << perms << std::dec << " " << content.size() << " bytes, hash "
                 << std::hash<std::string>{}(content);
        } else {
            text << "other";
        }
        entries[entry.path().lexically_relative(top).string()] = text.str();
    }
    return entries;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code error;
    if (!fs::is_directory(dir, error)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace quibor::testing
