// The payload dump: the payload item, verbatim, on standard output.
#pragma once

namespace quibor::runner {

[[noreturn]] void dump_payload();

}  // namespace quibor::runner
