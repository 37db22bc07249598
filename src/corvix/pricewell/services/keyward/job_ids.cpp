/*
 * Builds the names a job is stored under and normalizes its export format. A generated job id
 * joins a fixed prefix, a label for the scenario, the site, an optional target taken from the
 * request params, a local timestamp and a random hex suffix. Each of the scenario, site and target
 * pieces is reduced to ASCII letters, digits and dashes, so the id can serve as one file name. The
 * scenario label comes from a fixed table or, failing that, from the camel-cased scenario; the
 * target comes from the first rule that lists the scenario. The only state kept between calls is
 * the per-thread random engine.
 */
#include <ctime>
#include <random>
#include <stdexcept>
#include <utility>

#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/json_value_text.h"
#include "corvix/support/text.h"

namespace corvix::pricewell::services::keyward {
namespace {

using domain::PricewellConfigError;

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The pieces of `text` between runs of characters other than ASCII letters
// and digits.
std::vector<std::string> alnum_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  // Any character that is not an ASCII letter or digit ends the current piece, including each byte
  // of a multi-byte UTF-8 character, and runs of separators yield no empty pieces: "--a..b-" gives
  // "a" and "b".
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      current += c;
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

struct Label {
  std::string_view scenario;
  std::string_view label;
};
// A scenario needs an entry here when its label differs from what _camel_case would give:
// "bestsellers" camel-cases to "Bestsellers", but the table gives "BestSellers".
constexpr Label kLabels[] = {{"product", "Product"},
                             {"product-search", "ProductSearch"},
                             {"product-finder", "ProductFinder"},
                             {"category-search", "CategorySearch"},
                             {"category-lookup", "CategoryLookup"},
                             {"seller", "Seller"},
                             {"top-seller", "TopSeller"},
                             {"bestsellers", "BestSellers"},
                             {"deals", "Deals"},
                             {"lightning-deals", "LightningDeals"}};

struct Candidate {
  std::string_view key;
  bool first;  // reduced by _first
};
struct TargetRule {
  std::vector<std::string_view> scenarios;
  std::vector<Candidate> candidates;
};
// Rules are searched in order and only the first one listing the scenario is used; within it,
// candidate keys are tried in order until one gives a present value. A scenario with no rule, such
// as "deals", gets no target.
const std::vector<TargetRule>& target_rules() {
  static const std::vector<TargetRule> rules = {
      {{"product"}, {{"asin", false}, {"asins", true}, {"code", false}, {"codes", true}}},
      {{"product-search", "category-search"}, {{"term", false}, {"keyword", false}}},
      {{"category-lookup", "bestsellers"}, {{"category", false}, {"productGroup", false}, {"product_group", false}}},
      {{"seller"}, {{"seller", false}, {"sellers", true}}},
      {{"lightning-deals"}, {{"asin", false}}},
  };
  return rules;
}

std::string random_hex(std::size_t digits) {
  // One engine per thread, seeded once from std::random_device, so concurrent callers share no
  // generator state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> pick(0, 15);
  // Six digits, as _build_job_id asks for, give 16^6 = 16,777,216 possible suffixes.
  std::string out(digits, '0');
  for (char& c : out) c = kHex[pick(engine)];
  return out;
}

std::string local_timestamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  // The format yields eight digits, a dash and six digits, 15 characters plus the terminator,
  // which fits the 32-byte buffer; the time is local, not UTC.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

}  // namespace

std::string _sanitize_filename_part(const Json& value) {
  if (value.is_null()) return "";
  // Strings are used as they are; any other JSON value is first turned into text by
  // json_value_text.
  const std::string text = value.is_string() ? value.get<std::string>() : support::json_value_text(value);
  std::string out;
  for (const std::string& piece : alnum_pieces(text)) {
    if (!out.empty()) out += '-';
    out += piece;
  }
  // "a b/c" becomes "a-b-c"; the result is cut to 64 bytes, and the cut can leave a trailing dash.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string _camel_case(std::string_view value) {
  std::string out;
  for (std::string piece : alnum_pieces(value)) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      // The first letter of each piece is upper-cased and the rest lower-cased by ASCII
      // arithmetic, so "top-seller" becomes "TopSeller" and "ABC_def" becomes "AbcDef"; digits
      // pass unchanged.
      if (i == 0 && c >= 'a' && c <= 'z') piece[i] = static_cast<char>(c - 32);
      if (i > 0 && c >= 'A' && c <= 'Z') piece[i] = static_cast<char>(c + 32);
    }
    out += piece;
  }
  return out;
}

std::string _scenario_label(std::string_view scenario) {
  for (const Label& entry : kLabels)
    if (entry.scenario == scenario) return std::string(entry.label);
  return _camel_case(scenario);
}

std::string _build_target_label(std::string_view scenario, const std::optional<Json>& params) {
  // Params that are neither an object nor null are an error rather than a missing target; absent
  // or null params give no target.
  if (params && !params->is_object() && !params->is_null())
    throw std::invalid_argument("params must be an object, not " + std::string(params->type_name()));
  if (!params || params->is_null()) return "";
  for (const TargetRule& rule : target_rules()) {
    bool matches = false;
    for (std::string_view name : rule.scenarios) matches = matches || name == scenario;
    if (!matches) continue;
    static const Json null;
    const Json* chosen = &null;
    for (const Candidate& candidate : rule.candidates) {
      const auto it = params->find(candidate.key);
      chosen = it == params->end() ? &null : &*it;
      if (candidate.first) chosen = &_first(*chosen);
      if (support::json_is_present(*chosen)) break;
    }
    // If no candidate is present, chosen holds the last candidate's value, which is null when its
    // key is missing, and that value is what gets sanitized.
    return _sanitize_filename_part(*chosen);
  }
  return "";
}

std::string _build_job_id(const PricewellScenarioRequest& request, std::string_view site,
                          std::optional<std::chrono::system_clock::time_point> now) {
  const std::string timestamp = local_timestamp(now.value_or(std::chrono::system_clock::now()));
  const std::string suffix = random_hex(6);
  // For scenario "product-search", site "US" and params {"term": "red shoes"}, the id reads
  // "Pricewell-ProductSearch-US-red-shoes-", followed by the timestamp and six hex digits.
  std::string id = "Pricewell-" + _scenario_label(request.scenario) + "-" + _sanitize_filename_part(Json(site));
  const std::string target = _build_target_label(request.scenario, request.params);
  // An empty target adds no separator, so no double dash appears.
  if (!target.empty()) id += "-" + target;
  return id + "-" + timestamp + "-" + suffix;
}

std::string _normalize_export_format(std::string_view value) {
  // Surrounding whitespace and letter case are ignored; an empty value selects xlsx, and "xls" is
  // mapped to "xlsx" as well.
  const std::string format = support::unicode_lower(support::trim(value));
  if (format.empty() || format == "xls" || format == "xlsx") return "xlsx";
  if (format == "json") return "json";
  // Any other value throws PricewellConfigError, quoting the raw input with its invalid UTF-8
  // escaped.
  throw PricewellConfigError("不支持的导出格式：" + support::escape_invalid_utf8(value) +
                             "。Pricewell 当前支持 xls/xlsx/json 导出。");
}

}  // namespace corvix::pricewell::services::keyward
