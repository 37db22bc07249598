// A template project for the local preview, copied from the dev fixture into
// a temporary directory, with a search path that holds the fixture's
// stand-in tools (node, uv, corepack, pnpm) and python3 and nothing else.
// The stand-in servers are tiny loopback servers; every process of the
// fixture records its id, so a test can check that none is left, and
// whatever is still alive when the object goes away is killed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corvix/support/process.h"
#include "testing/fixtures.h"

namespace corvix::testing {

class DevTemplate {
 public:
  // `fixture` holds project/, tools/ and servers/; `tools` are the stand-ins
  // put on the search path; the copy is a directory named `name`.
  explicit DevTemplate(const std::filesystem::path& fixture,
                       const std::vector<std::string>& tools = {"node", "uv", "corepack"},
                       const std::string& name = "project");
  ~DevTemplate();
  DevTemplate(const DevTemplate&) = delete;
  DevTemplate& operator=(const DevTemplate&) = delete;

  const std::filesystem::path& project() const { return project_; }
  const std::filesystem::path& bin() const { return bin_; }
  // PATH (the stand-ins alone) and DEV_FIXTURE_PIDS, to lay over an
  // environment.
  support::Environment environment() const;
  // The ids of the processes the stand-ins recorded ("backend-<pid>", ...),
  // by the name's prefix; all of them when the prefix is empty.
  std::vector<int> recorded_pids(const std::string& prefix = "") const;
  // Whether any recorded process is still alive (zombies do not count).
  bool anything_alive() const;

 private:
  TempDir dir_;
  std::filesystem::path project_;
  std::filesystem::path bin_;
  std::filesystem::path pids_;
};

}  // namespace corvix::testing
