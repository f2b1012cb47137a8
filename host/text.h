// Shared text forms: UTF-8 checking, the lossy text conversion and the
// quoted form used in fatal-failure descriptions.
#pragma once

#include <string>
#include <string_view>

namespace quibor::host {

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// Bytes to UTF-8 text; each maximal ill-formed subpart becomes U+FFFD (EF BF BD).
// Well-formed input is returned as it came in, without a new buffer.
std::string lossy_text(std::string bytes);

// Double-quoted, escaped rendering of a byte string.
std::string quoted_form(std::string_view bytes);

}  // namespace quibor::host
