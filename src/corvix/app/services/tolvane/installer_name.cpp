#include "installer_name.h"

#include "corvix/support/url.h"

namespace corvix::app::services::tolvane {

std::optional<std::string> installer_file_name(std::string_view url) {
  const std::string full_path = support::url_split(url).path;
  std::string_view path = full_path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace corvix::app::services::tolvane
