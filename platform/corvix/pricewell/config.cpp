/*
 * Reads the package's settings from the environment and checks each value as it is read: a blank
 * variable counts as unset, numbers must be whole or finite and not below their minimum, and the
 * base URL must pass checked_base_url(). A bad value stops load_settings() at the first one it
 * meets with a PricewellConfigError, which shows the trimmed text or, for the URL, a redacted
 * form.
 */
#include "corvix/pricewell/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/support/decimal_integer.h"
#include "corvix/support/path_resolution.h"
#include "corvix/support/text.h"
#include "corvix/support/url.h"

namespace corvix::pricewell::config {
namespace {

using domain::PricewellConfigError;

// The variable's value when it is set and not blank.
std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Text of only white space counts as unset, so the default applies. A set value is returned
  // untrimmed, and each parser trims it itself.
  if (value == nullptr || support::trim(value).empty()) return std::nullopt;
  return std::string(value);
}

// `text`, trimmed, as a whole number of at least `minimum`; nullopt when it
// is anything else or out of the type's range.
template <class Integer>
std::optional<Integer> whole_number(const std::string& trimmed, Integer minimum) {
  Integer value = 0;
  // from_chars stops at the first character it cannot use, so "12abc" leaves `end` short and is
  // refused. A number beyond the type's range gives result_out_of_range and is refused as well.
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (error != std::errc() || end != trimmed.data() + trimmed.size() || value < minimum) return std::nullopt;
  return value;
}

std::int64_t parse_reserve(const std::string& text) {
  const std::string trimmed = support::trim(text);
  const auto value = whole_number<std::int64_t>(trimmed, 0);
  if (!value) throw PricewellConfigError(std::string(RESERVE_TOKENS_ENV) + " 必须是不小于 0 的整数，当前值：" + trimmed);
  return *value;
}

double parse_max_refill_wait(const std::string& text) {
  const std::optional<double> value = support::parse_decimal_floating(text);
  // NaN and infinities are refused along with negatives, so a returned wait is a finite number of
  // seconds.
  if (!value || !std::isfinite(*value) || *value < 0)
    throw PricewellConfigError(std::string(MAX_REFILL_WAIT_ENV) + " 必须是不小于 0 的秒数，当前值：" + support::trim(text));
  return *value;
}

std::uint64_t parse_max_reply_bytes(const std::string& text) {
  const std::string trimmed = support::trim(text);
  const auto value = whole_number<std::uint64_t>(trimmed, 1);
  if (!value)
    throw PricewellConfigError(std::string(MAX_REPLY_BYTES_ENV) + " 必须是不小于 1 的整数（字节），当前值：" + trimmed);
  return *value;
}

// What a refusal may show of the URL: a key may sit in its user information
// or its query. Without "//" no authority is recognised, and an "@" in what
// is left still ends a user part.
std::string shown_url(const std::string& url) {
  std::string shown = support::redact_url(url);
  if (support::url_split(url).authority) return shown;
  // Without "//" the parser finds no user part, so everything up to the last "@" is cut, the
  // scheme included.
  if (const std::size_t at = shown.rfind('@'); at != std::string::npos) shown.erase(0, at + 1);
  return shown;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

std::string checked_base_url(std::string_view url) {
  const std::string text = support::trim(url);
  // refuse always throws. Its string return type only lets each check read `return refuse(...)`.
  const auto refuse = [&](const std::string& why) -> std::string {
    throw PricewellConfigError("Pricewell API 地址无效（" + why + "）：" + shown_url(text));
  };
  const support::UrlParts parts = support::url_split(text);
  const std::string scheme = parts.scheme ? support::ascii_lower(*parts.scheme) : "";
  // The scheme is lower-cased first, so "HTTPS" passes. A URL with no scheme gives "" and is
  // refused.
  if (scheme != "http" && scheme != "https") return refuse("只支持 http 或 https");
  if (!parts.authority) return refuse("缺少主机名");
  const support::Authority authority = support::split_authority(*parts.authority);
  if (authority.userinfo) return refuse("地址中不能包含账号或密钥");
  if (authority.host().empty()) return refuse("缺少主机名");
  try {
    authority.port_number();
  } catch (const std::invalid_argument&) {
    return refuse("端口无效");
  }
  if (parts.query || parts.fragment) return refuse("不能包含查询参数或片段");
  // This runs over the whole trimmed text, so a space or control character anywhere is refused
  // even where the parser took it.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f) return refuse("包含空白或控制字符");
  if (scheme == "http" && !is_loopback_host(authority.host()))
    return refuse("非本机地址必须使用 https，API 密钥不能明文传输");
  std::string out = text;
  while (out.ends_with('/')) out.pop_back();
  return out;
}

PricewellSettings load_settings() {
  PricewellSettings settings;
  settings.output_dir = support::expand_user(env_value(OUTPUT_DIR_ENV).value_or(std::string(DEFAULT_OUTPUT_DIR)));
  if (auto reserve = env_value(RESERVE_TOKENS_ENV)) settings.reserve_tokens = parse_reserve(*reserve);
  settings.base_url = checked_base_url(env_value(BASE_URL_ENV).value_or(std::string(DEFAULT_BASE_URL)));
  if (auto file = env_value(ACCOUNTS_FILE_ENV)) settings.accounts_file = support::expand_user(*file);
  settings.api_keys = env_value(API_KEYS_ENV);
  // Values not set here keep the struct's defaults, and the request timeout is never read from the
  // environment.
  if (auto wait = env_value(MAX_REFILL_WAIT_ENV)) settings.max_refill_wait_seconds = parse_max_refill_wait(*wait);
  if (auto limit = env_value(MAX_REPLY_BYTES_ENV)) settings.max_reply_bytes = parse_max_reply_bytes(*limit);
  return settings;
}

}  // namespace corvix::pricewell::config
