/*
 * Copies the fixture's project into a temporary directory beside a bin directory of symlinked
 * fixture tools plus python3, and a pids directory where fixture processes leave files named
 * "<prefix>-<pid>". environment() points PATH and DEV_FIXTURE_PIDS there, recorded_pids() reads
 * the ids back, and the destructor kills those still alive.
 */
#include "testing/dev_template.h"

#include <signal.h>

#include "corvix/support/executable_lookup.h"

namespace corvix::testing {

namespace fs = std::filesystem;

// dir_ is declared first, so it is built before project_, bin_ and pids_ are derived from it.
DevTemplate::DevTemplate(const fs::path& fixture, const std::vector<std::string>& tools, const std::string& name)
    : project_(dir_ / name), bin_(dir_ / "bin"), pids_(dir_ / "pids") {
  fs::copy(fixture / "project", project_, fs::copy_options::recursive);
  fs::create_directories(bin_);
  fs::create_directories(pids_);
  for (const auto& tool : tools) fs::create_symlink(fixture / "tools" / tool, bin_ / tool);
  // python3 is linked in because PATH will hold only bin_; /usr/bin/python3 is preferred, else the
  // first one on the search path.
  std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) python = support::find_executable("python3", support::process_search_path()).value_or(python);
  fs::create_symlink(python, bin_ / "python3");
}

DevTemplate::~DevTemplate() {
  for (const int pid : recorded_pids())
    if (process_alive(pid)) ::kill(pid, SIGKILL);
}

support::Environment DevTemplate::environment() const {
  return {{"PATH", bin_.string()}, {"DEV_FIXTURE_PIDS", pids_.string()}};
}

std::vector<int> DevTemplate::recorded_pids(const std::string& prefix) const {
  std::vector<int> pids;
  for (const auto& name : names_in(pids_)) {
    const auto dash = name.rfind('-');
    // "backend-1234" gives 1234: the id follows the last dash, and names without the prefix,
    // without a dash or with non-digits there are skipped.
    if (dash == std::string::npos || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(dash + 1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(digits));
  }
  return pids;
}

bool DevTemplate::anything_alive() const {
  for (const int pid : recorded_pids())
    if (process_alive(pid)) return true;
  return false;
}

}  // namespace corvix::testing
