#include "corvix/auth/config.h"

#include <cstdlib>
#include <stdexcept>

#include "corvix/support/text.h"

namespace corvix::auth::config {

std::string get_marlo_url() {
  const char* raw = std::getenv(MARLO_URL_ENV);
  const std::string url = raw ? corvix::support::trim(raw) : "";
  if (url.empty()) throw std::runtime_error(std::string("未设置 Marlo 后端地址：请设置环境变量 ") + MARLO_URL_ENV);
  return url;
}

}  // namespace corvix::auth::config
