/*
 * Builds request URLs and turns HTTP replies into JSON objects or PricewellApiErrors for the API
 * client, with no state kept between calls. request_url checks the endpoint with check_endpoint,
 * then encodes each param through query_value, scalar_text and append_encoded. read_reply accepts
 * only a 2xx reply whose body is a JSON object. Every other status goes to api_error_for, which
 * picks a code and message by status, adds the reply's own message through server_message and a
 * retry time through retry_after_of. Text taken from a reply or from the transport passes
 * redact_key before it enters a message.
 */
#include "corvix/pricewell/api/protocol.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "corvix/pricewell/config.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/secret_mask.h"
#include "corvix/support/text.h"

namespace corvix::pricewell::api {
namespace {

using domain::ApiErrorFacts;
using domain::PricewellApiError;

// The cap, in code points, on the reply's own message appended to an error; a longer one is cut
// and ends in "…".
constexpr std::size_t kServerMessageMax = 300;

// Percent-encodes byte by byte with upper-case hex, so a multi-byte UTF-8 character becomes one
// escape per byte: a space gives "%20", "é" (bytes C3 A9) gives "%C3%A9".
void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Text goes as is and booleans as 1/0; floats use format_double, and the compact dump is left to
// integers and null.
std::string scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_float()) return support::format_double(value.get<double>());
  return support::dump_compact(value);  // integers of any size
}

// A list of plain values is joined with commas after dropping nulls, so [1, null, "a"] gives
// "1,a". If any element is an object or list, the whole list is sent as compact JSON instead.
std::string query_value(const Json& value) {
  if (value.is_object()) return support::dump_compact(value);
  if (value.is_array()) {
    for (const Json& item : value)
      if (item.is_structured()) return support::dump_compact(value);
    std::string out;
    for (const Json& item : value) {
      if (item.is_null()) continue;
      if (!out.empty()) out += ',';
      out += scalar_text(item);
    }
    return out;
  }
  return scalar_text(value);
}

// Walks the "/"-separated segments after the leading slash. An empty segment is refused only when
// more follows, so "/" and "/product/" pass while "//x" and "/a//b" are refused. Segments of "."
// and "..", and any character outside letters, digits, "-" and "_", are refused too.
void check_endpoint(std::string_view endpoint) {
  const auto refuse = [&] { throw std::invalid_argument("not an API endpoint: " + std::string(endpoint)); };
  if (!endpoint.starts_with('/')) refuse();
  std::size_t start = 1;
  while (start <= endpoint.size()) {
    const std::size_t end = std::min(endpoint.find('/', start), endpoint.size());
    const std::string_view segment = endpoint.substr(start, end - start);
    if (segment.empty() && end != endpoint.size()) refuse();
    if (segment == "." || segment == "..") refuse();
    for (const char c : segment)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        refuse();
    start = end + 1;
  }
}

// The reply's own error message, fit to be shown.
std::optional<std::string> server_message(const Json& body, std::string_view api_key) {
  if (!body.is_object()) return std::nullopt;
  const Json* message = nullptr;
  // Prefers "error" when it is a string, then "error"."message", and only then a top-level
  // "message"; a value that is not a string is ignored at each step.
  if (const auto error = body.find("error"); error != body.end()) {
    if (error->is_string()) {
      message = &*error;
    } else if (error->is_object()) {
      const auto inner = error->find("message");
      if (inner != error->end() && inner->is_string()) message = &*inner;
    }
  }
  if (!message) {
    const auto top = body.find("message");
    if (top != body.end() && top->is_string()) message = &*top;
  }
  if (!message) return std::nullopt;
  const std::string text = redact_key(message->get<std::string>(), api_key);
  // The key is masked before collapsing, so the mask sees the text unchanged. Each run of Unicode
  // spaces and control characters then becomes a single space, which keeps line breaks from a
  // reply out of the message.
  std::string collapsed;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t before = pos;
    const char32_t c = support::next_code_point(text, pos);
    if (support::is_unicode_space(c) || c < 0x20 || c == 0x7f) {
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
    } else {
      collapsed.append(text, before, pos - before);
    }
  }
  collapsed = support::trim(collapsed);
  std::size_t characters = 0;
  // Counts code points rather than bytes, so a multi-byte character is never split. A message of
  // exactly 300 ends the loop without being cut; from 301 on, only the first 300 are kept,
  // followed by "…".
  for (std::size_t pos = 0; pos < collapsed.size(); ++characters) {
    if (characters == kServerMessageMax) {
      collapsed.resize(pos);
      collapsed += "…";
      break;
    }
    support::next_code_point(collapsed, pos);
  }
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

