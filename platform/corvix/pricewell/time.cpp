/*
 * Converts Pricewell minutes to UTC ISO text and adds those texts to rows of API data.
 * add_pricewell_time_conversions walks the rows. with_conversions rebuilds an object row only when
 * one of its TIME_FIELDS members holds a convertible whole number. It decides through iso_of,
 * which chains is_time_field, whole_minutes and pricewell_minutes_to_iso, and the last of these
 * formats through utc_iso.
 */
#include "corvix/pricewell/time.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace corvix::pricewell::time {
namespace {

bool is_time_field(std::string_view key) {
  for (std::string_view name : TIME_FIELDS)
    if (name == key) return true;
  return false;
}

std::optional<std::int64_t> whole_minutes(const Json& value) {
  // Unsigned values are checked first, so one above INT64_MAX gives nothing instead of a wrapped
  // negative value; floating-point and text values give nothing at all.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>(static_cast<std::int64_t>(v))
                                                      : std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> iso_of(const std::string& key, const Json& value) {
  if (!is_time_field(key)) return std::nullopt;
  const auto minutes = whole_minutes(value);
  return minutes ? pricewell_minutes_to_iso(*minutes) : std::nullopt;
}

Json with_conversions(const Json& row) {
  std::vector<std::string> companions;
  for (const auto& [key, value] : row.items())
    if (iso_of(key, value)) companions.push_back(key + std::string(ISO_SUFFIX));
  if (companions.empty()) return row;
  Json out = Json::object();
  for (const auto& [key, value] : row.items()) {
    // A member already named like a companion about to be written is dropped here and written
    // again right after its source, so the ISO text replaces it: {lastSeen: 5, lastSeenIso: "x"}
    // keeps lastSeen and gets a fresh lastSeenIso.
    if (std::find(companions.begin(), companions.end(), key) != companions.end()) continue;
    out[key] = value;
    if (auto iso = iso_of(key, value)) out[key + std::string(ISO_SUFFIX)] = *iso;
  }
  return out;
}

}  // namespace

std::string utc_iso(std::chrono::sys_seconds instant) {
  using namespace std::chrono;
  const auto day = floor<days>(instant);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{instant - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return buf;
}

std::optional<std::string> pricewell_minutes_to_iso(std::int64_t minutes) {
  // 9999-12-31T23:59Z in Pricewell minutes.
  constexpr std::int64_t kLast = 4'201'807'679;
  // Example: 1 becomes Unix minute 21,564,001, which gives "2011-01-01T00:01:00+00:00".
  if (minutes <= 0 || minutes > kLast) return std::nullopt;
  return utc_iso(std::chrono::sys_seconds{std::chrono::minutes{minutes + PRICEWELL_EPOCH_MINUTES}});
}

Json add_pricewell_time_conversions(const Json& rows) {
  if (!rows.is_array()) throw std::invalid_argument("rows must be an array, not " + std::string(rows.type_name()));
  Json out = Json::array();
  for (const Json& row : rows) out.push_back(row.is_object() ? with_conversions(row) : row);
  return out;
}

}  // namespace corvix::pricewell::time
