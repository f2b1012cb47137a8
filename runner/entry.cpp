#include "runner/entry.h"

#include <string>

#include "host/environment.h"
#include "host/fatal.h"
#include "host/files.h"
#include "host/messages.h"
#include "host/startup.h"
#include "host/text.h"
#include "runner/build_info.h"
#include "runner/descramble.h"
#include "runner/items.h"
#include "runner/paths.h"
#include "runner/payload_dump.h"
#include "runner/upgrade_run.h"

namespace quibor::runner {
namespace {

constexpr host::Location kScriptStoreSite{"src/main", 99, 48};

// Argument 1, read after argument 0; both must be UTF-8.
std::string first_argument() {
    host::ArgumentSnapshot arguments = host::argument_vector();
    std::string program, first;
    if (arguments.next(program)) {
        arguments.next(first);
    }
    return first;
}

// The script is written to a fresh file and renamed over the path: a planted
// link or file is replaced, never followed, and a shell that is reading the
// previous file keeps it whole. The payload dumps of a running upgrade find
// the file already as it would be made and leave it: no temporary file of
// theirs can be left behind when the upgrade is killed.
void store_script() {
    std::string text = host::lossy_text(image::descramble_script(image::script_item(), image::script_key()));
    if (host::holds_private_file(kScriptPath, text)) {
        return;
    }
    if (auto stored = host::replace_whole_file(kScriptPath, text); !stored) {
        host::fatal_io_failure(kScriptStoreSite, stored.error());
    }
}

}  // namespace

void entry() {
    host::set_variable(kDigestVariable, image::descramble_digest(image::digest_item(), image::digest_key()));

    if (first_argument() == kQueryOption) {
        (void)image::write_build_info_to_stdout();  // the query succeeds even if nobody reads it
        host::exit_process(0);
    }

    store_script();

    const host::VariableValue mode = host::read_variable(kDumpVariable);
    if (mode.state == host::VariableValue::State::text) {
        if (mode.bytes == kDumpToStdout) {
            dump_payload();
        }
        host::print_message({"Error, unknown environment variable, ", kDumpVariable, ": ", mode.bytes, "\n"});
        host::exit_process(2);
    }
    run_upgrade();
}

}  // namespace quibor::runner
