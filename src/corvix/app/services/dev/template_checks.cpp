// The template project: its root and required files, the environment
// initialiser, and the checks of `.env`.
#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/support/executable_lookup.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/text.h"

namespace corvix::app::services::dev {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTokenKey = "INTERNAL_API_TOKEN";
constexpr const char* kTokenPlaceholder = "fill-your-own-unique-value-here-64-ab";

// Joins with ", " for error messages: {"A", "B"} gives "A, B" and an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The lines of an environment file, decoded strictly as UTF-8.
std::vector<std::string> read_env_lines(const fs::path& path) {
  const std::string message = "无法读取环境配置：" + internal::path_text(path);
  std::string bytes;
  try {
    bytes = support::read_file_bytes(path);
    // Bytes that are not UTF-8 become a system_error, so they take the same APP-DEV-ENV path, with
    // the same message, as an unreadable file.
    if (!support::is_valid_utf8(bytes)) throw std::system_error(EILSEQ, std::generic_category(), "not UTF-8");
  } catch (const std::system_error&) {
    internal::raise_from("APP-DEV-ENV", message);
  }
  return support::split_lines(bytes);
}

// The key of a key line (ENV_KEY_RE), or nothing.
std::optional<std::string> key_of(std::string_view line) {
  // Accepts optional Unicode white space, then a key of ASCII letters, digits and underscores that
  // does not start with a digit, then optional white space, then '='. What follows the '=' is
  // ignored.
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < line.size()) {
      std::size_t next = pos;
      // next_code_point advances only the copy, so pos moves past a code point only when that code
      // point is white space.
      if (!support::is_unicode_space(support::next_code_point(line, next))) break;
      pos = next;
    }
  };
  auto is_key_start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  skip_space();
  if (pos >= line.size() || !is_key_start(line[pos])) return std::nullopt;
  const std::size_t start = pos;
  while (pos < line.size() && (is_key_start(line[pos]) || (line[pos] >= '0' && line[pos] <= '9'))) ++pos;
  const std::string key(line.substr(start, pos - start));
  skip_space();
  // Anything but '=' after the key rejects the line. "export KEY=1" stops at 'K', and "# KEY=1"
  // and "9KEY=1" fail at their first character, while " KEY = x" gives "KEY".
  if (pos >= line.size() || line[pos] != '=') return std::nullopt;
  return key;
}

}  // namespace

fs::path DevService::_prepare_root(const fs::path& path) {
  const fs::path root = internal::resolve_user_path(path);
  if (!internal::is_existing_directory(root))
    internal::raise("APP-DEV-PROJECT", "项目目录不存在：" + internal::path_text(root));
  // The state file records the root as JSON text; a path that is not UTF-8
  // could never be matched again.
  if (!support::is_valid_utf8(root.string()))
    internal::raise("APP-DEV-PROJECT", "项目目录路径不是有效的 UTF-8 文本：" + internal::path_text(root));

  std::vector<std::string> missing;
  // All absent or non-regular required files are collected, so a single error names them together.
  for (const std::string_view name : REQUIRED_TEMPLATE_FILES)
    if (!internal::is_existing_regular_file(root / name)) missing.emplace_back(name);
  if (!missing.empty())
    internal::raise("APP-DEV-PROJECT", "项目不是受支持的 Vantry 看板模板，缺少：" + joined(missing),
                    {.fix_hint = "请先按 marlo-app-build-spec 补齐模板项目结构。"});
  return root;
}

void DevService::_initialize_env(const fs::path& root) {
  // The service's python option comes first, then a non-empty PYTHON_ENV_VAR from the environment,
  // then DEFAULT_PYTHON.
  std::string program = python.value_or("");
  if (program.empty()) {
    const Environment environment = system->environment();
    const auto configured = environment.find(std::string(PYTHON_ENV_VAR));
    program = configured != environment.end() && !configured->second.empty() ? configured->second
                                                                              : std::string(DEFAULT_PYTHON);
  }
  // A bare name runs as found on the search path; one that is not found
  // fails to start, which the command runner reports.
  if (program.find('/') == std::string::npos && !(system->windows() && program.find('\\') != std::string::npos)) {
    if (auto found = lookup(program)) program = *found;
  }
  // Runs scripts/init_env.py with the project root as working directory, and reports a failure
  // under stage env_initialize.
  _run_command({program, (root / "scripts" / "init_env.py").string()}, root, "本地环境配置生成失败。",
               {.stage = "env_initialize"});
}

void DevService::_validate_env(const fs::path& root) {
  // .env.example is read first, so an unreadable file or duplicated keys there fail before .env is
  // looked at.
  const std::set<std::string> example_keys = _read_env_keys(root / ".env.example");
  const fs::path env_path = root / ".env";
  // Checked separately so a missing .env gets this message rather than the generic read failure.
  if (!internal::is_existing_regular_file(env_path)) internal::raise("APP-DEV-ENV", "本地环境配置生成后仍不存在 .env。");
  const std::set<std::string> env_keys = _read_env_keys(env_path);

  std::vector<std::string> missing;
  // Both sets are sorted, as set_difference needs. Keys found only in .env are allowed: example
  // {A, B, C} against .env {A, C} reports "B".
  std::set_difference(example_keys.begin(), example_keys.end(), env_keys.begin(), env_keys.end(),
                      std::back_inserter(missing));
  if (!missing.empty())
    internal::raise("APP-DEV-ENV", ".env 缺少配置项：" + joined(missing),
                    {.fix_hint = "请补齐 .env 后重新执行本地启动。"});

  const auto token = _read_env_value(env_path, kTokenKey);
  // An absent value, a value empty after trimming, or the template placeholder all count as unset.
  if (!token || token->empty() || *token == kTokenPlaceholder)
    internal::raise("APP-DEV-ENV", ".env 的 INTERNAL_API_TOKEN 未配置有效值。",
                    {.fix_hint = "删除 .env 后重新执行本地启动，或手动设置随机令牌。"});
}

std::set<std::string> DevService::_read_env_keys(const fs::path& path) {
  std::set<std::string> keys;
  std::set<std::string> duplicates;
  for (const std::string& line : read_env_lines(path)) {
    if (auto key = key_of(line)) {
      // A failed insert marks a repeat, and the duplicates set names each key once however often
      // it recurs.
      if (!keys.insert(*key).second) duplicates.insert(*key);
    }
  }
  if (!duplicates.empty())
    internal::raise("APP-DEV-ENV",
                    "环境配置存在重复键：" + joined(std::vector<std::string>(duplicates.begin(), duplicates.end())));
  return keys;
}

// Unlike key_of, the key must start the line and be followed directly by '=': "INTERNAL_API_TOKEN=
// abc " gives "abc", but "INTERNAL_API_TOKEN = abc" gives nothing, so _validate_env raises. The
// first matching line wins.
std::optional<std::string> DevService::_read_env_value(const fs::path& path, const std::string& key) {
  const std::string prefix = key + "=";
  for (const std::string& line : read_env_lines(path)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return support::trim(std::string_view(line).substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace corvix::app::services::dev
