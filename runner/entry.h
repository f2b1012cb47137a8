// The runner's entry: digest export, mode selection, script store.
#pragma once

namespace quibor::runner {

// Called once by the start-up; ends the process on every path.
void entry();

}  // namespace quibor::runner
