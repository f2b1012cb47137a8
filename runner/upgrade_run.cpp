#include "runner/upgrade_run.h"

#include <string>

#include "host/child.h"
#include "host/environment.h"
#include "host/fatal.h"
#include "host/files.h"
#include "host/messages.h"
#include "host/startup.h"
#include "runner/build_info.h"
#include "runner/paths.h"

namespace quibor::runner {
namespace {

constexpr host::Location kShellStartSite{"src/main", 143, 10};
constexpr host::Location kShellWaitSite{"src/main", 145, 10};

bool check_option_given() {
    host::ArgumentSnapshot arguments = host::argument_vector();
    std::string program, first;
    return arguments.next(program) && arguments.next(first) && first == kCheckOption;
}

// The raw wait status as the run's status: the exit status, or 1 for a signal.
int status_of(int wait_status) {
    if ((wait_status & 0x7F) == 0) {
        return (wait_status >> 8) & 0xFF;
    }
    return 1;
}

// Only the running executable's own file goes: a file that the script put in
// its place stays, and so does anything that a swapped folder would lead to.
void remove_own_executable() {
    auto path = host::executable_path();
    auto image = host::executable_identity();
    if (path && image) {
        (void)host::remove_file_if_it_is(*path, *image);  // a failed removal changes nothing for the caller
    }
}

}  // namespace

void run_upgrade() {
    if (auto path = host::executable_path()) {
        host::set_variable(kExecutableVariable, *path);
    }

    host::Command command(kShell);
    command.append_argument(kScriptPath);
    if (check_option_given()) {
        command.append_argument(kCheckOption);
    }
    command.append_argument(kNullArgument);

    int status = 0;
    {
        auto child = host::start(command);
        if (!child) {
            host::fatal_io_failure(kShellStartSite, child.error());
        }
        auto wait_status = host::wait(*child);
        if (!wait_status) {
            host::fatal_io_failure(kShellWaitSite, wait_status.error());
        }
        status = status_of(*wait_status);
    }  // the child handle is released here, without a signal

    // Clean-up failures are not the package's to report: the status is the script's.
    (void)host::remove_file(kScriptPath);
    // What the store of a run killed before its rename left under /tmp.
    (void)host::remove_stale_temporaries(kScriptPath);
    (void)host::remove_file(kNullArgument);
    if (status != 0) {
        host::print_message({"Error, upgrade script has terminated with ", std::to_string(status), "!\n"});
        (void)image::remove_build_info_record();
    } else {
        (void)image::store_build_info_record();
    }
    remove_own_executable();
    host::exit_process(status);
}

}  // namespace quibor::runner
