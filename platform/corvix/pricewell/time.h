// Times of the product-data API. The API gives moments as "Pricewell
// minutes": whole minutes since 2011-01-01T00:00:00Z; 0 and negative values
// mean "never" or "unknown".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvix/support/json.h"

namespace corvix::pricewell::time {

using Json = ::corvix::support::Json;

// Minutes from the Unix epoch to the Pricewell epoch.
inline constexpr std::int64_t PRICEWELL_EPOCH_MINUTES = 21'564'000;

// The members of a row that hold Pricewell minutes.
inline constexpr std::string_view TIME_FIELDS[] = {
    "lastUpdate",     "lastPriceChange", "lastRatingUpdate", "lastSoldUpdate", "lastStockUpdate", "lastSeen",
    "trackingSince",  "trackedSince",    "listedSince",      "creationDate",   "startTime",       "endTime",
    "lastChanged"};

// Appended after a time member's name for its ISO form: "lastUpdate" gets
// "lastUpdateIso".
inline constexpr std::string_view ISO_SUFFIX = "Iso";

// "2024-03-01T08:15:30+00:00": the instant in UTC.
std::string utc_iso(std::chrono::sys_seconds instant);

// "2024-03-01T08:15:00+00:00" for a positive number of Pricewell minutes;
// nothing for 0, a negative value or one beyond the year 9999.
std::optional<std::string> pricewell_minutes_to_iso(std::int64_t minutes);

// New rows: each object row gets, right after every member of TIME_FIELDS
// that holds a positive whole number, a member of the same name plus
// ISO_SUFFIX with its ISO form (replacing one of that name). Other rows and
// members are kept as they are. `rows` must be an array
// (std::invalid_argument otherwise).
Json add_pricewell_time_conversions(const Json& rows);

}  // namespace corvix::pricewell::time
