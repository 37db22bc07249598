// Why a product cannot be delivered on real data yet: structured blockers of
// a "blocked" product, reason and conditions of a "deferred_attachment" one.
#include "validators.h"

namespace corvix::app::services::pactwise {

// Applies only when status is exactly "blocked". It needs a non-empty blockers array, and each
// entry is judged on its own. Every failing field gets its own located entry, so one blocker can
// yield up to three.
void _validate_blockers(const Json& product, const std::string& location, const std::string& status,
                        Errors& errors) {
  if (status != "blocked") return;
  const Json& blockers = member_of(product, "blockers");
  // A missing, non-array or empty blockers member gives a single entry, and the per-blocker checks
  // are skipped.
  if (!is_non_empty_array(blockers)) {
    _add_error(errors, location + ".blockers", "blocked 必须记录结构化阻塞原因");
    return;
  }
  std::size_t j = 0;
  for (const Json& blocker : blockers) {
    // The index counts every element, non-objects included, so locations match array positions.
    const std::string blocker_location = location + ".blockers[" + std::to_string(j++) + "]";
    if (!blocker.is_object()) {
      _add_error(errors, blocker_location, "阻塞原因必须是对象");
      continue;
    }
    const std::string code = normalized_lower(member_of(blocker, "code"));
    const std::string category = normalized_lower(member_of(blocker, "category"));
    // An empty code gets only the missing message. A code in the non-structural list, such as
    // "timeout", is refused as a transient state.
    if (code.empty())
      _add_error(errors, blocker_location + ".code", "必须记录稳定阻塞码");
    else if (is_member(NON_STRUCTURAL_BLOCKER_CODES, std::string_view(code)))
      _add_error(errors, blocker_location + ".code", "临时错误或未验证状态不能作为 blocked");
    // An empty or absent category also fails here, since it is in no structural category.
    if (!is_member(STRUCTURAL_BLOCKER_CATEGORIES, std::string_view(category)))
      _add_error(errors, blocker_location + ".category", "必须使用结构性阻塞分类");
    if (!_is_non_empty_text(member_of(blocker, "message")))
      _add_error(errors, blocker_location + ".message", "必须提供可理解的阻塞说明");
  }
}

// Applies only when status is exactly "deferred_attachment". The reason and the unblock conditions
// are each reported at most once.
void _validate_deferred_attachment(const Json& product, const std::string& location, const std::string& status,
                                   Errors& errors) {
  if (status != "deferred_attachment") return;
  if (!_is_non_empty_text(member_of(product, "deferred_reason")))
    _add_error(errors, location + ".deferred_reason", "deferred_attachment 必须记录待附件原因");
  const Json& conditions = member_of(product, "unblock_conditions");
  // Usable only when the array is non-empty and every condition is non-empty text. For example,
  // ["x", "  "] fails and gives one entry for the whole array.
  bool usable = is_non_empty_array(conditions);
  if (usable)
    for (const Json& condition : conditions) usable = usable && _is_non_empty_text(condition);
  if (!usable) _add_error(errors, location + ".unblock_conditions", "deferred_attachment 必须记录解除条件");
}

}  // namespace corvix::app::services::pactwise
