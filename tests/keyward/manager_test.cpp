/*
 * Tests how the manager is built and where it puts and finds job files. Options that are given are
 * kept as they are, and no environment is read; with no options, the settings and an API-key
 * provider come from environment variables. _build_root_dir takes the base directory from the
 * request's output_dir or from the settings. It expands "~" only in the request, resolves symlinks
 * and dot segments, and refuses unsafe job ids before it creates anything. job_status reads
 * result.json only under the settings directory and reports every other case as a missing job.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "corvix/pricewell/api/scenarios.h"
#include "corvix/pricewell/services.h"
#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/json_reader.h"
#include "testing/fixtures.h"

namespace corvix::pricewell::services::keyward {
namespace {

namespace fs = std::filesystem;
using corvix::testing::names_in;
using corvix::testing::ScopedEnv;
using corvix::testing::TempDir;
using corvix::testing::write_file;
using domain::PricewellConfigError;

// Lifts the protected _build_root_dir to public so the tests can call it directly; the
// constructors are inherited unchanged.
class OpenKeyward : public PricewellKeyward {
 public:
  using PricewellKeyward::_build_root_dir;
  using PricewellKeyward::PricewellKeyward;
};

// Runs the test from `dir` and goes back afterwards.
class ScopedCwd {
 public:
  // Saves the current directory before switching, so the destructor restores it even when an
  // assertion ends the test early; relative paths in the cases then resolve against dir.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A provider whose get_default always throws, for tests that only check that the pointer is kept.
class NoAccounts : public accounts::ApiKeyProvider {
 public:
  accounts::PricewellApiKey get_default(const std::set<std::int64_t>*) override {
    throw PricewellConfigError("none");
  }
};

PricewellSettings settings_with(fs::path output_dir) {
  PricewellSettings settings;
  settings.output_dir = std::move(output_dir);
  return settings;
}

// Returns the message of a PricewellConfigError thrown by action, or the marker text if action
// returns normally; any other exception type reaches the test unchanged.
std::string config_error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const PricewellConfigError& e) {
    return e.message();
  }
  return "(no error)";
}

// The three-argument string constructor keeps the embedded NUL, which the literal alone would cut
// off at 'a'.
const std::vector<std::string> kHostileIds = {"", ".", "..", "a/b", "../escape", "/abs", "a\\b", std::string("a\0b", 3)};

TEST(KeywardManager, KeepsWhatItIsGiven) {
  // Given settings, the environment is not read.
  ScopedEnv bad("CORVIX_PRICEWELL_RESERVE_TOKENS", "many");
  auto provider = std::make_shared<NoAccounts>();
  int submitted = 0;
  const PricewellKeyward manager({.settings = settings_with("/jobs"), .api_key_provider = provider, .jwt = "jwt-1",
                                  .session_id = "s-1",
                                  .collection_submitter = [&](const auto&, const auto&) { ++submitted; }});
  EXPECT_EQ(manager.settings().output_dir, "/jobs");
  EXPECT_EQ(manager.api_key_provider(), provider);
  EXPECT_EQ(manager.jwt(), "jwt-1");
  EXPECT_EQ(manager.session_id(), "s-1");
  // One call through the stored submitter must reach the lambda above, which shows it was kept as
  // given.
  manager.collection_submitter()({}, {});
  EXPECT_EQ(submitted, 1);
}

TEST(KeywardManager, WithoutArgumentsReadsTheEnvironmentAndBuildsItsProvider) {
  ScopedEnv output("CORVIX_PRICEWELL_OUTPUT_DIR", "/srv/pricewell");
  // Parsed into settings().reserve_tokens below as the number 12.
  ScopedEnv reserve("CORVIX_PRICEWELL_RESERVE_TOKENS", "12");
  ScopedEnv keys("CORVIX_PRICEWELL_API_KEYS", "key-a,key-b");
  // Unsets the accounts file so the keys come only from the comma-separated list; the provider's
  // default is the first key listed.
  ScopedEnv file("CORVIX_PRICEWELL_ACCOUNTS_FILE", std::nullopt);
  const PricewellKeyward manager;
  EXPECT_EQ(manager.settings().output_dir, "/srv/pricewell");
  EXPECT_EQ(manager.settings().reserve_tokens, 12);
  EXPECT_FALSE(manager.jwt());
  auto* provider = dynamic_cast<accounts::PricewellApiKeyProvider*>(manager.api_key_provider().get());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->get_default().api_key, "key-a");

  // The same construction without arguments must now fail, because it parses this non-numeric
  // value.
  ScopedEnv bad("CORVIX_PRICEWELL_RESERVE_TOKENS", "many");
  EXPECT_THROW(PricewellKeyward(), PricewellConfigError);
}

TEST(KeywardManager, ScenariosAreThePackageList) {
  // As the routes build it: through the package's services.
  const services::PricewellKeyward manager({.settings = settings_with("/jobs")});
  EXPECT_EQ(manager.scenarios(), api::scenarios::list_scenarios());
}

TEST(KeywardRootDir, BaseDirectoryRules) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real/sub");
  fs::create_symlink(root / "real", root / "link");
  fs::create_directories(root / "home");
  ScopedEnv home("HOME", (root / "home").string());
  // HOME points at root/home for the "~" cases, and relative settings and request paths resolve
  // against root.
  ScopedCwd cwd(root);

  struct Case {
    const char* settings_dir;
    std::optional<std::string> request_dir;
    fs::path expected;
  };
  // An empty request dir falls back to the settings dir, a "~" in the settings stays literal, a
  // symlink resolves to its target, and dot segments collapse: real/../real/sub/../new becomes
  // real/new.
  const Case cases[] = {
      {"jobs", std::nullopt, root / "jobs/J1"},
      {"jobs", "", root / "jobs/J1"},
      {"~/x", std::nullopt, root / "~/x/J1"},  // the settings' "~" is a name
      {"jobs", "~/out", root / "home/out/J1"},
      {"jobs", "~", root / "home/J1"},
      {"jobs", "link/sub/./", root / "real/sub/J1"},
      {"jobs", "real/../real/sub/../new", root / "real/new/J1"},
      {"/abs/base", std::nullopt, "/abs/base/J1"},
      {"link", std::nullopt, root / "real/J1"},
  };
  for (const auto& c : cases) {
    const OpenKeyward manager({.settings = settings_with(c.settings_dir)});
    const PricewellScenarioRequest request{.scenario = "deals", .output_dir = c.request_dir};
    EXPECT_EQ(manager._build_root_dir(request, "J1"), c.expected) << c.settings_dir << " " << c.request_dir.value_or("-");
  }
  // Building paths created nothing: root still holds only the three entries made above.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"home", "link", "real"}));
}

TEST(KeywardRootDir, HostileJobIdsAreRefusedAndCreateNothing) {
  TempDir dir;
  const OpenKeyward manager({.settings = settings_with(dir / "jobs")});
  // Each id must fail in _build_root_dir with the job-id message, and also in the standalone
  // file-name check.
  for (const auto& id : kHostileIds) {
    EXPECT_NE(config_error_of([&] { manager._build_root_dir({.scenario = "deals"}, id); }).find("任务编号"),
              std::string::npos)
        << id;
    EXPECT_THROW(_require_job_id_file_name(id), PricewellConfigError) << id;
  }
  // The refusal comes before any directory is made, so the temporary directory stays empty.
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_NO_THROW(_require_job_id_file_name("Pricewell-Deals-US-20260101-000000-abcdef"));
  // Three dots form a plain name rather than a dot segment, and non-ASCII text with a space is
  // accepted.
  EXPECT_NO_THROW(_require_job_id_file_name("..."));
  EXPECT_NO_THROW(_require_job_id_file_name("任务 1"));
}

TEST(KeywardJobStatus, ReadsTheResultOfTheSettingsDirectoryRelativeToTheCwd) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // Written while the current directory is dir, so the relative settings value "jobs" leads to it.
  write_file(dir / "jobs/J1/result.json", R"({"job_id": "J1", "warnings": []})");
  const OpenKeyward manager({.settings = settings_with("jobs")});
  EXPECT_EQ(manager.job_status("J1"), Json::parse(R"({"job_id": "J1", "warnings": []})"));
  // The root is canonical even for a relative settings directory, so it matches the canonical file
  // path.
  EXPECT_EQ(manager._build_root_dir({.scenario = "deals"}, "J1") / "result.json",
            fs::canonical(dir / "jobs/J1/result.json"));
  // The rewrite shows up on the next call, so job_status reads the file again each time.
  write_file(dir / "jobs/J1/result.json", R"({"job_id": "J1", "warnings": [{"stage": "collection_storage"}]})");
  EXPECT_EQ(manager.job_status("J1")->at("warnings").size(), 1u);
}

TEST(KeywardJobStatus, MissingAndHostileJobsAreNotFound) {
  TempDir dir;
  // A result outside the jobs directory that could only be reached through ../secret.
  write_file(dir / "secret/result.json", R"({"secret": true})");
  // A job directory with params.json but no result.json counts as missing.
  write_file(dir / "jobs/only-params/params.json", "{}");
  const PricewellKeyward manager({.settings = settings_with(dir / "jobs")});
  std::vector<std::string> ids = kHostileIds;
  ids.insert(ids.end(), {"nope", "only-params", "../secret"});
  for (const auto& id : ids)
    EXPECT_EQ(config_error_of([&] { manager.job_status(id); }), "任务不存在：" + id) << id;
  // Lookups create no directories: jobs still holds only the job written above.
  EXPECT_EQ(names_in(dir / "jobs"), std::vector<std::string>{"only-params"});
}

TEST(KeywardJobStatus, JobOfARequestDirectoryUnderHomeIsNotSeen) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").string());
  write_file(dir / "home/out/J2/result.json", "{}");
  const OpenKeyward manager({.settings = settings_with(dir / "jobs")});
  EXPECT_EQ(manager._build_root_dir({.scenario = "deals", .output_dir = "~/out"}, "J2"),
            fs::canonical(dir / "home/out/J2"));
  // The job lives under HOME through a request output_dir, outside the settings directory, so
  // job_status does not find it.
  EXPECT_THROW(manager.job_status("J2"), PricewellConfigError);
}

TEST(KeywardJobStatus, StoredValuesOtherThanARecord) {
  TempDir dir;
  const PricewellKeyward manager({.settings = settings_with(dir.path())});
  write_file(dir / "null/result.json", "null");
  // A stored JSON null comes back as an empty optional rather than an error.
  EXPECT_EQ(manager.job_status("null"), std::nullopt);
  write_file(dir / "list/result.json", "[1]");
  // A value that is not an object raises invalid_argument.
  EXPECT_THROW(manager.job_status("list"), std::invalid_argument);
  write_file(dir / "broken/result.json", R"({"job_id": )");
  // Truncated text, a leading UTF-8 byte-order mark and a non-UTF-8 byte each raise the JSON
  // reader's error.
  EXPECT_THROW(manager.job_status("broken"), support::JsonReadError);
  write_file(dir / "bom/result.json", "\xEF\xBB\xBF{}");
  EXPECT_THROW(manager.job_status("bom"), support::JsonReadError);
  write_file(dir / "latin1/result.json", "{\"t\": \"\xE9\"}");
  EXPECT_THROW(manager.job_status("latin1"), support::JsonReadError);
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward
