#include "runner/build_info.h"

#include "host/files.h"
#include "host/stdout_writer.h"
#include "runner/items.h"

namespace quibor::image {

host::IoResult<void> write_build_info_to_stdout() {
    return host::stdout_writer().write_all(build_info_block());
}

host::IoResult<void> store_build_info_record() {
    return host::replace_file_durably(kBuildInfoRecordPath, build_info_block());
}

// A record linked into other storage keeps its link, so that the next record
// is stored there again.
host::IoResult<void> remove_build_info_record() { return host::remove_linked_file(kBuildInfoRecordPath); }

}  // namespace quibor::image
