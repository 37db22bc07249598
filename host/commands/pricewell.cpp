// corvix pricewell scenarios [--json]
// corvix pricewell run <scenario> [--param k=v ...] [--param-json k=<json> ...] [--site <s>] [--job-id <id>]
//                      [--output-dir <d>] [--format xlsx|json] [--reserve-tokens <n>] [--upload] [--force]
//                      [--wait] [--json]
// corvix pricewell token-status [--json]
// corvix pricewell job-status <id> [--json]
//
// Accounts, the API and the job directory come from the product-data
// settings (CORVIX_PRICEWELL_*); an upload uses the caller's CORVIX_JWT or
// CORVIX_SESSION_ID, never a value from the command line.
#include <exception>
#include <optional>
#include <system_error>

#include "commands.h"
#include "corvix/auth.h"
#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/allocator_tuning.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_value_text.h"
#include "corvix/support/runtime/event_loop.h"
#include "corvix/support/stop_signals.h"
#include "render.h"

namespace corvix::host {
namespace {

using pricewell::domain::PricewellError;
using pricewell::domain::PricewellScenarioRequest;
using pricewell::services::keyward::KeywardOptions;
using pricewell::services::keyward::PricewellKeyward;
using support::runtime::EventLoop;

// Error code for a job result file that cannot be read back when the failure is not a
// PricewellError.
constexpr const char* kUnreadable = "PRICEWELL_JOB_UNREADABLE";

// The record of a product-data error; anything else is left to
// render_outcome().
std::optional<Json> pricewell_error_record(const std::exception_ptr& failure) {
  // Rethrowing is the only way to inspect the type held by an `exception_ptr`. Returning `nullopt`
  // lets `render_outcome` produce its default record for everything else.
  try {
    std::rethrow_exception(failure);
  } catch (const PricewellError& error) {
    return error.to_dict();
  } catch (...) {
    return std::nullopt;
  }
}

// As above, and a job file that cannot be read back.
std::optional<Json> job_file_error_record(const std::exception_ptr& failure) {
  // Builds the `{code, message}` record for the three file-level failures below. They share the
  // code and differ only in their message prefix.
  auto record = [](const std::string& message) {
    Json out = Json::object();
    out["code"] = kUnreadable;
    out["message"] = message;
    return out;
  };
  // The catch clauses are tried in order and the first match wins. A PricewellError therefore
  // keeps its own record before any of the generic read, parse or content failures are considered.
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

// Used by `scenarios`, `run` and `token-status`. Only PricewellError gets its own record.
int render_pricewell(bool json, const std::function<Json()>& action) {
  return render_outcome(json, action, pricewell_error_record);
}

// Used only by `job-status`, where a corrupt or unreadable stored result also gets a structured
// record.
int render_job_file(bool json, const std::function<Json()>& action) {
  return render_outcome(json, action, job_file_error_record);
}

// "key=value" split at its first "="; CLI11 shows the refusal as a usage
// error.
std::string check_assignment(const std::string& text) {
  const auto eq = text.find('=');
  // An empty return means accepted. `=x` is refused because its key is empty; `k=` is accepted
  // with an empty value. For `a=b=c` the key is `a` and the value is `b=c`.
  if (eq == std::string::npos || eq == 0) return "expected key=value, got " + text;
  return "";
}

std::string check_json_assignment(const std::string& text) {
  // Running the plain check first guarantees a `=` at index 1 or later, so both `find('=')` calls
  // below are valid.
  if (std::string problem = check_assignment(text); !problem.empty()) return problem;
  try {
    // Parses only to validate; `params_of` parses the same text again when the request is built.
    support::parse_json_text(text.substr(text.find('=') + 1));
  } catch (const support::JsonReadError& e) {
    return "the value of " + text.substr(0, text.find('=')) + " is not JSON: " + e.what();
  }
  return "";
}

// A missing key yields an empty string, so absent fields show up as blanks in the summaries
// instead of failing.
std::string text_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? "" : support::json_value_text(*it);
}

// A few lines for people: the job, its export, its warnings.
std::string job_summary(const Json& result) {
  std::string text = "任务 " + text_of(result, "job_id") + "：场景 " + text_of(result, "scenario") + "，站点 " +
                     text_of(result, "site") + "，" + text_of(result, "row_count") + " 行";
  const auto export_record = result.find("export");
  // The export lines appear only when `export` is an object. The link appears only when its `url`
  // is a string, so a null URL is dropped.
  if (export_record != result.end() && export_record->is_object()) {
    text += "\n导出文件：" + text_of(*export_record, "path");
    const auto url = export_record->find("url");
    if (url != export_record->end() && url->is_string()) text += "\n下载链接：" + url->get<std::string>();
  }
  const auto warnings = result.find("warnings");
  // An empty or non-array `warnings` adds nothing. Object warnings render as `stage：message`; any
  // other value renders as its text.
  if (warnings != result.end() && warnings->is_array() && !warnings->empty()) {
    text += "\n警告 " + std::to_string(warnings->size()) + " 条：";
    for (const Json& warning : *warnings)
      text += "\n  " + (warning.is_object() ? text_of(warning, "stage") + "：" + text_of(warning, "message")
                                            : support::json_value_text(warning));
  }
  return text;
}

std::string joined(const Json& list) {
  std::string out;
  // A non-array, including the null default `scenario_lines` passes for an absent key, yields an
  // empty string, which suppresses that line.
  if (!list.is_array()) return out;
  for (const Json& item : list) out += (out.empty() ? "" : ", ") + support::json_value_text(item);
  return out;
}

// One paragraph per scenario: name, description, parameters.
std::string scenario_lines(const Json& scenarios) {
  std::string text;
  for (const Json& scenario : scenarios) {
    // A newline separates scenarios, so each one starts on its own line with no blank line between
    // them.
    if (!text.empty()) text += "\n";
    text += text_of(scenario, "name") + "：" + text_of(scenario, "description");
    if (const std::string required = joined(scenario.value("required_any", Json())); !required.empty())
      text += "\n  必填其一：" + required;
    if (const std::string optional = joined(scenario.value("optional", Json())); !optional.empty())
      text += "\n  可选：" + optional;
  }
  return text;
}

std::string token_status_line(const Json& status) {
  // The status record must hold both `account` and `quota`, which are read with `at`.
  const Json& account = status.at("account");
  std::string name = text_of(account, "label");
  // An empty label, or one whose text is `None`, falls back to the account id.
  if (name.empty() || name == "None") name = text_of(account, "account_id");
  const Json& quota = status.at("quota");
  std::string text =
      "账号 " + name + "：剩余令牌 " + (quota.contains("tokensLeft") ? text_of(quota, "tokensLeft") : "未知");
  // The refill clause appears only when `refillIn` is present and yields a number. It is converted
  // from milliseconds, for example 90000 → 90 and 1500 → 1.5 seconds. `refillRate` is appended
  // only inside this clause.
  if (const auto refill = quota.contains("refillIn") ? support::json_number_as_double(quota.at("refillIn")) : std::nullopt) {
    text += "，" + support::json_value_text(Json(*refill / 1000.0)) + " 秒后补充";
    if (quota.contains("refillRate")) text += " " + text_of(quota, "refillRate") + " 个";
  }
  return text;
}

// Options left unset stay `nullopt` and go to the request as such, so the keyward applies its own
// defaults. Only `format` has a default here, `xlsx`.
struct RunArgs {
  std::string scenario;
  std::vector<std::string> params;
  std::vector<std::string> json_params;
  std::optional<std::string> site;
  std::optional<std::string> job_id;
  std::optional<std::string> output_dir;
  std::string format = "xlsx";
  std::optional<std::int64_t> reserve_tokens;
  bool upload = false;
  bool force = false;
  bool wait = false;
  bool json = false;
};

// The scenario parameters: text values, JSON ones parsed; a key given twice
// keeps its last value at its first place.
Json params_of(const RunArgs& args) {
  // All `--param` entries are applied before any `--param-json` entry. A key given with both ends
  // up with the JSON value, whatever their order on the command line.
  Json params = Json::object();
  for (const std::string& item : args.params) {
    // The validators have already guaranteed a `=` with a non-empty key in front, so `eq` is never
    // `npos` here.
    const auto eq = item.find('=');
    params[item.substr(0, eq)] = item.substr(eq + 1);
  }
  for (const std::string& item : args.json_params) {
    const auto eq = item.find('=');
    params[item.substr(0, eq)] = support::parse_json_text(item.substr(eq + 1));
  }
  return params;
}

void add_run_command(CLI::App& group, int& exit_code) {
  auto* cmd = group.add_subcommand("run", "run a product-data scenario as a job and export its result");
  auto args = std::make_shared<RunArgs>();
  cmd->add_option("scenario", args->scenario, "the scenario (see `corvix pricewell scenarios`)")->required();
  cmd->add_option("--param", args->params, "a scenario parameter as key=value (text); repeatable")
      ->check(CLI::Validator(check_assignment, "KEY=VALUE"));
  cmd->add_option("--param-json", args->json_params, "a scenario parameter as key=<JSON value>; repeatable")
      ->check(CLI::Validator(check_json_assignment, "KEY=JSON"));
  cmd->add_option("--site", args->site, "marketplace (default US)");
  cmd->add_option("--job-id", args->job_id, "the job id, one file name (default: a new one)");
  cmd->add_option("--output-dir", args->output_dir,
                  "where the job directory is made (default: CORVIX_PRICEWELL_OUTPUT_DIR)");
  // `capture_default_str` makes the help show the `xlsx` default.
  cmd->add_option("--format", args->format, "export format: xlsx (or xls) or json")->capture_default_str();
  cmd->add_option("--reserve-tokens", args->reserve_tokens, "tokens to keep back in the quota check");
  cmd->add_flag("--upload", args->upload,
                "upload the export to the platform's file service (CORVIX_JWT / CORVIX_SESSION_ID)");
  cmd->add_flag("--force", args->force, "send the request even when the quota check is short");
  cmd->add_flag("--wait", args->wait, "wait for the token refill when the quota check is short");
  cmd->add_flag("--json", args->json, "print the result record as JSON");
  cmd->callback([args, &exit_code] {
    // Before the blocking pool's threads start: the job's steps run on
    // several of them, and each should reuse what the one before freed.
    support::share_one_allocator_arena();
    // The job writes files: a signal removes those being written.
    const support::StopOnSignals stop_on_signals;
    // Any PricewellError from building the request or running the job becomes that error's own
    // record. Other failures fall through to the generic handling.
    exit_code = render_pricewell(args->json, [&] {
      auto caller = auth::caller_credentials_from_environment();
      KeywardOptions options;
      options.jwt = std::move(caller.jwt);
      options.session_id = std::move(caller.session_id);
      // The credentials are moved into the options, so `caller` is left without them after this
      // point.
      const PricewellKeyward manager(std::move(options));
      PricewellScenarioRequest request{.scenario = args->scenario,
                                       .site = args->site,
                                       .job_id = args->job_id,
                                       .params = params_of(*args),
                                       .export_format = args->format,
                                       .reserve_tokens = args->reserve_tokens,
                                       .force = args->force,
                                       .wait = args->wait,
                                       .upload_export = args->upload,
                                       .output_dir = args->output_dir};
      EventLoop loop;
      // The loop drives the job coroutine to completion on this thread and returns its result. The
      // allocator and signal setup above are therefore in place for every step.
      auto result = loop.run(manager.run(std::move(request)));
      // The job's rows move from the result into its record, never copied;
      // the summary is made without them.
      if (args->json) return std::move(result).to_dict();
      result.data = Json::array();
      const Json summary = std::move(result).to_dict();
      // The text output is the summary followed by the job's directory, taken from the rows-free
      // record.
      return Json{{"message", job_summary(summary) + "\n任务目录：" + text_of(summary, "root_dir")}};
    });
  });
}

}  // namespace

void add_pricewell_command(CLI::App& parent, int& exit_code) {
  auto* group = parent.add_subcommand("pricewell", "Pricewell product-data jobs");
  // Because of `require_subcommand(1)`, a bare `pricewell` is a usage error.
  group->require_subcommand(1);

  auto* scenarios = group->add_subcommand("scenarios", "the scenarios a job can run, with their parameters");
  auto scenarios_json = std::make_shared<bool>(false);
  scenarios->add_flag("--json", *scenarios_json, "print the scenario records as JSON");
  scenarios->callback([scenarios_json, &exit_code] {
    exit_code = render_pricewell(*scenarios_json, [&]() -> Json {
      // Scenarios come back directly from a default-constructed keyward, with no event loop,
      // unlike token status and run.
      const Json list = PricewellKeyward().scenarios();
      if (*scenarios_json) return list;
      return Json{{"message", scenario_lines(list)}};
    });
  });

  add_run_command(*group, exit_code);

  auto* tokens = group->add_subcommand("token-status", "the token balance of the first usable account");
  auto tokens_json = std::make_shared<bool>(false);
  tokens->add_flag("--json", *tokens_json, "print {account, quota, raw} as JSON");
  tokens->callback([tokens_json, &exit_code] {
    exit_code = render_pricewell(*tokens_json, [&]() -> Json {
      const PricewellKeyward manager;
      EventLoop loop;
      // Like `run`, the token query is a coroutine driven to completion by a local event loop.
      Json status = loop.run(manager.token_status());
      if (*tokens_json) return status;
      return Json{{"message", token_status_line(status)}};
    });
  });

  auto* status = group->add_subcommand("job-status", "the result a finished job stored, read back by its job id");
  auto job_id = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  status->add_option("job_id", *job_id, "the job id (the name of the job's directory)")->required();
  status->add_flag("--json", *json, "print the stored result record as JSON");
  status->callback([job_id, json, &exit_code] {
    // Uses the job-file renderer, so a stored result that fails to read or parse reports
    // `PRICEWELL_JOB_UNREADABLE` with a message.
    exit_code = render_job_file(*json, [&]() -> Json {
      const std::optional<Json> result = PricewellKeyward().job_status(*job_id);
      // With `--json`, an empty stored result prints as JSON null. Without it, a message names the
      // job whose result was empty.
      if (*json) return result ? *result : Json(nullptr);
      if (!result) return Json{{"message", "任务 " + *job_id + " 的结果为空"}};
      return Json{{"message", job_summary(*result)}};
    });
  });
}

}  // namespace corvix::host
