#include "builder/compression/machine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

namespace quibor::pack {
namespace {

// A small file of /proc or /sys whole; nothing when it can't be read.
std::optional<std::string> read_small_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::uint64_t> number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The value of `key` in a file of "key value" lines (memory.stat).
std::optional<std::uint64_t> stat_value(std::string_view text, std::string_view key) {
    for (std::string_view line : split(text, '\n')) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
            return number(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

// mountinfo writes a space, tab, line feed and backslash in a path as \ooo.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// One cgroup hierarchy that accounts memory: the folder of this process's
// cgroup in it, the folder it is mounted at, and its version.
struct Hierarchy {
    std::string folder;
    std::string mount_point;
    bool v2 = false;
};

// The memory hierarchies of this process: its cgroup paths (the v2 line
// "0::PATH", a v1 line "N:...memory...:PATH") placed below the mounts of
// those hierarchies (cgroup2, or cgroup with the memory option).
std::vector<Hierarchy> memory_hierarchies(const MemorySources& sources) {
    std::vector<Hierarchy> found;
    auto cgroups = read_small_file(sources.cgroup);
    auto mounts = read_small_file(sources.mountinfo);
    if (!cgroups || !mounts) return found;
    std::optional<std::string> v2_path, v1_path;
    for (std::string_view line : split(*cgroups, '\n')) {
        auto fields = split(line, ':');
        if (fields.size() < 3) continue;
        // The path itself may hold colons.
        std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
        if (fields[0] == "0" && fields[1].empty()) v2_path = std::string(path);
        for (std::string_view controller : split(fields[1], ','))
            if (controller == "memory") v1_path = std::string(path);
    }
    for (std::string_view line : split(*mounts, '\n')) {
        std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        auto fields = split(line.substr(0, dash), ' ');
        auto tail = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3) continue;
        bool v2 = tail[0] == "cgroup2";
        bool v1 = false;
        if (tail[0] == "cgroup")
            for (std::string_view option : split(tail[2], ','))
                if (option == "memory") v1 = true;
        const std::optional<std::string>& path = v2 ? v2_path : v1_path;
        if ((!v2 && !v1) || !path) continue;
        // The mount shows the hierarchy from its root folder on; a cgroup
        // outside it (another namespace's view) is taken as the mount itself.
        std::string root = unescape(fields[3]), mount_point = unescape(fields[4]);
        std::string relative;
        if (root == "/") relative = *path;
        else if (path->starts_with(root) && (path->size() == root.size() || (*path)[root.size()] == '/'))
            relative = path->substr(root.size());
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        found.push_back({mount_point + relative, mount_point, v2});
    }
    return found;
}

// The least room that the cgroup in `h` or any above it up to the mount
// leaves, with the limit file that sets it; nothing without a limit.
std::optional<AvailableMemory> cgroup_room(const Hierarchy& h) {
    std::optional<AvailableMemory> least;
    std::string folder = h.folder;
    for (;;) {
        const char* limit_names[] = {"memory.max", "memory.high"};
        const char* v1_limit_names[] = {"memory.limit_in_bytes"};
        std::optional<std::uint64_t> usage;
        std::optional<std::string> stat;
        for (const char* name : h.v2 ? std::span<const char*>(limit_names) : std::span<const char*>(v1_limit_names)) {
            auto text = read_small_file(folder + "/" + name);
            // "max", or v1's page-rounded largest number: no limit here.
            auto limit = text ? number(*text) : std::nullopt;
            if (!limit || *limit >= (std::uint64_t{1} << 62)) continue;
            if (!usage) {
                auto used = read_small_file(folder + (h.v2 ? "/memory.current" : "/memory.usage_in_bytes"));
                usage = used ? number(*used).value_or(0) : 0;
                stat = read_small_file(folder + "/memory.stat");
            }
            std::uint64_t cache = 0;
            if (stat) {
                const char* active = h.v2 ? "active_file" : "total_active_file";
                const char* inactive = h.v2 ? "inactive_file" : "total_inactive_file";
                cache = stat_value(*stat, active).value_or(0) + stat_value(*stat, inactive).value_or(0);
            }
            std::uint64_t busy = *usage > cache ? *usage - cache : 0;
            std::uint64_t room = *limit > busy ? *limit - busy : 0;
            if (!least || room < least->bytes)
                least = AvailableMemory{room, std::string("cgroup ") + name + " of " + folder};
        }
        if (folder.size() <= h.mount_point.size()) return least;
        std::size_t slash = folder.rfind('/');
        if (slash == std::string::npos || slash < h.mount_point.size()) folder = h.mount_point;
        else folder.resize(slash);
    }
}

}  // namespace

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::optional<AvailableMemory> available_memory(const MemorySources& sources) {
    std::optional<AvailableMemory> least;
    if (auto meminfo = read_small_file(sources.meminfo)) {
        for (std::string_view line : split(*meminfo, '\n')) {
            if (!line.starts_with("MemAvailable:")) continue;
            line.remove_prefix(13);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (line.ends_with(" kB")) line.remove_suffix(3);
            if (auto kib = number(line)) least = AvailableMemory{*kib * 1024, "MemAvailable"};
        }
    }
    for (const Hierarchy& h : memory_hierarchies(sources)) {
        auto room = cgroup_room(h);
        if (room && (!least || room->bytes < least->bytes)) least = room;
    }
    return least;
}

}  // namespace quibor::pack
