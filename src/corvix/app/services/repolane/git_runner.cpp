/*
 * Runs the git executable as a child process in a fixed, non-interactive environment and turns its
 * raw bytes into a GitCommandResult. A missing executable becomes GitUnavailableError GIT-001 and
 * a time-out becomes AppGitError GIT-010, each with the original error nested. A non-zero exit
 * raises GIT-010 only when the caller sets check. Output first passes the caller's scrub callback,
 * then lossy UTF-8 decoding, newline normalisation, trimming and _redact.
 */
#include <cerrno>
#include <chrono>
#include <exception>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/support/process.h"
#include "corvix/support/text.h"

namespace corvix::app::services::repolane {

using domain::AppGitError;
using domain::GitUnavailableError;

namespace {

// Decoding comes first so the later steps work on text; _redact sees the trimmed final form.
std::string as_text(std::string_view bytes) {
  return _redact(support::trim(support::normalize_newlines(support::decode_utf8_lossy(bytes))));
}

}  // namespace

GitRunner::GitRunner(GitRunnerOptions options)
    : timeout(options.timeout),
      executable(options.executable && !options.executable->empty() ? *options.executable : "git") {}

void GitRunner::set_executable(std::string value) { executable = std::move(value); }

GitCommandResult GitRunner::run(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                const GitRunOptions& options) const {
  support::Environment env = support::current_environment();
  // The C locale keeps git's messages untranslated for the marker matching and version parsing
  // elsewhere. Disabled prompts make a missing credential fail instead of blocking.
  env["LC_ALL"] = "C";
  env["LANG"] = "C";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GCM_INTERACTIVE"] = "Never";
  // Hooks and helpers run with git's environment; the token is ours alone.
  env.erase(GIT_TOKEN_VARIABLE);
  // Removals run before overrides, so a name given in both ends up set to the override value.
  for (const auto& name : options.env_remove) env.erase(name);
  if (options.env_overrides) {
    for (const auto& [k, v] : *options.env_overrides) env[k] = v;
  }

  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), args.begin(), args.end());

  support::ProcessResult raw;
  try {
    raw = support::run_process({
        .argv = std::move(argv),
        .cwd = cwd.string(),
        .env = std::move(env),
        .input = options.input_text,
        .timeout = std::chrono::duration<double>(timeout),
        .text = false,
        // Without a controlling terminal an ssh host-key or passphrase prompt
        // fails at once instead of waiting, unanswerable, for the time-out.
        .new_session = true,
        .die_with_parent = true,
    });
  } catch (const support::SpawnError& e) {
    // Only a missing executable (ENOENT) is reported as Git being unavailable; any other spawn
    // failure propagates unchanged.
    if (e.code().value() != ENOENT) throw;
    std::throw_with_nested(GitUnavailableError("GIT-001", "未找到 Git。", {.fix_hint = "安装 Git 2.30+ 后重新打开终端。"}));
  } catch (const support::ProcessTimeout&) {
    // The message names only the first argument, for example "git ls-remote", never the rest of
    // the command line.
    const std::string subcommand = args.empty() ? std::string() : args.front();
    std::throw_with_nested(AppGitError("GIT-010", "Git 命令执行超时：git " + subcommand));
  }

  // Scrubbing runs on the raw bytes before decoding, so a secret is removed in the exact form the
  // child wrote it.
  if (options.scrub_output) {
    options.scrub_output(raw.out);
    options.scrub_output(raw.err);
  }
  GitCommandResult result{
      .returncode = raw.exit_code,
      .stdout = options.raw_stdout ? std::move(raw.out) : as_text(raw.out),
      .stderr = as_text(raw.err),
  };
  if (options.check && result.returncode != 0) {
    // The detail prefers stderr, then decoded stdout, then the exit code, for example "exit=128"
    // when both streams are empty. Raw stdout never goes into a message.
    const std::string detail = !result.stderr.empty()                         ? result.stderr
                               : !result.stdout.empty() && !options.raw_stdout ? result.stdout
                                                                              : "exit=" + std::to_string(result.returncode);
    throw AppGitError("GIT-010", "Git 命令失败：" + detail);
  }
  return result;
}

}  // namespace corvix::app::services::repolane
