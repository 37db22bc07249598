// The class names of exceptions, for records that name a failure's kind
// ("system_error", "PricewellApiError") without its text.
#pragma once

#include <string>

namespace corvix::support {

// The unqualified class name of the exception being handled: namespaces,
// template arguments and inline-namespace parts dropped
// ("std::filesystem::__cxx11::filesystem_error" gives "filesystem_error";
// what std::throw_with_nested threw is named by the type given to it).
// Works for exceptions of any type, not only std::exception; "" outside a
// handler.
std::string current_exception_type_name();

}  // namespace corvix::support
