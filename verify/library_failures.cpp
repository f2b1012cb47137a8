// The C++ library's failure reports (a length beyond what a string can
// hold, an index out of range) end quibor-verify with a message and status
// 1, nothing verified and nothing run. libstdc++'s own definitions throw,
// and would bring in the library's whole exception machinery, which the
// program, built without exceptions, never uses.
#include <unistd.h>

#include <bits/functexcept.h>

#include <string_view>

namespace {

[[noreturn]] void library_failure(std::string_view what) {
    const std::string_view pieces[] = {"quibor-verify: the C++ library reported ", what, "\n"};
    for (std::string_view piece : pieces) (void)!::write(2, piece.data(), piece.size());
    ::_exit(1);
}

}  // namespace

namespace std {

void __throw_bad_exception() { library_failure("bad_exception"); }
void __throw_bad_alloc() { library_failure("bad_alloc"); }
void __throw_bad_array_new_length() { library_failure("bad_array_new_length"); }
void __throw_bad_cast() { library_failure("bad_cast"); }
void __throw_bad_typeid() { library_failure("bad_typeid"); }
void __throw_logic_error(const char*) { library_failure("logic_error"); }
void __throw_domain_error(const char*) { library_failure("domain_error"); }
void __throw_invalid_argument(const char*) { library_failure("invalid_argument"); }
void __throw_length_error(const char*) { library_failure("length_error"); }
void __throw_out_of_range(const char*) { library_failure("out_of_range"); }
void __throw_out_of_range_fmt(const char*, ...) { library_failure("out_of_range"); }
void __throw_runtime_error(const char*) { library_failure("runtime_error"); }
void __throw_range_error(const char*) { library_failure("range_error"); }
void __throw_overflow_error(const char*) { library_failure("overflow_error"); }
void __throw_underflow_error(const char*) { library_failure("underflow_error"); }
void __throw_bad_function_call() { library_failure("bad_function_call"); }
void __throw_system_error(int) { library_failure("system_error"); }

}  // namespace std
