// The smallest world for the repository service: a sandboxed git, a bare
// "platform" repository and a project directory beside it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/support/text.h"
#include "testing/fixtures.h"
#include "testing/git_sandbox.h"

namespace corvix::app::services::repolane {

// Opens the protected steps to the tests.
class OpenGitService : public GitService {
 public:
  using GitService::GitService;
  using GitService::_assert_binding_ignored;
  using GitService::_assert_origin;
  using GitService::_checkout_missing_remote_files;
  using GitService::_ensure_git;
  using GitService::_fetch_remote_branch;
  using GitService::_get_remote;
  using GitService::_raise_git_transport_error;
  using GitService::_set_remote;
};

// The code of the AppError that `action` throws ("" when it throws none), so
// a table of cases reads as one line each.
inline std::string error_code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const domain::AppError& e) {
    return e.code();
  }
  return "";
}

// Runs `action`, expecting an AppError with `code`; returns it for more checks.
template <typename F>
domain::AppError expect_app_error(const std::string& code, F&& action) {
  try {
    action();
  } catch (const domain::AppError& e) {
    EXPECT_EQ(e.code(), code) << e.message();
    return e;
  }
  ADD_FAILURE() << "no AppError, expected " << code;
  return domain::AppError("", "");
}

class RepoWorld : public ::testing::Test {
 protected:
  std::string remote_url() const { return bare_.string(); }
  std::string git(const std::vector<std::string>& args) const { return corvix::testing::git(project_, args); }
  int git_status(const std::vector<std::string>& args) const {
    return corvix::testing::git_result(project_, args).exit_code;
  }

  corvix::testing::GitSandbox sandbox_;
  corvix::testing::TempDir dir_;
  std::filesystem::path bare_ = [this] {
    corvix::testing::make_bare(dir_ / "platform" / "app.git");
    return dir_ / "platform" / "app.git";
  }();
  std::filesystem::path project_ = dir_ / "project";
  OpenGitService service_;
};

}  // namespace corvix::app::services::repolane
