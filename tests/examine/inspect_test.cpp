// quibor-inspect run as a program on packages of every target, intact and
// damaged, against references that don't share its code: readelf, sha256sum,
// xz, tar and Python's JSON parser. Also quibor-pack --json.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "builder/image/image_source.h"
#include "builder/image/placement.h"
#include "common/json.h"
#include "format/scramble.h"
#include "common/sha256.h"
#include "builder/pack_helpers.h"
#include "examine/package_file.h"
#include "support/package_builder.h"
#include "support/sandbox.h"
#include "zero_payload.h"

namespace quibor::testing {
namespace {

using pack::testing::have_program;

// The path is fixed when the tests are compiled, through the QUIBOR_BUILD_DIR macro, so the tests
// run the program from that build tree and never one found on PATH.
std::string inspect_tool() { return QUIBOR_BUILD_DIR "/bin/quibor-inspect"; }

// Runs the tool directly, with no shell between, so arguments may hold spaces, quotes or control
// bytes and reach it unchanged. RefusesFilesThatAreNoPackage relies on that for a name with an
// escape byte in it.
RunResult inspect(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {inspect_tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = base_environment();
    return run_process(argv, options);
}

// Runs `command` through sh, so callers put their own single quotes around the paths they paste
// in. TZ is UTC because tar -tv prints times in the local zone, and its lines are compared byte
// for byte with the inspector's.
RunResult shell(const std::string& command) {
    RunOptions options;
    options.env = base_environment();
    options.env["TZ"] = "UTC";
    return run_process({"sh", "-c", command}, options);
}

// A native image of `items`, made as quibor-pack makes one from the
// prebuilt runner (which would never make such items itself).
fs::path link_image(const fs::path& output, const pack::ImageItems& items, const std::string& target = "native") {
    const std::string runner = QUIBOR_BUILD_DIR "/lib/quibor/" + target + "/quibor-runner";
    // Callers link to the same output name again and again in a loop; removing the old image first
    // means that a failed placement can't leave the previous case's image behind to be inspected.
    fs::remove(output);
    auto placed = pack::place_items(runner, items, output.string());
    // A non-fatal check, because gtest's ASSERT macros return without a value and can't be used in
    // a function that returns a path. A caller goes on after a failure here, and the test is
    // already marked as failed.
    EXPECT_TRUE(placed) << placed.error().message;
    return output;
}

// An image whose digest matches `payload`, with keys of zeros.
fs::path link_image_of_payload(const fs::path& output, std::string payload) {
    pack::ImageItems items;
    // The digest has to be taken before the next line moves `payload` into the items; after the
    // move the string no longer holds the bytes to be hashed. It is scrambled with the key stored
    // in the same items, so that the inspector can undo it.
    items.digest_item = pack::scramble_digest(pack::sha256(payload), items.digest_key);
    items.payload_item = std::move(payload);
    items.script_item = "exit 0\n";
    items.build_info = "info\n";
    return link_image(output, items);
}

// quibor-inspect with its address space limited to `limit` bytes, through
// the shell's ulimit -v (RLIMIT_AS): what it maps and allocates must fit.
RunResult inspect_within(std::uint64_t limit, const std::vector<std::string>& args) {
    // With sh -c, the first argument after the command text becomes $0, here the limit, and the
    // rest become "$@", so nothing needs quoting. ulimit -v counts in KiB, hence the shift: 128
    // MiB is 134217728 bytes and is passed as 131072. The && keeps the tool from running without a
    // limit, and exec replaces the shell, so the exit status is the tool's own.
    std::vector<std::string> argv = {"sh", "-c", "ulimit -v \"$0\" && exec \"$@\"", std::to_string(limit >> 10),
                                     inspect_tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = base_environment();
    return run_process(argv, options);
}

// Tries a limit of 1048576 KiB, which is 1 GiB, in a shell of its own, so the test process keeps
// its address space. The tests that use inspect_within skip themselves when this is false.
bool can_limit_memory() { return shell("ulimit -v 1048576").exit_code == 0; }

// Reads two hexadecimal digits per byte, so "4a0a" gives "J" and a newline. An empty string gives
// an empty string, and a last digit without a partner is dropped. std::stoi throws on a pair that
// doesn't start with a hexadecimal digit.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// A JSON object as Python's parser reads it: each key with its value, strings
// as their text, everything else as JSON writes it (true, 12, [], null).
// Fails the test when the text is not exactly one object.
std::map<std::string, std::string> parse_json(const std::string& text) {
    std::map<std::string, std::string> fields;
    if (!have_program("python3")) {
        ADD_FAILURE() << "python3 is needed to parse the JSON output";
        return fields;
    }
    RunOptions options;
    options.env = base_environment();
    options.stdin_data = text;
    // json.loads raises an error on text after the first value, and the assert turns away anything
    // but an object, so either one ends in a nonzero status. Keys and values come back in
    // hexadecimal because they may hold newlines, spaces or NUL bytes, which would break the line
    // format. The leading x keeps an empty string visible as a word: "" is printed as "x".
    RunResult parsed = run_process(
        {"python3", "-c",
         "import json, sys\n"
         "d = json.loads(sys.stdin.read())\n"
         "assert isinstance(d, dict)\n"
         "for k, v in d.items():\n"
         "    t = v if isinstance(v, str) else json.dumps(v)\n"
         "    print('x' + k.encode().hex(), 'x' + t.encode().hex())\n"},
        options);
    EXPECT_EQ(parsed.exit_code, 0) << "not one JSON object: " << text << "\n" << parsed.err;
    std::istringstream lines(parsed.out);
    // The >> operator splits at whitespace, which is why each key and value has to be one
    // non-empty word. substr(1) drops the x before decoding. If Python failed and printed nothing,
    // the map stays empty and the caller's comparisons fail too.
    for (std::string key, value; lines >> key >> value;) fields[unhex(key.substr(1))] = unhex(value.substr(1));
    return fields;
}

// Used to compare the whole set of keys, so that a key too many fails as well as one missing. Call
// it before looking up values: operator[] on the map adds a key that isn't there, with an empty
// value.
std::set<std::string> keys_of(const std::map<std::string, std::string>& fields) {
    std::set<std::string> keys;
    for (const auto& [key, value] : fields) keys.insert(key);
    return keys;
}

// The exact keys of the inspector's --json output. A key added to or taken out of that output has
// to be changed here too. quibor-pack --json shares only part of them, so
// PackJsonAgreesWithTheInspector has a list of its own.
const std::set<std::string> inspect_keys = {
    "package_sha256", "package_bytes", "tool_version", "machine", "glibc_floor", "digest", "payload_sha256",
    "digest_matches", "payload_format_ok", "build_info", "script_bytes", "payload_bytes", "payload_uncompressed_bytes",
    "members", "signature", "problems"};


// The highest GLIBC_ version readelf lists, or "static".
std::string readelf_glibc_floor(const fs::path& file) {
    RunResult listed = shell("readelf -VW '" + file.string() + "'");
    EXPECT_EQ(listed.exit_code, 0) << listed.describe();
    // Matches the version needs in readelf's -V listing. The group takes digits and dots only, so
    // a name such as GLIBC_PRIVATE doesn't count as a version.
    std::regex version("Name: GLIBC_([0-9.]+)");
    std::vector<int> best;
    std::string best_text = "static";
    for (std::sregex_iterator it(listed.out.begin(), listed.out.end(), version), end; it != end; ++it) {
        std::string text = (*it)[1];
        std::vector<int> parts;
        std::istringstream numbers(text);
        for (std::string n; std::getline(numbers, n, '.');) parts.push_back(std::stoi(n));
        // Vectors compare number by number, which puts 2.34 above 2.4, as {2, 34} is greater than
        // {2, 4}; as text, "2.4" would come out higher. The first match always beats the empty
        // vector, so "static" is returned only when no version was listed.
        if (parts > best) best = parts, best_text = text;
    }
    return best_text;
}

// Takes off newlines and spaces at the end only, such as the newline that command output ends
// with. Spaces at the front stay.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// What --version says after the program's name.
std::string tool_version(const std::string& tool) {
    RunResult version = run_process({tool, "--version"});
    const std::string out = trimmed(version.out);
    // Cuts at the first space, so "name 1.2" gives "1.2". Without a space, find returns npos, and
    // npos + 1 wraps round to 0, so the whole text is returned.
    return out.substr(out.find(' ') + 1);
}

struct Target {
    std::string name;     // for quibor-pack --target
    std::string machine;  // as quibor-inspect names it
};

// The native target is listed only on an x86_64 host, because its expected machine name is written
// out here. The others count as installed when their runner library is in the build tree, so one
// host can test both "native" and "x86_64", which are expected to report the same machine.
std::vector<Target> installed_targets() {
    std::vector<Target> targets;
#if defined(__x86_64__)
    targets.push_back({"native", "x86_64"});
#endif
    for (const Target& cross : {Target{"aarch64", "aarch64"}, Target{"armhf", "armhf"}, Target{"x86_64", "x86_64"}}) {
        if (fs::exists(fs::path(QUIBOR_BUILD_DIR) / "lib/quibor" / cross.name / "libquibor_runner.a"))
            targets.push_back(cross);
    }
    return targets;
}

// The length is given because the text holds a NUL byte, at which a string made from the bare
// literal would end. It has to match the literal: 10 bytes for the first line, 15 for the comment
// line with its 0xFF and NUL, and 7 for the last, 32 in all. Change it together with the text.
const std::string script_with_every_byte_kind = std::string("#!/bin/sh\n# \xff\x00 not UTF-8\nexit 0\n", 32);

// Each target's package, built with known keys, reads back with the values
// the references give.
TEST(Inspect, ReportsWhatEachTargetsPackageHolds) {
    for (const Target& target : installed_targets()) {
        SCOPED_TRACE(target.name);
        TempDir dir;
        PackageInputs inputs;
        inputs.target = target.name;
        inputs.script = script_with_every_byte_kind;
        fs::path package = build_package(dir.path(), inputs);
        const std::string payload = payload_of(package);
        // The payload item is written to a file of its own so that sha256sum, xz and tar can work
        // on it without reading the package format. The expected values below come from this file,
        // not from the inspector.
        write_file(dir / "payload.xz", payload);
        // Reading from standard input makes sha256sum print "-" for the file name, and cut keeps
        // the digest alone.
        std::string sha = trimmed(shell("sha256sum < '" + (dir / "payload.xz").string() + "' | cut -d' ' -f1").out);
        std::string size = trimmed(shell("xz -dc '" + (dir / "payload.xz").string() + "' | wc -c").out);
        // tar -t prints one line for each member, directories and links included, so the line
        // count is the member count.
        std::string members = trimmed(shell("xz -dc '" + (dir / "payload.xz").string() + "' | tar -t | wc -l").out);

        RunResult json = inspect({"--json", package.string()});
        ASSERT_EQ(json.exit_code, 0) << json.describe();
        EXPECT_EQ(json.err, "");
        auto fields = parse_json(json.out);
        // This comes before the lookups because fields[...] adds missing keys, after which the set
        // would no longer show what the inspector wrote.
        EXPECT_EQ(keys_of(fields), inspect_keys);
        EXPECT_EQ(fields["package_sha256"], trimmed(shell("sha256sum < '" + package.string() + "' | cut -d' ' -f1").out));
        EXPECT_EQ(fields["package_bytes"], std::to_string(fs::file_size(package)));
        EXPECT_EQ(fields["tool_version"], tool_version(inspect_tool()));
        EXPECT_EQ(fields["machine"], target.machine);
        EXPECT_EQ(fields["glibc_floor"], readelf_glibc_floor(package));
        // The digest the package carries and the one computed from its payload are separate
        // fields. Both must equal what sha256sum gives, so digest_matches can't be true just
        // because the two share an error.
        EXPECT_EQ(fields["digest"], sha);
        EXPECT_EQ(fields["payload_sha256"], sha);
        EXPECT_EQ(fields["digest_matches"], "true");
        EXPECT_EQ(fields["payload_format_ok"], "true");
        EXPECT_EQ(fields["build_info"], inputs.build_info);
        EXPECT_EQ(fields["script_bytes"], std::to_string(inputs.script.size()));
        EXPECT_EQ(fields["payload_bytes"], std::to_string(payload.size()));
        EXPECT_EQ(fields["payload_uncompressed_bytes"], size);
        EXPECT_EQ(fields["members"], members);
        // The value is an object, not a string, so parse_json gives it as json.dumps writes it,
        // with a space after each colon and comma. The spacing is Python's and says nothing about
        // how the inspector spaces its output.
        EXPECT_EQ(fields["signature"], R"({"state": "unsigned", "key_id": null})");
        EXPECT_EQ(fields["problems"], "[]");

        // The report says what it compared, and what that rests on.
        RunResult text = inspect({package.string()});
        EXPECT_EQ(text.exit_code, 0) << text.describe();
        EXPECT_NE(text.out.find("machine:        " + target.machine + "\n"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("digest check:   the payload item matches the digest the package carries\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("signature:      unsigned\n"
                                "items:          found through the package's own item table, which only a valid "
                                "signature authenticates\n"),
                  std::string::npos)
            << text.out;
        // 64 bytes because the digest is kept as hexadecimal text, two characters for each of the
        // 32 bytes of a SHA-256.
        EXPECT_NE(text.out.find("digest item:    64 bytes\n"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("  product=ovk\n"), std::string::npos) << text.out;

        RunResult script = inspect({"--script", package.string()});
        EXPECT_EQ(script.exit_code, 0) << script.err;
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not the raw
        // bytes, among them a NUL and a byte that is not UTF-8. The payload check below does the
        // same for binary data.
        EXPECT_TRUE(script.out == inputs.script) << "--script gave other bytes than the script";
        RunResult stream = inspect({"--payload", package.string()});
        EXPECT_EQ(stream.exit_code, 0) << stream.err;
        EXPECT_TRUE(stream.out == payload) << "--payload gave other bytes than the payload item";

        // tar prints the same lines for the same archive.
        RunResult listed = inspect({"--list", package.string()});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        RunResult reference = shell("xz -dc '" + (dir / "payload.xz").string() + "' | tar -tv");
        EXPECT_EQ(listed.out, reference.out);

        // As JSON, one object per member: the same members, as tar gives
        // their names, modes, sizes, times and link targets.
        RunResult listed_json = inspect({"--list", "--json", package.string()});
        EXPECT_EQ(listed_json.exit_code, 0) << listed_json.err;
        write_file(dir / "list.json", listed_json.out);
        // Prints each member as type letter, mode, size, time and name, the form that the tar
        // lines are brought into below. Each line of the listing must be a JSON object by itself,
        // and a type other than the three in the table raises a KeyError, which shows up as a
        // nonzero status.
        RunResult fields_of_members = shell(
            "python3 -c 'import json, sys\n"
            "for line in open(sys.argv[1]):\n"
            "    m = json.loads(line)\n"
            "    t = {\"file\": \"-\", \"directory\": \"d\", \"symlink\": \"l\"}[m[\"type\"]]\n"
            "    link = \" -> \" + m[\"target\"] if t == \"l\" else \"\"\n"
            "    print(t, m[\"mode\"], m[\"size\"], m[\"mtime\"], m[\"name\"] + link)' '" +
            (dir / "list.json").string() + "'");
        EXPECT_EQ(fields_of_members.exit_code, 0) << fields_of_members.describe();
        // Turns tar's listing into the same fields. At most five splits are made, so a name with
        // spaces and " -> target" stay whole. The nine permission letters become bits: "rwxr-xr-x"
        // gives 0755. S and T stand for a special bit without execute permission, so they add
        // nothing. --full-time gives the seconds that plain -tv leaves out, and timegm reads the
        // time as UTC, to match --utc.
        RunResult tar_fields = shell("xz -dc '" + (dir / "payload.xz").string() +
                                     "' | tar --full-time --utc -tv | python3 -c 'import calendar, stat, sys, time\n"
                                     "for line in sys.stdin:\n"
                                     "    mode, owner, size, day, hour, name = line.rstrip(\"\\n\").split(None, 5)\n"
                                     "    bits = sum(1 << (8 - i) for i, c in enumerate(mode[1:10]) if c not in \"-ST\")\n"
                                     "    when = calendar.timegm(time.strptime(day + \" \" + hour, \"%Y-%m-%d %H:%M:%S\"))\n"
                                     "    print(mode[0], \"%04o\" % bits, size, when, name)'");
        EXPECT_EQ(tar_fields.exit_code, 0) << tar_fields.describe();
        EXPECT_EQ(fields_of_members.out, tar_fields.out);
    }
}

// What the package itself writes in a payload dump is what --payload gives.
TEST(Inspect, PayloadIsWhatTheDumpWrites) {
    QUIBOR_REQUIRE_SANDBOX();
    TempDir dir;
    fs::path package = build_package(dir.path(), {});
    Sandbox sandbox;
    RunOptions dump;
    dump.env = base_environment();
    dump.env["FWQBX_DUMPOUT"] = "STDOUT";
    // The package runs inside the sandbox, so its path is first turned into the one it has there.
    // The inspector reads the same package from outside, without running it.
    RunResult dumped = sandbox.run({Sandbox::inside(package).string()}, dump);
    ASSERT_EQ(dumped.exit_code, 0) << dumped.describe();
    RunResult stream = inspect({"--payload", package.string()});
    EXPECT_EQ(stream.exit_code, 0) << stream.err;
    EXPECT_TRUE(stream.out == dumped.out) << "--payload differs from the dump";
}

// A digest given at build time is descrambled with the stored key and shown,
// and a mismatch with the payload is damage.
TEST(Inspect, DescramblesAGivenDigestAndReportsTheMismatch) {
    TempDir dir;
    PackageInputs inputs;
    // Well-formed hexadecimal that has nothing to do with the payload, so the comparison is the
    // only check that should fail: the test expects payload_format_ok to stay true.
    inputs.digest = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";
    fs::path package = build_package(dir.path(), inputs);
    RunResult json = inspect({"--json", package.string()});
    EXPECT_EQ(json.exit_code, 1) << json.describe();
    auto fields = parse_json(json.out);
    EXPECT_EQ(fields["digest"], *inputs.digest);
    EXPECT_EQ(fields["digest_matches"], "false");
    EXPECT_EQ(fields["payload_format_ok"], "true");
    EXPECT_NE(fields["problems"].find("does not match the payload's SHA-256"), std::string::npos) << fields["problems"];
    EXPECT_NE(json.err.find("does not match the payload's SHA-256"), std::string::npos) << json.err;

    // Clears the digest so that the item set on the next line is what the package is built with.
    // That item has the right length of 64 characters but ends in "g", so only the hexadecimal
    // check can object to it. The digest is then reported as null, since there is none to show.
    inputs.digest.reset();
    inputs.digest_item = std::string(63, '0') + "g";
    package = build_package(dir.path(), inputs, "bad-digest");
    json = inspect({"--json", package.string()});
    EXPECT_EQ(json.exit_code, 1);
    fields = parse_json(json.out);
    EXPECT_EQ(fields["digest"], "null");
    EXPECT_NE(json.err.find("not hexadecimal"), std::string::npos) << json.err;
}

// One flipped payload byte, or a file cut short anywhere, ends in status 1
// with the problem named.
TEST(Inspect, DamagedPackagesExitOneAndNameTheProblem) {
    TempDir dir;
    fs::path package = build_package(dir.path(), {});
    const std::string bytes = read_file(package);
    const std::string payload = payload_of(package);
    // Finds where the payload starts in the file by searching for its bytes, so the offsets of the
    // damage below don't depend on the item table.
    const std::size_t payload_at = bytes.find(payload);
    ASSERT_NE(payload_at, std::string::npos);

    struct Damage {
        std::string name;
        std::size_t flip_at;    // or npos
        std::size_t keep;       // bytes kept of the file
        std::string expected;   // on standard error
    };
    // The first two cases do the same damage and look for different messages: one flipped byte has
    // to be reported both as a digest mismatch and as a decompression failure. Offset 7 lies in
    // the stream flags, right after the six magic bytes of an .xz stream. The cuts reach from the
    // middle of the payload down to byte 20, inside the ELF header, where the file no longer
    // counts as a package.
    const Damage cases[] = {
        {"payload data byte", payload_at + payload.size() / 2, bytes.size(), "does not match the payload's SHA-256"},
        {"payload data byte", payload_at + payload.size() / 2, bytes.size(), "payload: decompression"},
        {"stream header byte", payload_at + 7, bytes.size(), "payload: "},
        {"cut in the payload", std::string::npos, payload_at + payload.size() / 2, "is it truncated?"},
        {"cut after the program headers", std::string::npos, 4096, "is it truncated?"},
        {"last byte cut", std::string::npos, bytes.size() - 1, "it is truncated"},
        {"cut in the ELF header", std::string::npos, 20, "not a quibor package"},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.name);
        // For a flip, `keep` is the full size, so nothing is cut; for a cut, flip_at is npos, so
        // nothing is flipped. Each case starts from the intact bytes and does one kind of damage.
        std::string changed = bytes.substr(0, damage.keep);
        // XOR with 1 changes the byte whatever its value was; storing a fixed value might happen
        // to leave the file as it was.
        if (damage.flip_at != std::string::npos) changed[damage.flip_at] ^= 0x01;
        write_file(dir / "damaged", changed);
        RunResult result = inspect({(dir / "damaged").string()});
        EXPECT_EQ(result.exit_code, 1) << result.describe();
        EXPECT_NE(result.err.find(damage.expected), std::string::npos) << result.err;
    }
}

// Stripping a package again keeps the item table; a table that is altered
// is reported as damage, never read as other items.
TEST(Inspect, StripKeepsTheTableAndAnAlteredTableIsDamage) {
    for (const Target& target : installed_targets()) {
        SCOPED_TRACE(target.name);
        // Cross binutils carry the target triplet in front of their name. The rule gives
        // aarch64-linux-gnu-strip, but armhf isn't the start of its triplet, so the next line sets
        // that name by hand.
        std::string strip = target.name == "native" ? "strip" : target.name + "-linux-gnu-strip";
        if (target.name == "armhf") strip = "arm-linux-gnueabihf-strip";
        TempDir dir;
        PackageInputs inputs;
        inputs.target = target.name;
        fs::path package = build_package(dir.path(), inputs);
        // A missing strip leaves out only this half, with a note in the output. The altered tables
        // below need no outside program and are still checked for the target.
        if (have_program(strip)) {
            RunResult stripped = shell(strip + " --strip-all -o '" + (dir / "stripped").string() + "' '" +
                                       package.string() + "'");
            ASSERT_EQ(stripped.exit_code, 0) << stripped.describe();
            RunResult result = inspect({(dir / "stripped").string()});
            EXPECT_EQ(result.exit_code, 0) << result.describe();
        } else {
            std::cout << "not stripping the " << target.name << " package: no " << strip << "\n";
        }
        const std::string bytes = read_file(package);
        // Gives the place of the item table in the file. The offsets below are built on it, so
        // they hold for each target although the runners differ.
        auto section = pack::find_item_section(bytes, package.string(), false);
        ASSERT_TRUE(section) << section.error().message;
        const std::size_t table = static_cast<std::size_t>(section->offset);
        auto field = [&](std::size_t offset) { return table + offset; };
        const std::size_t entries = offsetof(format::items::Table, entries);
        // Gives the file offset of one byte in a table entry. Entries are 16 bytes each and e is
        // the entry's index, so part 8 of entry 2 lies 40 bytes after the start of the entries.
        // This has to follow the layout of format::items::Table.
        auto entry = [&](format::items::Entry e, std::size_t part) { return field(entries + e * 16 + part); };
        struct Alteration {
            std::string what;
            std::size_t at;
            unsigned char value;
            std::string expected;
        };
        // Each case overwrites one byte and leaves the rest intact. The key length becomes 9 where
        // a key has 8 bytes, so a length that is off by one is already refused. A wrong magic
        // means that there is no table at all and a version of 2 is named as such; the others
        // count as damage to a table that was recognised.
        const Alteration cases[] = {
            {"magic", field(3), 'X', "it has no quibor item table"},
            {"version", field(16), 2, "its item table has version 2"},
            {"entry count", field(20), 5, "its item table is damaged"},
            {"segment size", field(25), 0x7f, "its item table is damaged"},
            {"payload past the segment", entry(format::items::payload_item, 14), 0x01, "its item table is damaged"},
            {"key length", entry(format::items::script_key, 8), 9, "its item table is damaged"},
        };
        for (const Alteration& c : cases) {
            SCOPED_TRACE(c.what);
            std::string changed = bytes;
            changed[c.at] = static_cast<char>(c.value);
            write_file(dir / "altered", changed);
            RunResult result = inspect({(dir / "altered").string()});
            EXPECT_EQ(result.exit_code, 1) << result.describe();
            EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
        }
    }
}

// Strings in the JSON output parse back to their text; bytes that are not
// UTF-8 become U+FFFD.
TEST(Inspect, JsonStringsParseBackToTheirText) {
    // Each byte that can't be decoded becomes a U+FFFD of its own: the cut sequence e2 82 gives
    // two, and the encoded surrogate ed a0 80 gives three. Valid sequences of two, three and four
    // bytes come back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
        {std::string("controls \x01\x1f\x7f\t\r\n and NUL \0.", 28), std::string("controls \x01\x1f\x7f\t\r\n and NUL \0.", 28)},
        {"UTF-8 \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80", "UTF-8 \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad \xff, cut \xe2\x82, surrogate \xed\xa0\x80", "bad \xef\xbf\xbd, cut \xef\xbf\xbd\xef\xbf\xbd, surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        pack::JsonObject json;
        json.add("s", std::string_view(bytes));
        // The same text as an array element, next to an empty string. Only "s" is compared, but
        // parse_json needs the whole object to be valid, so an element that is escaped wrongly
        // would fail the test there.
        json.add("list", std::vector<std::string>{bytes, ""});
        auto fields = parse_json(json.text());
        EXPECT_EQ(fields["s"], text);
    }
}

// Files that are no package: a clear message, status 1. A FIFO is refused
// without waiting for a writer; a name is shown escaped.
TEST(Inspect, RefusesFilesThatAreNoPackage) {
    TempDir dir;
    write_file(dir / "notes.txt", "just text\n");
    write_file(dir / "empty", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // quibor-pack itself is a valid ELF file, so it gets past the ELF check and is refused for its
    // lack of an item table. The last name holds an escape byte and 0x9B, and the message must
    // show both as \x text, since printing them raw would send a control sequence to the terminal.
    const std::pair<std::string, std::string> cases[] = {
        {QUIBOR_BUILD_DIR "/bin/quibor-pack", "not a quibor package (it has no quibor item table)"},
        {(dir / "notes.txt").string(), "not a quibor package (not an ELF file)"},
        {(dir / "empty").string(), "empty: not a quibor package (not an ELF file)"},
        {(dir / "fifo").string(), "fifo: not a regular file"},
        {dir.path().string(), ": not a regular file"},
        {(dir / "gone\x1b[2J\x9b").string(), "gone\\x1b[2J\\x9b: No such file or directory"},
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        RunResult result = inspect({"--json", file});
        EXPECT_EQ(result.exit_code, 1) << result.describe();
        // With --json, standard output must stay empty when the file is no package, so a script
        // gets either an object or nothing. The reason goes to standard error.
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    }
}

// Member names from a package received from elsewhere reach the terminal as
// tar -tv shows them, in the C locale and in a UTF-8 one: control bytes,
// C1 controls and bytes of no character escaped.
TEST(Inspect, ListShowsHostileNamesAsTarDoes) {
    if (!have_program("xz") || !have_program("tar")) GTEST_SKIP() << "xz and tar are needed";
    TempDir dir;
    fs::create_directory(dir / "tree");
    const std::string names[] = {"esc\x1b]0;title\x07end", "line\nfeed", "tab\tcr\r\x01\x7f", "back\\slash",
                                 "caf\xc3\xa9", "c1\xc2\x9b" "csi",   "raw\x9b" "csi",       "bad\xff",
                                 "surrogate\xed\xa0\x80", "overlong\xc0\xaf", "sp ace"};
    for (const std::string& name : names) write_file(dir / "tree" / name, "x");
    ASSERT_EQ(::symlink("to\x1b[2J\xc2\x9b", (dir / "tree/link\x1b").c_str()), 0);
    PackageInputs inputs;
    inputs.tree = dir / "tree";
    fs::path package = build_package(dir.path(), inputs);
    // tar reads the payload from this file, so its listing serves as the reference for the
    // inspector's.
    write_file(dir / "payload.xz", payload_of(package));
    // What tar escapes depends on the locale: in C the two bytes of é are no character and are
    // escaped, while in C.UTF-8 they are printable and stay. Both programs run with the same
    // LC_ALL and TZ, without which their lines couldn't be compared.
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        RunOptions options;
        options.env = base_environment();
        options.env["LC_ALL"] = locale;
        options.env["TZ"] = "UTC";
        RunResult listed = run_process({inspect_tool(), "--list", package.string()}, options);
        ASSERT_EQ(listed.exit_code, 0) << listed.describe();
        RunResult reference =
            run_process({"sh", "-c", "xz -dc '" + (dir / "payload.xz").string() + "' | tar -tv"}, options);
        ASSERT_EQ(reference.exit_code, 0) << reference.describe();
        EXPECT_EQ(listed.out, reference.out);
        // This holds whatever tar does: apart from the newline, no byte below 0x20, no 0x7F and no
        // 0x9B may get through. The é of the UTF-8 run passes, as its bytes are c3 a9.
        for (char c : listed.out) {
            auto b = static_cast<unsigned char>(c);
            EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F && b != 0x9B)) << "raw byte " << int(b);
        }
        EXPECT_EQ(listed.out.find("\xc2\x9b"), std::string::npos) << "a C1 control reached the terminal";
    }
}

// Options as quibor-pack takes them: unambiguous prefixes, --name=value
// forms, the package before or after them, "--" before a name that starts
// with a dash.
TEST(Inspect, TakesItsOptionsAsQuiborPackDoes) {
    TempDir dir;
    const fs::path package = build_package(dir.path(), {});
    fs::copy_file(package, dir / "-dashed");
    // The output of the plain form is the reference. It must not be empty, or forms that all fail
    // and print nothing would compare as equal.
    const std::string full = inspect({"--json", package.string()}).out;
    ASSERT_NE(full, "");
    const std::vector<std::string> same[] = {{"--js", package.string()}, {package.string(), "--json"}};
    for (const auto& args : same) EXPECT_EQ(inspect(args).out, full) << args.front();
    EXPECT_EQ(inspect({"--scr", package.string()}).out, inspect({"--script", package.string()}).out);
    // The cd is needed so that the argument itself starts with a dash; a path with the directory
    // in front wouldn't look like an option. After "--" it is taken as the package.
    RunResult dashed = shell("cd '" + dir.path().string() + "' && '" + inspect_tool() + "' --script -- -dashed");
    EXPECT_EQ(dashed.exit_code, 0) << dashed.describe();
    EXPECT_EQ(dashed.out, inspect({"--script", package.string()}).out);
}

// -h and -V as quibor-pack takes them.
TEST(Inspect, HelpAndVersion) {
    for (const char* option : {"--help", "-h"}) {
        RunResult help = inspect({option});
        EXPECT_EQ(help.exit_code, 0) << help.describe();
        // rfind with position 0 can match only at the very start of the text, so this is a prefix
        // check that doesn't search the rest.
        EXPECT_EQ(help.out.rfind("Usage: quibor-inspect ", 0), 0u) << help.out;
        // Every option on its own line, in quibor-pack's columns.
        for (const char* line : {"\n      --json ", "\n      --list ", "\n      --script ", "\n      --payload ",
                                 "\n      --no-tar ", "\n  -h, --help ", "\n  -V, --version "})
            EXPECT_NE(help.out.find(line), std::string::npos) << line;
        EXPECT_NE(help.out.find("\nExit status:\n"), std::string::npos) << help.out;
    }
    for (const char* option : {"--version", "-V"}) {
        RunResult version = inspect({option});
        EXPECT_EQ(version.exit_code, 0) << version.describe();
        EXPECT_EQ(version.out.rfind("quibor-inspect ", 0), 0u) << version.out;
    }
}

TEST(Inspect, UsageErrorsExitTwo) {
    // No package, an unknown option, two packages, two kinds of output at once, --no-tar with an
    // output it doesn't go with, an option given twice, and a value for an option that takes none.
    // Status 2 keeps a wrong command line apart from a damaged or unreadable file, which ends in
    // 1.
    const std::vector<std::string> cases[] = {{},
                                              {"--bogus", "x"},
                                              {"a", "b"},
                                              {"--list", "--script", "x"},
                                              {"--json", "--payload", "x"},
                                              {"--no-tar", "--list", "x"},
                                              {"--json", "--json", "x"},
                                              {"--json=yes", "x"},
                                              {"--no-tar", "--script", "x"}};
    for (const auto& args : cases) {
        RunResult result = inspect(args);
        EXPECT_EQ(result.exit_code, 2) << result.describe();
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
}

// Payload items that break one .xz rule each, in an image linked with the
// index (the tool itself never makes them).
TEST(Inspect, NamesEachBrokenPayloadRule) {
    if (!have_program("xz") || !have_program("tar")) GTEST_SKIP() << "xz and tar are needed";
    TempDir dir;
    fs::create_directories(dir / "tree/quibor_app/bin");
    write_file(dir / "tree/quibor_app/bin/tool", std::string(20000, 'x'));
    const std::string tree = (dir / "tree").string();
    // The archive as the rules want it. The cases join it or a variant to good_xz or a variant, so
    // that each payload breaks one rule and the message can be traced to it.
    std::string gnu_tar = "tar -C '" + tree + "' --format=gnu --owner=0 --group=0 --numeric-owner -c quibor_app";
    // With two threads, xz records the compressed and uncompressed size in each block header; the
    // first case uses -T1 to get headers without them. Level 9 sets a 64 MiB dictionary, where the
    // -6 of the third case sets 8 MiB.
    std::string good_xz = "xz -9e -T2 --check=crc64 --block-size=100MiB";
    struct Case {
        std::string name, command, expected;
    };
    // The four zero bytes of the padding case are valid .xz, as padding comes in multiples of
    // four, and so are two streams in a row; xz would accept both, and the inspector must still
    // refuse them. The posix archive sits in a well-formed stream, so its message starts with
    // "payload archive: " instead of "payload: ".
    const Case cases[] = {
        {"no sizes in the block header", gnu_tar + " | xz -9 -T1", "does not record both"},
        {"CRC32", gnu_tar + " | xz -9 -T2 --check=crc32", "not CRC64"},
        {"8 MiB dictionary", gnu_tar + " | xz -6 -T2", "not 64 MiB"},
        {"stream padding", "(" + gnu_tar + " | " + good_xz + "; printf '\\0\\0\\0\\0')", "stream padding"},
        {"two streams", "(" + gnu_tar + " | " + good_xz + "; " + gnu_tar + " | " + good_xz + ")", "more than one"},
        {"not GNU tar", "tar -C '" + tree + "' --format=posix -c quibor_app | " + good_xz, "payload archive: "},
        {"not xz", "printf 'plain bytes, not a stream'", "payload: does not start with an .xz stream header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult made = shell(c.command + " > '" + (dir / "payload").string() + "'");
        ASSERT_EQ(made.exit_code, 0) << made.describe();
        pack::ImageItems items;
        items.payload_item = read_file(dir / "payload");
        items.digest_item = std::string(64, '0');
        items.script_item = "exit 0\n";
        items.build_info = "info\n";
        link_image(dir / "image", items);
        RunResult json = inspect({"--json", (dir / "image").string()});
        EXPECT_EQ(json.exit_code, 1) << json.describe();
        auto fields = parse_json(json.out);
        // Status 1 alone could come from another problem, such as the digest. This field and the
        // message below show that the payload format was what failed.
        EXPECT_EQ(fields["payload_format_ok"], "false");
        EXPECT_NE(json.err.find(c.expected), std::string::npos) << json.err;
    }
}

// A 32-bit Arm (hard-float) image: machine, glibc floor and items read
// through the table as on the 64-bit targets.
TEST(Inspect, ReadsA32BitArmImage) {
    if (!fs::exists(QUIBOR_BUILD_DIR "/lib/quibor/armhf/quibor-runner")) GTEST_SKIP() << "no armhf runner was built";
    TempDir dir;
    pack::ImageItems items;
    // Five of the six magic bytes of an .xz stream, then filler, 1005 bytes in all. The literal is
    // split after \xFD because a hexadecimal escape takes in every hexadecimal digit that follows,
    // and the 7 is one.
    items.payload_item = std::string("\xFD" "7zXZ", 5) + std::string(1000, 'p');
    items.script_item = "arm script";
    items.digest_key = {1, 2, 3, 4, 5, 6, 7, 8};
    items.script_key = {9, 8, 7, 6, 5, 4, 3, 2};
    // Needs the payload and the digest key, so both are set above. The key bytes are all
    // different, so a key read in the wrong order would give another digest and digest_matches
    // would be false.
    items.digest_item = pack::scramble_digest(pack::sha256(items.payload_item), items.digest_key);
    items.build_info = "arm build\n";
    items.script_item = pack::xor_with_key("echo arm\n", items.script_key);
    const fs::path image = link_image(dir / "arm-image", items, "armhf");
    RunResult json = inspect({"--json", image.string()});
    auto fields = parse_json(json.out);
    EXPECT_EQ(fields["machine"], "armhf");
    EXPECT_EQ(fields["glibc_floor"], readelf_glibc_floor(image));
    // The runner links glibc dynamically. Without this check, the comparison above would also pass
    // if both sides had found no version and said "static".
    EXPECT_NE(fields["glibc_floor"], "static");
    EXPECT_EQ(fields["digest_matches"], "true");
    EXPECT_EQ(fields["build_info"], "arm build\n");
    EXPECT_EQ(fields["payload_bytes"], "1005");
    // The payload is no stream, so only that is wrong.
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_NE(json.err.find("payload: "), std::string::npos) << json.err;
    EXPECT_EQ(inspect({"--script", image.string()}).out, "echo arm\n");
}

// quibor-pack --json: the keys of the inspector where they apply, and the
// same values.
TEST(Inspect, PackJsonAgreesWithTheInspector) {
    TempDir dir;
    write_file(dir / "script.sh", "exit 0\n");
    write_file(dir / "build-info.txt", std::string(kSampleBuildInfo));
    struct Case {
        std::vector<std::string> keys;
        std::set<std::string> generated;
    };
    // quibor-pack makes up a key that isn't given and then reports it, since the caller couldn't
    // know it otherwise. A key from the command line isn't repeated in the output, so `generated`
    // lists just the keys left out of `keys`.
    const Case cases[] = {
        {{}, {"digest_key", "script_key"}},
        {{"--digest-key", std::string(kDigestKey)}, {"script_key"}},
        {{"--digest-key", std::string(kDigestKey), "--script-key", std::string(kScriptKey)}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {quibor_pack().string(), "--json", "--tree", pack::testing::sample_tree(),
                                         "--script", (dir / "script.sh").string(), "--build-info",
                                         (dir / "build-info.txt").string(), "-o", (dir / "package").string()};
        argv.insert(argv.end(), c.keys.begin(), c.keys.end());
        RunOptions options;
        options.env = base_environment();
        RunResult built = run_process(argv, options);
        ASSERT_EQ(built.exit_code, 0) << built.describe();
        auto packed = parse_json(built.out);
        std::set<std::string> expected_keys = {
            "package_sha256", "package_bytes", "tool_version", "machine", "glibc_floor", "digest", "payload_sha256",
            "digest_matches", "build_info", "script_bytes", "payload_bytes", "payload_uncompressed_bytes", "members",
            "output", "target", "segments", "threads", "signature"};
        expected_keys.insert(c.generated.begin(), c.generated.end());
        EXPECT_EQ(keys_of(packed), expected_keys);
        EXPECT_EQ(packed["output"], (dir / "package").string());
        EXPECT_EQ(packed["target"], packed["machine"]);  // native names the build host's machine
        // The two programs describe an unsigned package differently: null here, an object with a
        // state in the inspector. That is why "signature" isn't among the keys compared below.
        EXPECT_EQ(packed["signature"], "null");          // unsigned
        // Eight key bytes as 16 lowercase hexadecimal digits.
        for (const std::string& key : c.generated) EXPECT_TRUE(std::regex_match(packed[key], std::regex("[0-9a-f]{16}")));

        EXPECT_EQ(packed["tool_version"], tool_version(quibor_pack().string()));
        EXPECT_EQ(packed["segments"], "1");
        EXPECT_EQ(packed["threads"], "1");
        auto inspected = parse_json(inspect({"--json", (dir / "package").string()}).out);
        for (const char* key : {"package_sha256", "package_bytes", "tool_version", "machine", "glibc_floor", "digest",
                                "payload_sha256", "digest_matches", "build_info", "script_bytes", "payload_bytes",
                                "payload_uncompressed_bytes", "members"})
            EXPECT_EQ(packed[key], inspected[key]) << key;
        // Each case has to write its own package; with the old one gone, the inspector can't be
        // reading a result of the case before.
        fs::remove(dir / "package");
    }
}

// Far less address space than the files below take: only what a check
// reads may be mapped or held.
constexpr std::uint64_t kMemoryLimit = std::uint64_t{128} << 20;

// A sparse 4 GiB file is answered from its first bytes: a text file is no
// ELF file, and a package followed by a hole is read up to its items only.
TEST(Inspect, ReadsOnlyWhatItChecksOfAHugeFile) {
    if (!can_limit_memory()) GTEST_SKIP() << "sh cannot set ulimit -v here";
    TempDir dir;
    write_file(dir / "text", "just text\n");
    // Also checks that the package gets the name "package", because the cases below refer to their
    // files by name.
    ASSERT_EQ(build_package(dir.path(), {}), dir / "package");
    struct Case {
        std::string file;
        int status;
        std::string expected;  // in the output, or on standard error
    };
    const Case cases[] = {
        {"text", 1, "text: not a quibor package (not an ELF file)"},
        {"package", 0, "digest check:   the payload item matches the digest the package carries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Growing a file this way leaves a hole that takes up no disk space where the file system
        // supports it. The braces make the 4 a 64-bit number; as an int, 4 << 30 would overflow.
        fs::resize_file(dir / c.file, fs::file_size(dir / c.file) + (std::uint64_t{4} << 30));
        RunResult result = inspect_within(kMemoryLimit, {(dir / c.file).string()});
        EXPECT_EQ(result.exit_code, c.status) << result.describe();
        // The report goes to standard output and the refusal to standard error, so the two are
        // joined and one check serves both cases.
        EXPECT_NE((result.out + result.err).find(c.expected), std::string::npos) << result.describe();
    }
}

// A 190 KiB payload whose archive is 1 GiB, eight times the address space
// the inspector gets: the .xz rules, the archive rules and the digest are
// checked as the data streams past, for the report and the listing alike.
TEST(Inspect, ChecksAPayloadThatExpandsFarBeyondItsMemory) {
    if (!can_limit_memory()) GTEST_SKIP() << "sh cannot set ulimit -v here";
    TempDir dir;
    std::uint64_t archive_bytes = 0;
    const fs::path image = link_image_of_payload(dir / "image", zero_payload(std::uint64_t{1} << 30, &archive_bytes));
    // Strictly greater: eight times 128 MiB is exactly the 1 GiB of file content, and the tar
    // headers push the archive over it. It makes sure that the payload can't be expanded whole
    // within the limit, whatever zero_payload does later.
    ASSERT_GT(archive_bytes, 8 * kMemoryLimit);

    RunResult json = inspect_within(kMemoryLimit, {"--json", image.string()});
    ASSERT_EQ(json.exit_code, 0) << json.describe();
    auto fields = parse_json(json.out);
    EXPECT_EQ(fields["payload_format_ok"], "true");
    EXPECT_EQ(fields["digest_matches"], "true");
    EXPECT_EQ(fields["payload_uncompressed_bytes"], std::to_string(archive_bytes));
    EXPECT_EQ(fields["members"], "2");
    EXPECT_EQ(fields["problems"], "[]");

    RunResult listed = inspect_within(kMemoryLimit, {"--list", image.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.describe();
    // 1073741824 is the file's full size, 1 << 30, and the date is time zero. The leading space
    // keeps the number from matching the end of a longer one.
    EXPECT_NE(listed.out.find(" 1073741824 1970-01-01 00:00 " + std::string(kZeroFileName) + "\n"), std::string::npos)
        << listed.out;
}

// With too little memory for the decoder's 64 MiB dictionary, though enough
// for everything else, the check ends with a message and status 1, not an
// abort.
TEST(Inspect, RunningOutOfMemoryIsAFailureWithAMessage) {
    if (!can_limit_memory()) GTEST_SKIP() << "sh cannot set ulimit -v here";
    TempDir dir;
    const fs::path image = link_image_of_payload(dir / "image", zero_payload(std::uint64_t{64} << 20));
    // Less than the 64 MiB dictionary alone, so decoding can't succeed however little the rest of
    // the program uses.
    constexpr std::uint64_t too_little = std::uint64_t{48} << 20;
    // --no-tar leaves out the decompression, so this run shows whether the program can start and
    // read the container within 48 MiB. If it can't, a failure below would say nothing about the
    // decoder, and the test is skipped.
    RunResult container_only = inspect_within(too_little, {"--no-tar", image.string()});
    if (container_only.exit_code != 0)
        GTEST_SKIP() << "quibor-inspect needs more than 48 MiB here even without decompressing: "
                     << container_only.describe();
    for (const char* mode : {"--json", "--list"}) {
        SCOPED_TRACE(mode);
        RunResult result = inspect_within(too_little, {mode, image.string()});
        // True only when the process ended by itself. An abort on a failed allocation would end it
        // by a signal, which is what this test rules out.
        EXPECT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, 1) << result.describe();
        EXPECT_NE(result.err.find("quibor-inspect: out of memory\n"), std::string::npos) << result.describe();
    }
}

// The payload streams into a pipe that its reader leaves full after the
// first byte, so the inspector waits to write its first piece; the file is
// cut behind that piece before the reader drains the pipe. The next read is
// past the new end: a message and status 1, whatever was written before.
TEST(Inspect, AFileCutWhileItIsStreamedEndsWithAMessage) {
    for (const char* program : {"head", "truncate", "cat"})
        if (!have_program(program)) GTEST_SKIP() << program << " is needed";
    TempDir dir;
    std::string payload;
    // Numbered lines make the stretches of the payload differ from each other, so bytes that are
    // repeated, skipped or out of place show up in the prefix check at the end. Two MiB is far
    // more than a pipe holds by default, so the writer has to wait.
    for (int i = 0; payload.size() < (2u << 20); ++i) payload += "payload line " + std::to_string(i) + "\n";
    const fs::path image = link_image_of_payload(dir / "image", payload);
    const std::size_t payload_at = read_file(image).find(payload);
    ASSERT_NE(payload_at, std::string::npos);
    const std::size_t cut = payload_at + payload.size() / 2;
    // The cut must lie well behind the first piece, which the inspector has already read when it
    // waits on the pipe. If piece_bytes grows, this fails and the payload has to grow too.
    ASSERT_GT(cut, payload_at + 2 * inspect::PackageFile::piece_bytes);

    const std::string q_image = "'" + image.string() + "'", q_dir = "'" + dir.path().string() + "'";
    // head takes one byte, which proves that the writer has started; only then is the file cut,
    // and cat empties the pipe so that the writer can go on. The left group keeps the pipe open
    // until it has written the status, so cat ends after the status and err files are complete.
    // The pipeline's own status comes from the right side, which is why the tool's goes through a
    // file.
    RunResult run = shell("{ '" + inspect_tool() + "' --payload " + q_image + " 2>" + q_dir + "/err; echo $? >" + q_dir +
                          "/status; } | { head -c 1 >/dev/null && truncate -s " + std::to_string(cut) + " " + q_image +
                          " && cat >" + q_dir + "/rest; }");
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_NE(read_file(dir / "err").find("image: the file was shortened while it was read"), std::string::npos)
        << read_file(dir / "err");
    const std::string rest = read_file(dir / "rest");
    // Fewer bytes than there were before the cut, so the stream really did stop early. How many
    // got through depends on timing, so no exact number is checked.
    EXPECT_LT(rest.size(), payload.size() / 2);
    // head used up the first byte, so what cat saved must line up with the payload from its second
    // byte on.
    EXPECT_TRUE(payload.substr(1).starts_with(rest)) << "the bytes written before the cut are the payload's";
}

}  // namespace
}  // namespace quibor::testing
