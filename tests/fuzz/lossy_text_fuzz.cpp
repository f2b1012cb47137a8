// The lossy text conversion and the UTF-8 check against the reference reader:
// the same U+FFFD substitutions, well-formed output, and well-formed input
// handed back unchanged in its own buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "host/text.h"
#include "reference_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quibor;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const bool well_formed = fuzz::reference_is_utf8(input);
    QUIBOR_FUZZ_CHECK(host::is_utf8(input) == well_formed, input);

    std::string bytes(input);
    const bool own_buffer = bytes.capacity() > std::string().capacity();  // not the inline small buffer
    const char* const before = bytes.data();
    const std::string text = host::lossy_text(std::move(bytes));

    QUIBOR_FUZZ_CHECK(text == fuzz::reference_lossy(input), input);
    QUIBOR_FUZZ_CHECK(fuzz::reference_is_utf8(text), input);
    QUIBOR_FUZZ_CHECK(host::is_utf8(text), input);
    if (well_formed) {
        QUIBOR_FUZZ_CHECK(text == input, input);
        QUIBOR_FUZZ_CHECK(!own_buffer || text.data() == before, input);
    } else {
        QUIBOR_FUZZ_CHECK(text.find("\xEF\xBF\xBD") != std::string::npos, input);
    }
    // The conversion of its own output changes nothing.
    QUIBOR_FUZZ_CHECK(host::lossy_text(text) == text, input);
    return 0;
}