// The Retry-After header wins only when it is a whole non-negative number of seconds. An HTTP-date
// or a negative value falls through to "refillIn", taken as milliseconds and rounded up: 1500
// gives 2.
std::optional<std::int64_t> retry_after_of(const Reply& reply, const Json& body) {
  if (reply.retry_after) {
    const std::string text = support::trim(*reply.retry_after);
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size() && seconds >= 0) return seconds;
  }
  if (body.is_object()) {
    const auto refill = body.find("refillIn");
    if (refill != body.end() && refill->is_number() && !refill->is_boolean()) {
      const double ms = refill->get<double>();
      // The upper bound keeps the rounded value inside the int64 range before the cast.
      if (std::isfinite(ms) && ms >= 0 && ms < 1e12) return static_cast<std::int64_t>(std::ceil(ms / 1000.0));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string request_url(std::string_view base_url, std::string_view endpoint, const Json& params) {
  check_endpoint(endpoint);
  if (!params.is_null() && !params.is_object())
    throw std::invalid_argument("params must be an object, not " + std::string(params.type_name()));
  std::string url = std::string(base_url) + std::string(endpoint);
  // Null members are skipped without taking a separator, so {"a": null, "b": 2} gives "?b=2" and
  // never a bare "&".
  if (params.is_null()) return url;
  char separator = '?';
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it->is_null()) continue;
    url += separator;
    separator = '&';
    append_encoded(url, it.key());
    url += '=';
    append_encoded(url, query_value(*it));
  }
  return url;
}

std::string authorization_header(std::string_view api_key) { return "Bearer " + std::string(api_key); }

std::string redact_key(std::string text, std::string_view api_key) {
  support::SecretMask mask;
  mask.add(api_key);
  mask.mask(text);
  return text;
}

Json read_reply(const Reply& reply, std::string_view api_key) {
  // Any status outside 200–299, redirects included, becomes the error of api_error_for before the
  // body is looked at.
  if (reply.status < 200 || reply.status > 299) throw api_error_for(reply, api_key);
  Json body;
  try {
    body = support::parse_json_text(reply.body);
  } catch (const support::JsonReadError&) {
    throw PricewellApiError(std::string(domain::PRICEWELL_BAD_RESPONSE),
                            "Pricewell 返回的内容不是有效的 JSON（HTTP " + std::to_string(reply.status) + "）",
                            {.status_code = reply.status});
  }
  if (!body.is_object())
    throw PricewellApiError(std::string(domain::PRICEWELL_BAD_RESPONSE),
                            "Pricewell 返回的内容不是 JSON 对象（HTTP " + std::to_string(reply.status) + "）",
                            {.status_code = reply.status});
  return body;
}

PricewellApiError api_error_for(const Reply& reply, std::string_view api_key) {
  // A body that is not JSON leaves `body` null. The error is still built from the status, only
  // without a server message or a "refillIn" fallback.
  Json body;
  try {
    body = support::parse_json_text(reply.body);
  } catch (const support::JsonReadError&) {
  }
  const int s = reply.status;
  std::string_view code;
  std::string message;
  if (s == 401) {
    code = domain::PRICEWELL_AUTH_ERROR, message = "Pricewell API 密钥无效或已失效";
  } else if (s == 402) {
    code = domain::PRICEWELL_QUOTA_INSUFFICIENT, message = "Pricewell 账号额度不足";
  } else if (s == 403) {
    code = domain::PRICEWELL_FORBIDDEN, message = "Pricewell 账号无权访问该接口";
  } else if (s == 404) {
    code = domain::PRICEWELL_NOT_FOUND, message = "Pricewell 接口不存在";
  } else if (s == 429) {
    code = domain::PRICEWELL_RATE_LIMITED, message = "Pricewell 请求过于频繁，请稍后重试";
  } else if (s >= 400 && s < 500) {
    code = domain::PRICEWELL_BAD_REQUEST, message = "Pricewell 请求无效";
  } else {
    code = domain::PRICEWELL_SERVER_ERROR, message = "Pricewell 服务暂时不可用";
  }
  // The status is always appended, followed by the server's message when one survives cleaning.
  // For example, a 429 with "Retry-After: 30" and {"error":{"message":"slow down"}} ends in "（HTTP
  // 429）：slow down", with 30 seconds to retry.
  message += "（HTTP " + std::to_string(s) + "）";
  if (auto own = server_message(body, api_key)) message += "：" + *own;
  return PricewellApiError(std::string(code), message, ApiErrorFacts{.status_code = s, .retry_after_seconds = retry_after_of(reply, body)});
}

// The limit is shown in seconds as format_double renders it.
PricewellApiError timeout_error(std::chrono::duration<double> limit) {
  return PricewellApiError(std::string(domain::PRICEWELL_TIMEOUT),
                           "Pricewell 请求超时（" + support::format_double(limit.count()) + " 秒）");
}

PricewellApiError reply_too_large_error(std::uint64_t limit) {
  return PricewellApiError(std::string(domain::PRICEWELL_BAD_RESPONSE),
                           "Pricewell 返回的内容超过 " + std::to_string(limit) + " 字节的上限（" +
                               std::string(config::MAX_REPLY_BYTES_ENV) + "）");
}

// The transport's detail may quote the request, so it is masked before it becomes part of the
// message.
PricewellApiError network_error(std::string_view detail, std::string_view api_key) {
  return PricewellApiError(std::string(domain::PRICEWELL_NETWORK_ERROR),
                           "无法连接 Pricewell 服务：" + redact_key(std::string(detail), api_key));
}

}  // namespace corvix::pricewell::api
