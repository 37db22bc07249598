/*
 * Names the type of the exception currently being handled. The runtime's type_info name is
 * demangled, with the raw name as fallback when demangling fails. unqualified then strips template
 * arguments and everything up to the last "::".
 */
#include "corvix/support/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace corvix::support {
namespace {

std::string unqualified(std::string name) {
  // std::throw_with_nested wraps the thrown type: name the type thrown.
  constexpr std::string_view nested = "std::_Nested_exception<";
  if (name.starts_with(nested) && name.ends_with('>'))
    return unqualified(name.substr(nested.size(), name.size() - nested.size() - 1));
  // Template arguments are cut before namespaces, since a "::" inside them would otherwise decide
  // the cut.
  if (const auto open = name.find('<'); open != std::string::npos) name.erase(open);
  if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

}  // namespace

std::string current_exception_type_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                        &std::free);
  return unqualified(status == 0 && demangled ? demangled.get() : type->name());
}

}  // namespace corvix::support
