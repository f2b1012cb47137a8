// Where a producer of a long byte stream (the tar writer, the compressor)
// hands its bytes, in order, without holding the whole stream.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "format/failure.h"

namespace quibor::pack {

using ByteSink = std::function<std::expected<void, Failure>(std::string_view)>;

}  // namespace quibor::pack
