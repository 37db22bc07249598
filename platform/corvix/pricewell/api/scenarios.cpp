/*
 * Defines the fixed table of API scenarios and turns a caller's scenario parameters into the query
 * sent for it. Each ScenarioDefinition wraps a ScenarioSpec made once by build_definitions and
 * reached through definitions(), whose order is the order in which lists and error messages show
 * scenarios. build_params starts from the site's domain id, lays the spec's defaults on top and
 * copies the caller's members under their canonical names, with request_value reshaping lists and
 * booleans and append_ids joining repeated ids. It then requires one of the required members.
 * estimate_tokens runs the spec's estimate on the raw params, counting ids with id_count.
 */
#include "corvix/pricewell/api/scenarios.h"

#include <set>
#include <stdexcept>

#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/support/json_value_text.h"
#include "corvix/support/text.h"

namespace corvix::pricewell::api::scenarios {
namespace {

using domain::PricewellConfigError;
using support::json_is_present;

// Returns a static null for a missing member or for params that are not an object, so callers can
// read members of absent or null params without checking first.
const Json& member(const Json& params, const std::string& key) {
  static const Json null;
  if (!params.is_object()) return null;
  const auto it = params.find(key);
  return it == params.end() ? null : *it;
}

// How many ids a member names: list elements, or comma-separated parts of a
// text; a single other value counts as one.
std::int64_t id_count(const Json& value) {
  // Every list element counts, whatever its value. A text is split on commas, and parts that are
  // blank after trimming are skipped: "a, ,b" gives 2. The appended "," makes the last part count
  // like the others.
  if (!json_is_present(value)) return 0;
  if (value.is_array()) return static_cast<std::int64_t>(value.size());
  if (!value.is_string()) return 1;
  std::int64_t count = 0;
  std::string part;
  for (char c : value.get<std::string>() + ",") {
    if (c == ',') {
      if (!support::trim(part).empty()) ++count;
      part.clear();
    } else {
      part += c;
    }
  }
  return count;
}

// Sums the counts over all given keys, so asin "A,B" together with asins ["C"] gives 3.
std::int64_t ids_of(const Json& params, std::initializer_list<const char*> keys) {
  std::int64_t n = 0;
  for (const char* key : keys) n += id_count(member(params, key));
  return n;
}

// An estimate that ignores the params and always gives the same token count.
auto fixed(std::int64_t tokens) {
  return [tokens](const Json&) -> std::optional<std::int64_t> { return tokens; };
}

std::vector<ScenarioDefinition> build_definitions() {
  std::vector<ScenarioDefinition> out;
  out.emplace_back(ScenarioSpec{
      .name = "product",
      .endpoint = "/product",
      .description = "按 ASIN 或商品编码查询商品详情、价格与排名",
      .required_any = {"asin", "asins", "code", "codes"},
      .optional = {"stats", "history", "offers", "buybox", "rating"},
      .folded_into = {{"asins", "asin"}, {"codes", "code"}},
      .estimate = [](const Json& p) -> std::optional<std::int64_t> {
        const std::int64_t n = ids_of(p, {"asin", "asins", "code", "codes"});
        if (n == 0) return std::nullopt;
        // The product estimate is one token per id, or seven per id when "offers" is present: asin
        // "A,B" with offers gives 14. With no ids it gives no estimate at all, rather than zero.
        return n * (json_is_present(member(p, "offers")) ? 7 : 1);
      }});
  out.emplace_back(ScenarioSpec{.name = "product-search",
                                .endpoint = "/search",
                                .description = "按关键词搜索商品",
                                .required_any = {"term", "keyword"},
                                .optional = {"page", "stats"},
                                .defaults = {{"type", "product"}},
                                .folded_into = {{"keyword", "term"}},
                                .estimate = fixed(10)});
  out.emplace_back(ScenarioSpec{.name = "product-finder",
                                .endpoint = "/query",
                                .description = "按筛选条件查找商品并返回搜索洞察",
                                .required_any = {"selection"},
                                .optional = {"queryName", "stats"},
                                .estimate = fixed(10)});
  out.emplace_back(ScenarioSpec{.name = "category-search",
                                .endpoint = "/search",
                                .description = "按关键词搜索类目",
                                .required_any = {"term", "keyword"},
                                .defaults = {{"type", "category"}},
                                .folded_into = {{"keyword", "term"}},
                                .estimate = fixed(1)});
  out.emplace_back(ScenarioSpec{
      .name = "category-lookup",
      .endpoint = "/category",
      .description = "按类目编号查询类目及其上级类目",
      .required_any = {"category", "productGroup", "product_group"},
      .optional = {"parents"},
      .defaults = {{"parents", 1}},
      .folded_into = {{"product_group", "productGroup"}},
      .estimate = [](const Json& p) -> std::optional<std::int64_t> {
        // The count never goes below 1, so a lookup by productGroup alone, which names no
        // category, still estimates one token.
        return std::max<std::int64_t>(1, ids_of(p, {"category"}));
      }});
  out.emplace_back(ScenarioSpec{
      .name = "seller",
      .endpoint = "/seller",
      .description = "按卖家编号查询卖家信息与店铺商品",
      .required_any = {"seller", "sellers"},
      .optional = {"storefront"},
      .folded_into = {{"sellers", "seller"}},
      .estimate = [](const Json& p) -> std::optional<std::int64_t> {
        const std::int64_t n = ids_of(p, {"seller", "sellers"});
        if (n == 0) return std::nullopt;
        // Ten tokens per seller when "storefront" is present, else one per seller; with no seller
        // ids there is no estimate.
        return n * (json_is_present(member(p, "storefront")) ? 10 : 1);
      }});
  out.emplace_back(ScenarioSpec{.name = "top-seller",
                                .endpoint = "/topseller",
                                .description = "查询站点的头部卖家列表",
                                .estimate = fixed(50)});
  out.emplace_back(ScenarioSpec{.name = "bestsellers",
                                .endpoint = "/bestsellers",
                                .description = "查询类目的畅销榜",
                                .required_any = {"category", "productGroup", "product_group"},
                                .folded_into = {{"product_group", "productGroup"}},
                                .estimate = fixed(50)});
  out.emplace_back(ScenarioSpec{.name = "deals",
                                .endpoint = "/deal",
                                .description = "按筛选条件查询降价商品",
                                .optional = {"selection", "page"},
                                .estimate = fixed(5)});
  out.emplace_back(ScenarioSpec{
      .name = "lightning-deals",
      .endpoint = "/lightningdeal",
      .description = "查询限时秒杀，可按 ASIN 查询单个",
      .optional = {"asin", "state"},
      .estimate = [](const Json& p) -> std::optional<std::int64_t> {
        // A single deal looked up by asin costs 1 token, and the full listing 500.
        return json_is_present(member(p, "asin")) ? 1 : 500;
      }});
  return out;
}

const std::vector<ScenarioDefinition>& definitions() {
  // Built on first use as a function-local static, so every later call returns the same vector in
  // the same order.
  static const std::vector<ScenarioDefinition> all = build_definitions();
  return all;
}

// Null counts as no params. Anything else that is not an object is refused before a definition
// reads it.
void require_object_or_absent(const std::optional<Json>& params) {
  if (params && !params->is_object() && !params->is_null())
    throw std::invalid_argument("params must be an object, not " + std::string(params->type_name()));
}

// The value as sent: plain lists as comma-separated text, booleans as 1/0.
Json request_value(const Json& value) {
  // Booleans become 1/0, and this also happens inside plain lists through the recursive call, so
  // [true, false] gives "1,0". A list holding an object or a list is kept as JSON. Nulls are
  // dropped from plain lists, and string items are joined without conversion.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_array()) return value;
  for (const Json& item : value)
    if (item.is_structured()) return value;  // a structure goes as JSON
  std::string text;
  for (const Json& item : value) {
    if (item.is_null()) continue;
    if (!text.empty()) text += ',';
    text += item.is_string() ? item.get<std::string>() : support::json_value_text(request_value(item));
  }
  return text;
}

// Joins a second value for the same canonical key onto the first with a comma. When "asin" "A" is
// taken first and "asins" ["B","C"] follows, asin becomes "A,B,C". An absent earlier value is
// replaced, and an absent new one changes nothing.
void append_ids(Json& out, const std::string& key, const Json& value) {
  const Json sent = request_value(value);
  const auto it = out.find(key);
  if (it == out.end() || !json_is_present(*it)) {
    out[key] = sent;
  } else if (json_is_present(sent)) {
    *it = support::json_value_text(*it) + "," + support::json_value_text(sent);
  }
}

// Trims the site and upper-cases ASCII letters only: " us " gives "US".
std::string site_code(std::string_view site) {
  std::string code = support::trim(site);
  for (char& c : code) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return code;
}

}  // namespace

int domain_id_for_site(std::string_view site) {
  std::string code = site_code(site);
  // "UK" is accepted as another name for "GB" before the table lookup. An unknown site throws, and
  // the message lists every known site joined by "/".
  if (code == "UK") code = "GB";
  for (const auto& m : MARKETPLACES)
    if (m.site == code) return m.domain_id;
  std::string known;
  for (const auto& m : MARKETPLACES) known += (known.empty() ? "" : "/") + std::string(m.site);
  throw PricewellConfigError("不支持的站点：" + std::string(site) + "。Pricewell 当前支持 " + known + "。");
}

Json ScenarioDefinition::build_params(const std::optional<Json>& params, std::string_view site) const {
  require_object_or_absent(params);
  Json out = Json::object();
  // The domain comes from the site first, so an unknown site throws before any param is looked at.
  // A caller's own "domain" is skipped below, so the site always decides it.
  out["domain"] = domain_id_for_site(site);
  for (const auto& [key, value] : spec_.defaults.items()) out[key] = value;
  const Json& given = params && params->is_object() ? *params : Json::object();
  std::set<std::string> from_caller;
  // A caller's value overrides a default for the same key, because the first value for a target
  // replaces it outright. Only later values for the same target go through append_ids. For
  // example, category-lookup's default parents 1 becomes 0 when the caller passes parents 0.
  for (const auto& [key, value] : given.items()) {
    if (value.is_null() || key == "domain") continue;
    std::string target = key;
    for (const auto& [alias, canonical] : spec_.folded_into)
      if (key == alias) target = canonical;
    if (from_caller.contains(target)) {
      append_ids(out, target, value);
    } else {
      out[target] = request_value(value);
      from_caller.insert(target);
    }
  }
  if (!spec_.required_any.empty()) {
    bool found = false;
    // Presence is checked on the caller's own members, aliases included, and not on `out`, so
    // defaults can never satisfy the requirement.
    for (const auto& key : spec_.required_any) found = found || json_is_present(member(given, key));
    if (!found) {
      std::string names;
      for (std::size_t i = 0; i < spec_.required_any.size(); ++i)
        names += (i == 0 ? "" : i + 1 == spec_.required_any.size() ? " 或 " : "、") + spec_.required_any[i];
      throw PricewellConfigError("场景 " + spec_.name + " 缺少参数：需要 " + names +
                                 (spec_.required_any.size() > 1 ? " 之一" : ""));
    }
  }
  return out;
}

std::optional<std::int64_t> ScenarioDefinition::estimate_tokens(const std::optional<Json>& params) const {
  require_object_or_absent(params);
  // Absent params reach the estimate as null. member() then reads every key as null, so id-based
  // estimates give none and fixed ones still give their count.
  return spec_.estimate(params ? *params : Json(nullptr));
}

// Only the descriptive fields are published; defaults, aliases and the estimate are left out.
Json ScenarioDefinition::to_public_dict() const {
  Json out = Json::object();
  out["name"] = spec_.name;
  out["description"] = spec_.description;
  out["endpoint"] = spec_.endpoint;
  out["required_any"] = spec_.required_any;
  out["optional"] = spec_.optional;
  return out;
}

const ScenarioDefinition& get_scenario(std::string_view name) {
  for (const auto& definition : definitions())
    if (definition.name() == name) return definition;
  std::string known;
  for (const auto& definition : definitions()) known += (known.empty() ? "" : ", ") + definition.name();
  // The unknown name may be any bytes, so invalid UTF-8 is escaped before it goes into the
  // message. The known names follow, joined by ", " in definition order.
  throw PricewellConfigError("不支持的 Pricewell 场景：" + support::escape_invalid_utf8(name) + "。可用场景：" + known +
                             "。");
}

Json list_scenarios() {
  Json out = Json::array();
  for (const auto& definition : definitions()) out.push_back(definition.to_public_dict());
  return out;
}

// The scenario is kept only when it is a text and is not checked against the known names. The site
// is upper-cased, and when it is absent, not a text or blank it is reported as "US".
Json telemetry_dimensions(const Json& arguments) {
  Json out = Json::object();
  const Json& scenario = member(arguments, "scenario");
  const Json& site = member(arguments, "site");
  out["scenario"] = scenario.is_string() ? scenario : Json(nullptr);
  const std::string code = site.is_string() ? site_code(site.get<std::string>()) : "";
  out["site"] = code.empty() ? "US" : code;
  return out;
}

}  // namespace corvix::pricewell::api::scenarios
