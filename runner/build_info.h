// The build-information block: printed for the query, kept as the record.
#pragma once

#include <string_view>

#include "host/io_error.h"

namespace quibor::image {

inline constexpr std::string_view kBuildInfoRecordPath = "/etc/quibor-app-build-info.txt";

// The whole block through write-all on the standard-output writer.
[[nodiscard]] host::IoResult<void> write_build_info_to_stdout();
// The block as the whole content of the record, replaced durably: a crash
// leaves the old record or the new one.
[[nodiscard]] host::IoResult<void> store_build_info_record();
[[nodiscard]] host::IoResult<void> remove_build_info_record();

}  // namespace quibor::image
