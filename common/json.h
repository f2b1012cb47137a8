// One JSON object on one line, for the --json output of the tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quibor::pack {

// `bytes` as a JSON string: quotes, backslashes and control characters
// escaped; a byte that does not belong to well-formed UTF-8 becomes U+FFFD.
std::string json_string(std::string_view bytes);

// Members in the order they are added.
struct JsonObject {
    void add(std::string_view key, std::string_view text);
    void add(std::string_view key, const char* text) { add(key, std::string_view(text)); }
    void add(std::string_view key, std::uint64_t number);
    void add(std::string_view key, bool value);
    void add(std::string_view key, const std::vector<std::string>& texts);
    void add_null(std::string_view key);
    // A nested object, as its members were added.
    void add(std::string_view key, const JsonObject& object);
    // "{...}\n"
    std::string text() const { return "{" + members_ + "}\n"; }
    // "{...}", for nesting.
    std::string value() const { return "{" + members_ + "}"; }

private:
    void key(std::string_view name);
    std::string members_;
};

}  // namespace quibor::pack
