// The data gate: the dynamic items' contracts, and the project's
// data-contract document compared with them.
#include <algorithm>
#include <map>

#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/gate_memo.h"
#include "corvix/app/services/migration/item_values.h"
#include "corvix/app/services/migration/paths.h"
#include "corvix/app/services/migration/present_value.h"
#include "corvix/app/services/pactwise.h"
#include "corvix/support/json_reader.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;

// Relative to the target project's root: joined to it for reading, and passed in this relative
// form to the stays_inside check.
const fs::path kContractDocument = fs::path("docs") / "marlo-app" / "pactwise.json";

// A null pointer, a non-string, or a string not listed in DATA_CONTRACT_STATUSES is not a contract
// status.
bool is_contract_status(const Json* status) {
  if (!status || !status->is_string()) return false;
  return std::find(DATA_CONTRACT_STATUSES.begin(), DATA_CONTRACT_STATUSES.end(),
                   status->get_ref<const std::string&>()) != DATA_CONTRACT_STATUSES.end();
}

// Both absent, or both present and equal as JSON values.
bool agree(const Json* a, const Json* b) {
  if (!a || !b) return !a && !b;
  return same_json_value(*a, *b);
}

// The one line a reader or parser failure is described by.
std::string one_line(std::string text) {
  // Both kinds of line break become spaces, so a multi-line reader error still yields a single
  // problem line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

}  // namespace

std::vector<std::string> MigrationService::_data_problems(const TaskContext& context) {
  // Computed once per task context under the key "data"; later calls, such as the release gate's
  // and the acceptance document's, get the stored list.
  return memoized(context, "data", [&] {
    std::vector<std::string> problems;
    std::vector<const Json*> dynamic_items;
    const Json* items = find_member(context.matrix, "items");
    if (items && items->is_array()) {
      for (const Json& item : *items) {
        if (is_dynamic(item)) dynamic_items.push_back(&item);
      }
    }
    for (const Json* item : dynamic_items) {
      const std::string label = item_label(*item);
      const Json& contract = object_member(*item, "data_contract");
      const Json* status = find_member(contract, "status");
      // An item with a missing or unknown status gets this one problem and skips the remaining
      // status checks, but it is still compared against pactwise.json below.
      if (!is_contract_status(status)) {
        problems.push_back(label + " 缺少有效的数据合同状态。");
        continue;
      }
      const std::string& state = status->get_ref<const std::string&>();
      const bool has_evidence = has_present_member(contract, "evidence");
      // The checks do not exclude each other: a finished item whose contract is still candidate
      // gets both the candidate problem and the not-verified problem.
      if (state == "candidate") problems.push_back(label + " 仍是 candidate，尚未完成真实数据合同验证。");
      if (state == "verified" && !has_evidence) problems.push_back(label + " 的 verified 数据合同缺少验证证据。");
      // Each of these three states needs evidence and a non-empty _item_list of unblock
      // conditions; either missing is reported on its own.
      if (state == "degraded" || state == "blocked" || state == "deferred_attachment") {
        if (!has_evidence) problems.push_back(label + " 的 " + state + " 状态缺少证据。");
        if (_item_list(item_object(*item), "unblock_conditions", "unblock_condition").empty())
          problems.push_back(label + " 的 " + state + " 状态缺少解除条件。");
      }
      if (is_finished(*item) && state != "verified")
        problems.push_back(label + " 已标记完成，但真实数据合同不是 verified。");
      // A verified contract also needs implementation_status equal to the string "verified"; an
      // absent member or any other value is a problem.
      if (state == "verified") {
        const Json* implementation = find_member(contract, "implementation_status");
        if (!implementation || *implementation != "verified")
          problems.push_back(label + " 的合同已验证，但数据层实现状态不是 verified。");
      }
    }
    // Document problems follow the item problems, and the combined list goes through drop_repeats
    // before it is stored.
    const std::vector<std::string> document = _data_contract_document_problems(context, dynamic_items);
    problems.insert(problems.end(), document.begin(), document.end());
    drop_repeats(problems);
    return problems;
  });
}

std::vector<std::string> MigrationService::_data_contract_document_problems(
    const TaskContext& context, const std::vector<const Json*>& dynamic_items) {
  // With no dynamic items the contract document is not required, and the disk is not touched.
  if (dynamic_items.empty()) return {};
  const fs::path path = context.target / kContractDocument;
  std::error_code ec;
  // With an error code, a path that cannot be examined is reported the same way as one that does
  // not exist.
  if (!fs::is_regular_file(path, ec)) return {"项目缺少 docs/marlo-app/pactwise.json。"};
  // A link that leads out of the project would make an outside file the
  // project's contract; the gate reports it instead of reading it.
  if (!stays_inside(context.target, kContractDocument))
    return {"pactwise.json 无法读取：文件经符号链接指向目标项目之外。"};

  Json document;
  try {
    document = support::read_json_file(path);
  } catch (const std::exception& error) {
    return {"pactwise.json 无法读取：" + one_line(error.what()) + "。"};
  }

  // The validator's entries, checked in delivery mode, come first, each prefixed with the file
  // name.
  std::vector<std::string> problems;
  for (const std::string& entry :
       pactwise::validate_document(document, {.mode = "delivery", .project_root = context.target}))
    problems.push_back("pactwise.json " + entry);

  // Keys of any JSON kind are looked up as JSON values; the last product
  // with a key wins.
  std::map<Json, const Json*, JsonValueLess> products;
  const Json* listed = find_member(document, "products");
  if (listed && listed->is_array()) {
    for (const Json& product : *listed) {
      // Only object entries with a present product_key are indexed; other entries take no part in
      // the matching below.
      if (product.is_object() && has_present_member(product, "product_key"))
        products[product["product_key"]] = &product;
    }
  }

  for (const Json* item : dynamic_items) {
    const std::string label = item_label(*item);
    const Json& contract = object_member(*item, "data_contract");
    if (!has_present_member(contract, "product_key")) {
      problems.push_back(label + " 缺少 data_contract.product_key。");
      continue;
    }
    const Json& key = contract["product_key"];
    auto found = products.find(key);
    if (found == products.end()) {
      problems.push_back(label + " 的数据产品 " + shown_text(key) + " 未登记在 pactwise.json。");
      continue;
    }
    const Json& product = *found->second;
    // agree passes when both sides are absent and fails when only one is: a contract status
    // "verified" against a product without contract_status is a mismatch.
    if (!agree(find_member(contract, "status"), find_member(product, "contract_status")))
      problems.push_back(label + " 的合同状态与 pactwise.json 不一致。");
    if (!agree(find_member(contract, "implementation_status"), find_member(product, "implementation_status")))
      problems.push_back(label + " 的实现状态与 pactwise.json 不一致。");
  }
  return problems;
}

}  // namespace corvix::app::services::migration
