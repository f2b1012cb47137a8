/*
 * Turns captured readelf text into values that tests can compare: version needs, dynamic symbols
 * and NEEDED libraries. Nothing here runs readelf; the parsers take its output as a string, walk
 * it line by line and skip lines that don't have the expected shape. They share no changing state,
 * so they can be called in any order. The names from dynamic_symbols suit from_libpthread, which
 * compares whole names and so needs them without a version suffix.
 */
#include "support/glibc_floor_check.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace quibor::floor_check {
namespace {

// Before glibc 2.34 these lived in libpthread.so.0 only; libc.so.6 exported
// just the forwarders below, so a package needing any other would fail to
// load (or to run) on an older glibc whatever version it names.
const std::vector<std::string> kLibcForwarders = {
    "pthread_attr_destroy", "pthread_attr_init", "pthread_attr_getdetachstate", "pthread_attr_setdetachstate",
    "pthread_attr_getinheritsched", "pthread_attr_setinheritsched", "pthread_attr_getschedparam",
    "pthread_attr_setschedparam", "pthread_attr_getschedpolicy", "pthread_attr_setschedpolicy",
    "pthread_attr_getscope", "pthread_attr_setscope", "pthread_condattr_destroy", "pthread_condattr_init",
    "pthread_cond_broadcast", "pthread_cond_destroy", "pthread_cond_init", "pthread_cond_signal",
    "pthread_cond_wait", "pthread_cond_timedwait", "pthread_equal", "pthread_exit", "pthread_getschedparam",
    "pthread_setschedparam", "pthread_mutex_destroy", "pthread_mutex_init", "pthread_mutex_lock",
    "pthread_mutex_unlock", "pthread_self", "pthread_setcancelstate", "pthread_setcanceltype",
};

// substr cuts the length to what is there, so a text shorter than start compares unequal and
// doesn't throw.
bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

}  // namespace

bool from_libpthread(const std::string& name) {
    for (std::string_view prefix : {"pthread_", "__pthread_", "sem_", "thrd_", "mtx_", "cnd_", "tss_"}) {
        if (starts_with(name, prefix)) {
            // The prefix only makes a name a candidate; the list then decides. pthread_create
            // isn't listed and gives true, pthread_mutex_lock is listed and gives false.
            return std::find(kLibcForwarders.begin(), kLibcForwarders.end(), name) == kLibcForwarders.end();
        }
    }
    return name == "call_once";
}

// "2.17" as {2, 17}.
std::vector<int> version_numbers(std::string_view text) {
    std::vector<int> numbers;
    std::istringstream in{std::string(text)};
    // Numbers make versions compare in the right order: {2, 2, 5} sorts before {2, 17}, while the
    // strings would sort the other way. A part without leading digits becomes 0, and an empty text
    // gives an empty vector.
    for (std::string part; std::getline(in, part, '.');) numbers.push_back(std::atoi(part.c_str()));
    return numbers;
}

// The GLIBC_x.y versions named in the version needs of `readelf -V`.
std::vector<std::string> glibc_version_needs(const std::string& readelf_output) {
    std::vector<std::string> versions;
    const auto section = readelf_output.find("Version needs section");
    if (section == std::string::npos) return versions;
    std::istringstream lines(readelf_output.substr(section));
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view kName = "Name: GLIBC_";
        const auto at = line.find(kName);
        if (at == std::string::npos) continue;
        const auto begin = at + kName.size();
        // Without a space after the version, the count stays huge and substr runs to the end of
        // the line. A version needed from two libraries is listed twice.
        versions.push_back(line.substr(begin, line.find(' ', begin) - begin));
    }
    return versions;
}

std::vector<DynamicSymbol> dynamic_symbols(const std::string& readelf_output) {
    std::vector<DynamicSymbol> symbols;
    std::istringstream lines(readelf_output);
    for (std::string line; std::getline(lines, line);) {
        // Splitting on blanks absorbs the column padding. The header row also starts with a word
        // ending in a colon, so it is told apart by its "Type" column; a row without a name has
        // only seven words and is dropped.
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;) field.push_back(word);
        // Num: Value Size Type Bind Vis Ndx Name
        if (field.size() < 8 || field[0].back() != ':' || field[3] == "SECTION" || field[3] == "Type") continue;
        symbols.push_back({field[7].substr(0, field[7].find('@')), field[6] != "UND"});
    }
    return symbols;
}

std::vector<std::string> needed_libraries(const std::string& readelf_output) {
    std::vector<std::string> needed;
    std::istringstream lines(readelf_output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('[');
        needed.push_back(line.substr(open + 1, line.find(']') - open - 1));
    }
    return needed;
}

bool required() {
    const char* value = std::getenv("QUIBOR_REQUIRE_GATEWAY");
    // Unset, empty and exactly "0" mean no; other values, even "no", mean yes.
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace quibor::floor_check
