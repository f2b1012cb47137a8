/*
 * Feeds available_memory made-up copies of the three proc files and a cgroup tree, and checks both
 * the number of bytes and the name of the limit that set it. Each fixture is written to a fresh
 * folder, and @ in its mount lines and expected source becomes that folder's path, so that the
 * mount points lead to the fixture's own files. A second test covers missing files and the real
 * machine.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "builder/compression/machine.h"
#include "support/process.h"

namespace quibor::pack {
namespace {

using quibor::testing::TempDir;
using quibor::testing::write_file;
namespace fs = std::filesystem;

// The 64-bit type matters: 8192 * MiB is 2^33, which would wrap to 0 in 32 bits.
constexpr std::uint64_t MiB = 1u << 20;

// A fake /proc/self and cgroup file system: what the kernel shows a process
// in a memory cgroup, v2 or v1, with limits at the cgroup or above it.
struct Fixture {
    std::string name;
    std::string cgroup;                             // /proc/self/cgroup
    std::vector<std::string> mounts;                // mountinfo lines; @ stands for the fixture folder
    std::map<std::string, std::string> files;       // below the fixture folder
    std::uint64_t bytes = 0;                        // expected
    std::string source;                             // expected, @ for the fixture folder
};

// Replaces each @ with the root. The search starts over from the front after each replacement, so
// the root itself must hold no @, or the loop would not end.
std::string placed(std::string text, const fs::path& root) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root.string());
    return text;
}

TEST(PackMachine, AvailableMemoryIsTheLeastOfMemAvailableAndEveryCgroupLimitAboveTheProcess) {
    const std::string meminfo = "MemTotal:       16000000 kB\nMemAvailable:    8388608 kB\n";  // 8 GiB
    // In a mountinfo line the fourth field is the part of the hierarchy that is mounted, the fifth
    // the mount point, and the file system type follows the dash. The fixtures vary the first two
    // to move the process's cgroup folder.
    const std::string v2_mount = "30 25 0:26 / @/cg2 rw,nosuid - cgroup2 cgroup2 rw";
    const std::string v1_mount = "40 36 0:36 / @/cg1/memory rw,relatime - cgroup cgroup rw,memory";
    const std::string cpu_mount = "41 36 0:37 / @/cg1/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct";
    // The cache taken off the usage is active_file plus inactive_file, 300000000 + 400000000 =
    // 700000000; the larger "file" figure must not be used.
    const std::string v2_stat = "anon 100000000\nfile 900000000\nactive_file 300000000\ninactive_file 400000000\n";
    // A limit counts less the usage that is not file cache. In the v1 case that is 2 GiB - (512
    // MiB - 256 MiB) = 1792 MiB, with the cache read from the total_ lines. Without a usage file
    // the whole limit is left, as in the 1 MiB case. A usage of 5000 under a limit of 1000 must
    // give 0, where an unsigned subtraction would wrap to a huge number. In the last case \040 is
    // mountinfo's octal escape for a space, so the folder is "cg 2".
    const std::vector<Fixture> fixtures = {
        {"no cgroup limit", "0::/user.slice\n", {v2_mount}, {{"cg2/user.slice/memory.max", "max\n"}}, 8192 * MiB,
         "MemAvailable"},
        // The usage less its file cache counts: 2 GiB - (1 GiB - 700 MB).
        {"v2 limit at the process's cgroup", "0::/build.slice/job\n", {v2_mount},
         {{"cg2/build.slice/job/memory.max", "2147483648\n"},
          {"cg2/build.slice/job/memory.current", "1073741824\n"},
          {"cg2/build.slice/job/memory.stat", v2_stat}},
         2147483648ull - (1073741824ull - 700000000ull), "cgroup memory.max of @/cg2/build.slice/job"},
        {"v2 limit above it, memory.high below memory.max", "0::/build.slice/job\n", {v2_mount},
         {{"cg2/build.slice/job/memory.max", "max\n"},
          {"cg2/build.slice/memory.max", "4294967296\n"},
          {"cg2/build.slice/memory.high", "3221225472\n"},
          {"cg2/build.slice/memory.current", "0\n"}},
         3072 * MiB, "cgroup memory.high of @/cg2/build.slice"},
        {"v2 limit above MemAvailable", "0::/big\n", {v2_mount}, {{"cg2/big/memory.max", "17179869184\n"}},
         8192 * MiB, "MemAvailable"},
        // A container's view: the mount shows the hierarchy from its own cgroup on.
        {"v2 mounted from the container's cgroup", "0::/docker/abc\n",
         {"30 25 0:26 /docker/abc @/cg2 rw - cgroup2 cgroup2 rw"},
         {{"cg2/memory.max", "1073741824\n"}, {"cg2/memory.current", "0\n"}}, 1024 * MiB, "cgroup memory.max of @/cg2"},
        {"v1 limit, the controllers' own lines", "5:cpu,cpuacct:/\n4:memory:/ci/runner\n0::/\n",
         {cpu_mount, v1_mount, v2_mount},
         {{"cg1/memory/ci/runner/memory.limit_in_bytes", "2147483648\n"},
          {"cg1/memory/ci/runner/memory.usage_in_bytes", "536870912\n"},
          {"cg1/memory/ci/runner/memory.stat", "cache 0\ntotal_active_file 0\ntotal_inactive_file 268435456\n"},
          {"cg1/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         1792 * MiB, "cgroup memory.limit_in_bytes of @/cg1/memory/ci/runner"},
        {"v1 without a limit (the largest page multiple)", "4:memory:/\n", {v1_mount},
         {{"cg1/memory/memory.limit_in_bytes", "9223372036854771712\n"}}, 8192 * MiB, "MemAvailable"},
        {"usage beyond the limit leaves nothing", "0::/tight\n", {v2_mount},
         {{"cg2/tight/memory.max", "1000\n"}, {"cg2/tight/memory.current", "5000\n"}}, 0,
         "cgroup memory.max of @/cg2/tight"},
        {"unreadable cgroup files", "0::/gone\n", {v2_mount}, {}, 8192 * MiB, "MemAvailable"},
        {"a mount point with a space", "0::/a\n", {"30 25 0:26 / @/cg\\0402 rw - cgroup2 cgroup2 rw"},
         {{"cg 2/a/memory.max", "1048576\n"}}, 1 * MiB, "cgroup memory.max of @/cg 2/a"},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        // A new folder for each fixture keeps the cgroup files of one from setting a limit in the
        // next.
        TempDir dir;
        write_file(dir / "meminfo", meminfo);
        write_file(dir / "cgroup", f.cgroup);
        std::string mountinfo;
        for (const std::string& line : f.mounts) mountinfo += placed(line, dir.path()) + "\n";
        write_file(dir / "mountinfo", mountinfo);
        for (const auto& [path, text] : f.files) {
            fs::create_directories((dir.path() / path).parent_path());
            write_file(dir.path() / path, text);
        }
        // The paths go in the order meminfo, cgroup, mountinfo.
        auto memory = available_memory({(dir / "meminfo").string(), (dir / "cgroup").string(), (dir / "mountinfo").string()});
        ASSERT_TRUE(memory.has_value());
        EXPECT_EQ(memory->bytes, f.bytes);
        // The source is checked as well because an equal number could come from the wrong file or
        // from the wrong level of the hierarchy.
        EXPECT_EQ(memory->source, placed(f.source, dir.path()));
    }
}

TEST(PackMachine, NoMemoryFigureWithoutMeminfoOrCgroup) {
    TempDir dir;
    EXPECT_FALSE(available_memory({(dir / "none").string(), (dir / "none").string(), (dir / "none").string()}));
    // This machine's own files give a figure.
    auto own = available_memory();
    // This part needs a host whose default files can be read; it asks only for a figure above
    // zero, as the amount differs between machines.
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(own->bytes, 0u);
}

}  // namespace
}  // namespace quibor::pack
