// The upgrade run: the stored script under /bin/sh, then the clean-up.
#pragma once

namespace quibor::runner {

[[noreturn]] void run_upgrade();

}  // namespace quibor::runner
