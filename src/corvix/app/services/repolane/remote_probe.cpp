#include <array>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/app/services/repolane/internal.h"
#include "corvix/support/base64.h"
#include "corvix/support/process.h"
#include "corvix/support/text.h"

namespace corvix::app::services::repolane {
namespace {

namespace fs = std::filesystem;

// Where git would write what it sends and receives, headers included; none of
// them may see the probe's Authorization header.
bool is_trace_variable(const std::string& name) {
  return name.rfind("GIT_TRACE", 0) == 0 || name == "GIT_CURL_VERBOSE";
}

// The trace2 channels can also be switched on by configuration (trace2.
// normalTarget, perfTarget, eventTarget, with configParams and envVars to log
// the very entries that carry the header); "0" in the environment wins over
// every configuration file.
constexpr std::array<const char*, 3> kTrace2Channels = {"GIT_TRACE2", "GIT_TRACE2_PERF", "GIT_TRACE2_EVENT"};

bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// GIT_CONFIG_COUNT of the process environment, 0 when unset. Throws
// std::invalid_argument when it is not a decimal number.
std::size_t config_count_base() {
  const char* raw = std::getenv("GIT_CONFIG_COUNT");
  if (!raw) return 0;
  const std::string text = support::trim(raw);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("GIT_CONFIG_COUNT is not a decimal number: " + std::string(raw));
  }
  return std::stoul(text);
}

// Overwrites a secret in place before its memory is released.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + with.size())) {
    text.replace(pos, needle.size(), with);
  }
}

[[noreturn]] void raise_not_ready(const std::string& branch) {
  throw domain::AppGitError("GIT-REPO-NOT-READY", "Vantry 已登记应用，但仓库 " + branch + " 暂不可访问。",
                            {.fix_hint = "稍后重新执行 corvix app init；仓库和 " + branch + " 由 Vantry 创建。"});
}

}  // namespace

namespace internal {

void scrub_credential(std::string& bytes, std::string_view header, std::string_view encoded, std::string_view token) {
  replace_all(bytes, header, "Authorization: Basic ***");
  replace_all(bytes, encoded, "***");
  if (token.empty()) return;
  const bool word_start = is_word_byte(static_cast<unsigned char>(token.front()));
  const bool word_end = is_word_byte(static_cast<unsigned char>(token.back()));
  constexpr std::string_view kMask = "***";
  for (auto pos = bytes.find(token); pos != std::string::npos;) {
    const auto end = pos + token.size();
    const bool joined_before = word_start && pos > 0 && is_word_byte(static_cast<unsigned char>(bytes[pos - 1]));
    const bool joined_after = word_end && end < bytes.size() && is_word_byte(static_cast<unsigned char>(bytes[end]));
    if (joined_before || joined_after) {
      pos = bytes.find(token, pos + 1);
      continue;
    }
    bytes.replace(pos, token.size(), kMask);
    pos = bytes.find(token, pos + kMask.size());
  }
}

std::optional<std::string> commit_of_branch(const std::string& output, const std::string& branch) {
  // ls-remote matches its pattern against the tail of every ref, so
  // "refs/heads/a/refs/heads/main" answers for "main" too: only the line
  // whose ref is exactly the branch counts.
  const std::string wanted = branch_ref(branch);
  bool malformed = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto end_of_id = line.find_first_of(" \t");
    const std::string id = line.substr(0, end_of_id);
    const auto ref_start = end_of_id == std::string::npos ? line.size() : line.find_first_not_of(" \t", end_of_id);
    const std::string ref = ref_start == std::string::npos ? "" : line.substr(ref_start);
    if (ref == wanted) {
      if (!_is_sha(id)) raise_not_ready(branch);
      return id;
    }
    if (!_is_sha(id)) malformed = true;
  }
  if (malformed) raise_not_ready(branch);
  return std::nullopt;
}

}  // namespace internal

std::optional<std::string> GitService::probe_remote_branch(const fs::path& root, const ProbeOptions& options) {
  internal::validate_repo_url(options.repo_url);
  internal::validate_branch(options.branch);
  const GitCommandResult result =
      runner->run(root, {"ls-remote", "--", options.repo_url, internal::branch_ref(options.branch)}, {.check = false});
  if (result.returncode != 0) {
    _raise_git_transport_error(result, {.repository_not_found_is_auth = options.repository_not_found_is_auth});
  }
  return internal::commit_of_branch(result.stdout, options.branch);
}

std::optional<std::string> GitService::probe_remote_branch_with_basic_auth(const fs::path& root,
                                                                           const BasicAuthProbeOptions& options) {
  if (options.username.empty() || options.token.empty()) {
    throw domain::AppGitError("GIT-002", "Vantry 返回的 Git 凭据不完整。");
  }
  internal::validate_repo_url(options.repo_url);
  internal::validate_branch(options.branch);
  const std::size_t n = config_count_base();

  std::string credential = options.username + ":" + options.token;
  std::string encoded = support::base64_encode(credential);
  wipe(credential);
  std::string header = "Authorization: Basic " + encoded;

  GitRunOptions run_options{.check = false};
  // Entries numbered below n are the caller's own and stay in effect; the
  // empty values switch off every credential helper and extra header set
  // before ours, and the header goes only to the app repository.
  run_options.env_overrides = std::map<std::string, std::string>{
      {"GIT_CONFIG_COUNT", std::to_string(n + 3)},
      {"GIT_CONFIG_KEY_" + std::to_string(n), "credential.helper"},
      {"GIT_CONFIG_VALUE_" + std::to_string(n), ""},
      {"GIT_CONFIG_KEY_" + std::to_string(n + 1), "http.extraHeader"},
      {"GIT_CONFIG_VALUE_" + std::to_string(n + 1), ""},
      {"GIT_CONFIG_KEY_" + std::to_string(n + 2), "http." + options.repo_url + ".extraHeader"},
      {"GIT_CONFIG_VALUE_" + std::to_string(n + 2), header},
  };
  for (const auto& [name, value] : support::current_environment()) {
    if (is_trace_variable(name)) run_options.env_remove.push_back(name);
  }
  for (const char* channel : kTrace2Channels) (*run_options.env_overrides)[channel] = "0";
  // git has no reason to print the secret, but a remote may echo what it
  // received: nothing of it may reach an error text. The scrub sees the bytes
  // as written, before decoding or stripping could change how they look.
  run_options.scrub_output = [&](std::string& bytes) {
    internal::scrub_credential(bytes, header, encoded, options.token);
  };

  auto forget = [&] {
    for (auto& entry : *run_options.env_overrides) wipe(entry.second);
    run_options.env_overrides->clear();
  };
  GitCommandResult result;
  try {
    result = runner->run(root, {"ls-remote", "--", options.repo_url, internal::branch_ref(options.branch)},
                         run_options);
  } catch (...) {
    forget();
    wipe(header);
    wipe(encoded);
    throw;
  }
  forget();
  wipe(header);
  wipe(encoded);

  if (result.returncode != 0) _raise_git_transport_error(result);
  return internal::commit_of_branch(result.stdout, options.branch);
}

}  // namespace corvix::app::services::repolane
