// Process environment and command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/files.h"
#include "host/io_error.h"

namespace quibor::host {

// Sets `name` to `value`, replacing every inherited entry of it, so that the
// environment holds exactly one; a failure is a fatal failure.
void set_variable(std::string_view name, std::string_view value);

struct VariableValue {
    enum class State { absent, not_text, text };
    State state = State::absent;
    std::string bytes;  // the value for not_text and text
};

// Absent, not text (the bytes aren't UTF-8), or text; a name with NUL is absent.
VariableValue read_variable(std::string_view name);

// The text of the link /proc/self/exe, unchanged.
[[nodiscard]] IoResult<std::string> executable_path();

// The identity of the running executable's file, found through /proc/self/exe
// even when no path leads to it any more.
[[nodiscard]] IoResult<FileIdentity> executable_identity();

// A private copy of the recorded argument vector with a read position.
class ArgumentSnapshot {
public:
    ArgumentSnapshot();
    // The next argument as UTF-8 text, or false at the end. An argument that
    // isn't UTF-8 is a fatal failure.
    bool next(std::string& argument);

private:
    std::vector<std::string> entries_;
    std::size_t position_ = 0;
};

inline ArgumentSnapshot argument_vector() { return ArgumentSnapshot{}; }

}  // namespace quibor::host
