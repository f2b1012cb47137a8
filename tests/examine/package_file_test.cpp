// The inspector's stages on a package file that another process shortens
// between them: each stage's next read past the new end is a failure that
// names the file, never a crash and never a report of what is not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "examine/package_file.h"
#include "examine/package_items.h"
#include "examine/report.h"
#include "format/shown_text.h"
#include "support/package_builder.h"

namespace quibor::inspect {
namespace {

namespace index = format::items;
using testing::TempDir;

// Runs a stage on an opened and located package; nothing when it succeeded.
using Stage = std::function<std::optional<std::string>(const PackageFile&, const PackageItems&)>;

template <typename T>
std::optional<std::string> failure_of(const std::expected<T, pack::Failure>& result) {
    if (result) return std::nullopt;
    return result.error().message;
}

TEST(InspectReading, AFileShortenedBetweenStagesIsAReadFailure) {
    TempDir dir;
    const auto package = testing::build_package(dir.path(), {});
    const std::string path = package.string();
    const std::string whole = testing::read_file(package);

    struct Case {
        std::string stage;
        std::function<std::uint64_t(const PackageItems&)> cut;  // the size the file is cut to
        Stage run;
    };
    auto middle_of = [](Region r) { return r.offset + r.size / 2; };
    const Case cases[] = {
        {"the report, cut in the payload", [&](const PackageItems& p) { return middle_of(p[index::payload_item]); },
         [](const PackageFile& f, const PackageItems& p) { return failure_of(inspect_package(f, p, true)); }},
        {"the JSON report, cut after the payload", [&](const PackageItems& p) {
             return p[index::payload_item].offset + p[index::payload_item].size + 1; },
         [](const PackageFile& f, const PackageItems& p) { return failure_of(inspect_package(f, p, true, true)); }},
        {"the report, cut to nothing", [](const PackageItems&) { return std::uint64_t{0}; },
         [](const PackageFile& f, const PackageItems& p) { return failure_of(inspect_package(f, p, false)); }},
        {"the listing", [&](const PackageItems& p) { return middle_of(p[index::payload_item]); },
         [](const PackageFile& f, const PackageItems& p) {
             return failure_of(check_payload(f, p[index::payload_item], true, [](const pack::tar::Member&) {}));
         }},
        {"copying the script", [](const PackageItems& p) { return p[index::script_item].offset; },
         [](const PackageFile& f, const PackageItems& p) {
             return failure_of(f.read_pieces(p[index::script_item], [](std::string_view) -> std::expected<void, pack::Failure> {
                 return {};
             }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        testing::write_file(package, whole);
        auto file = PackageFile::open(path);
        ASSERT_TRUE(file) << file.error().message;
        auto items = locate_items(*file);
        ASSERT_TRUE(items) << items.error().message;
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cut(*items))), 0);
        std::optional<std::string> failure = c.run(*file, *items);
        ASSERT_TRUE(failure) << "the stage passed on a file that was cut";
        EXPECT_TRUE(failure->starts_with(pack::shown_text(path) + ": the file was shortened while it was read"))
            << *failure;
    }

    // Cut before the items are located: a read failure, not a file that is
    // "no package".
    testing::write_file(package, whole);
    auto file = PackageFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(::truncate(path.c_str(), 64), 0);
    auto items = locate_items(*file);
    ASSERT_FALSE(items);
    EXPECT_TRUE(items.error().read_failed) << items.error().message;
    EXPECT_NE(items.error().message.find("the file was shortened while it was read"), std::string::npos)
        << items.error().message;
}

}  // namespace
}  // namespace quibor::inspect
