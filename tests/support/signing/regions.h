// Where a signed package's bytes lie, so that the tests of every tool that
// checks signatures flip a byte in each region: the ELF header, the program
// headers, the runner's code, each item and key, the item table, padding,
// and each field of the trailer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quibor::testing {

// What a flipped byte in the region breaks.
enum class Broken {
    signed_bytes,  // a byte the signature covers: the signature no longer fits
    magic,         // the trailer's magic: the file reads as unsigned
    version,       // the trailer's format version: a damaged trailer
    key_id,        // the key id: a key nobody gave
    length,        // the trailer's length of the unsigned file: a damaged trailer
    signature,     // the signature itself
};

struct FlipRegion {
    std::string name;
    std::size_t offset;  // in the signed file
    Broken broken;
};

// The regions of `unsigned_file` (a 64-bit package) signed, that is with
// the 88-byte trailer after it. Throws when the package has no index.
std::vector<FlipRegion> signed_package_regions(std::string_view unsigned_file);

// The file's bytes with byte `at` XORed with 0xff.
std::string flipped(std::string bytes, std::size_t at);

}  // namespace quibor::testing
