// The C++ library's failure reports (a length beyond what a container can
// hold, an index out of range, a mutex that can't be taken) as fatal
// failures of the program.
//
// libstdc++ raises them through these functions. Its own definitions throw
// standard exception objects, which the runner never catches, so they ended
// the process in std::terminate without releasing anything; and they drag in
// the library's whole exception and string machinery, with it the random
// device, whose glibc needs are far above what a package may have (see
// glibc_floor.cpp). Defined here, every one of them is a fatal failure:
// diagnostic, release of what is held, status 101.
#include <bits/functexcept.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "host/fatal.h"

namespace {

[[noreturn]] void library_failure(std::string_view what, const char* detail) {
    std::string description = "the C++ library reported ";
    description += what;
    if (detail != nullptr && *detail != '\0') {
        description += ": ";
        description += detail;
    }
    quibor::host::fatal_failure(quibor::host::Location::here(), description);
}

}  // namespace

namespace std {

void __throw_bad_exception() { library_failure("bad_exception", nullptr); }
void __throw_bad_alloc() { library_failure("bad_alloc", nullptr); }
void __throw_bad_array_new_length() { library_failure("bad_array_new_length", nullptr); }
void __throw_bad_cast() { library_failure("bad_cast", nullptr); }
void __throw_bad_typeid() { library_failure("bad_typeid", nullptr); }
void __throw_logic_error(const char* what) { library_failure("logic_error", what); }
void __throw_domain_error(const char* what) { library_failure("domain_error", what); }
void __throw_invalid_argument(const char* what) { library_failure("invalid_argument", what); }
void __throw_length_error(const char* what) { library_failure("length_error", what); }
void __throw_out_of_range(const char* what) { library_failure("out_of_range", what); }
void __throw_runtime_error(const char* what) { library_failure("runtime_error", what); }
void __throw_range_error(const char* what) { library_failure("range_error", what); }
void __throw_overflow_error(const char* what) { library_failure("overflow_error", what); }
void __throw_underflow_error(const char* what) { library_failure("underflow_error", what); }
void __throw_bad_function_call() { library_failure("bad_function_call", nullptr); }

void __throw_out_of_range_fmt(const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    library_failure("out_of_range", text);
}

void __throw_system_error(int code) {
    library_failure("system_error", std::to_string(code).c_str());
}

}  // namespace std
