// corvix pricewell job-status <id> [--json]
#include <exception>
#include <optional>
#include <system_error>

#include "commands.h"
#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_value_text.h"
#include "render.h"

namespace corvix::host {
namespace {

using pricewell::domain::PricewellError;
using pricewell::services::keyward::PricewellKeyward;

constexpr const char* kUnreadable = "PRICEWELL_JOB_UNREADABLE";

// The record of a product-data error, or of a job file that cannot be read
// back; anything else is left to render_outcome().
std::optional<Json> pricewell_error_record(const std::exception_ptr& failure) {
  auto record = [](const std::string& message) {
    Json out = Json::object();
    out["code"] = kUnreadable;
    out["message"] = message;
    return out;
  };
  try {
    std::rethrow_exception(failure);
  } catch (const PricewellError& error) {
    return error.to_dict();
  } catch (const support::JsonReadError& error) {
    return record(std::string("任务结果文件不是有效的 JSON：") + error.what());
  } catch (const std::system_error& error) {
    return record(std::string("任务结果文件无法读取：") + error.what());
  } catch (const std::invalid_argument& error) {
    return record(std::string("任务结果文件内容无效：") + error.what());
  } catch (...) {
    return std::nullopt;
  }
}

int render_pricewell(bool json, const std::function<Json()>& action) {
  return render_outcome(json, action, pricewell_error_record);
}

std::string text_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? "" : support::json_value_text(*it);
}

// A few lines for people: the job, its export, its warnings.
std::string job_summary(const Json& result) {
  std::string text = "任务 " + text_of(result, "job_id") + "：场景 " + text_of(result, "scenario") + "，站点 " +
                     text_of(result, "site") + "，" + text_of(result, "row_count") + " 行";
  const auto export_record = result.find("export");
  if (export_record != result.end() && export_record->is_object()) {
    text += "\n导出文件：" + text_of(*export_record, "path");
    const auto url = export_record->find("url");
    if (url != export_record->end() && url->is_string()) text += "\n下载链接：" + url->get<std::string>();
  }
  const auto warnings = result.find("warnings");
  if (warnings != result.end() && warnings->is_array() && !warnings->empty()) {
    text += "\n警告 " + std::to_string(warnings->size()) + " 条：";
    for (const Json& warning : *warnings)
      text += "\n  " + (warning.is_object() ? text_of(warning, "stage") + "：" + text_of(warning, "message")
                                             : support::json_value_text(warning));
  }
  return text;
}

}  // namespace

void add_pricewell_command(CLI::App& parent, int& exit_code) {
  auto* group = parent.add_subcommand("pricewell", "Pricewell product-data jobs");
  group->require_subcommand(1);

  auto* status = group->add_subcommand("job-status", "the result a finished job stored, read back by its job id");
  auto job_id = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  status->add_option("job_id", *job_id, "the job id (the name of the job's directory)")->required();
  status->add_flag("--json", *json, "print the stored result record as JSON");
  status->callback([job_id, json, &exit_code] {
    exit_code = render_pricewell(*json, [&]() -> Json {
      const std::optional<Json> result = PricewellKeyward().job_status(*job_id);
      if (*json) return result ? *result : Json(nullptr);
      if (!result) return Json{{"message", "任务 " + *job_id + " 的结果为空"}};
      return Json{{"message", job_summary(*result)}};
    });
  });
}

}  // namespace corvix::host
