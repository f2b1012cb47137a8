/*
 * Both functions hand item and key to the format rules; only the digest can fail, since XOR
 * accepts any bytes, and that failure ends the process here, so a caller that gets control back
 * has a decoded digest.
 */
#include "runner/descramble.h"

#include "format/scramble.h"
#include "host/messages.h"
#include "host/startup.h"

namespace quibor::image {

std::string descramble_digest(std::string_view item, Key key) {
    auto text = format::descramble_digest(item, key);
    if (!text) {
        host::print_message({"Error, invalid sha256sum value: ", item, "\n"});
        host::exit_process(1);
    }
    return std::move(*text);
}

std::string descramble_script(std::string_view item, Key key) { return format::xor_with_key(item, key); }

}  // namespace quibor::image
