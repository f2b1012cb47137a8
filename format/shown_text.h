// Outside text (names, paths, values from the command line) as messages show
// it: printable ASCII as it is, every other byte and the backslash as \xHH, so
// that a hostile name can neither break a message's line nor send control
// sequences to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace quibor::format {

std::string shown_text(std::string_view text);

// A whole message line with its control bytes (below 0x20 and 0x7F) as \xHH
// and everything else untouched: the last guard before a line reaches the
// terminal, harmless for text that shown_text already escaped.
std::string without_controls(std::string_view line);

}  // namespace quibor::format

// quibor-pack and quibor-inspect name the format's types and functions
// unqualified in their own namespace.
namespace quibor::pack {
using namespace quibor::format;
}
