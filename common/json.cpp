#include "common/json.h"

#include "format/scramble.h"

namespace quibor::pack {
namespace {

void append_escaped(std::string& out, std::string_view valid) {
    static constexpr char digits[] = "0123456789abcdef";
    for (char c : valid) {
        unsigned char b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    out += "\\u00";
                    out += digits[b >> 4];
                    out += digits[b & 0xF];
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    while (auto bad = first_ill_formed_utf8(bytes)) {
        append_escaped(out, bytes.substr(0, *bad));
        out += "\\ufffd";
        bytes.remove_prefix(*bad + 1);
    }
    append_escaped(out, bytes);
    return out + "\"";
}

void JsonObject::key(std::string_view name) {
    if (!members_.empty()) members_ += ", ";
    members_ += json_string(name) + ": ";
}

void JsonObject::add(std::string_view name, std::string_view text) {
    key(name);
    members_ += json_string(text);
}

void JsonObject::add(std::string_view name, std::uint64_t number) {
    key(name);
    members_ += std::to_string(number);
}

void JsonObject::add(std::string_view name, bool value) {
    key(name);
    members_ += value ? "true" : "false";
}

void JsonObject::add(std::string_view name, const std::vector<std::string>& texts) {
    key(name);
    members_ += "[";
    for (std::size_t i = 0; i < texts.size(); ++i) members_ += (i == 0 ? "" : ", ") + json_string(texts[i]);
    members_ += "]";
}

void JsonObject::add_null(std::string_view name) {
    key(name);
    members_ += "null";
}

void JsonObject::add(std::string_view name, const JsonObject& object) {
    key(name);
    members_ += object.value();
}

}  // namespace quibor::pack
