#include "runner/items.h"

extern "C" {
extern const unsigned char quibor_digest_item[];
extern const std::uint64_t quibor_digest_item_size;
extern const unsigned char quibor_script_item[];
extern const std::uint64_t quibor_script_item_size;
extern const unsigned char quibor_payload_item[];
extern const std::uint64_t quibor_payload_item_size;
extern const unsigned char quibor_build_info[];
extern const std::uint64_t quibor_build_info_size;
extern const unsigned char quibor_digest_key[8];
extern const unsigned char quibor_script_key[8];
}

namespace quibor::image {
namespace {
std::string_view view(const unsigned char* start, std::uint64_t size) {
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(size)};
}
}  // namespace

std::string_view digest_item() { return view(quibor_digest_item, quibor_digest_item_size); }
std::string_view script_item() { return view(quibor_script_item, quibor_script_item_size); }
std::string_view payload_item() { return view(quibor_payload_item, quibor_payload_item_size); }
std::string_view build_info_block() { return view(quibor_build_info, quibor_build_info_size); }
Key digest_key() { return Key{quibor_digest_key, 8}; }
Key script_key() { return Key{quibor_script_key, 8}; }

}  // namespace quibor::image
