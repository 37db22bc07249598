// Where a job's files land: the job directory is made without following a
// link, an id no job directory can take is refused before the API is asked,
// and a remote caller's id reaches neither the server's own folders nor
// another caller's job.
#include <gtest/gtest.h>

#include "keyward/job_fixture.h"

namespace corvix::pricewell::services::keyward::testing {
namespace {

using corvix::testing::names_in;
using corvix::testing::read_file;
using corvix::testing::write_file;

class JobDirectoryTest : public JobTest {
 protected:
  JobDirectoryTest() {
    fake.add_account({.api_key = "key-good", .tokens = 1000});
    fs::create_directories(jobs());
  }
  fs::path jobs() const { return dir / "jobs"; }
};

TEST_F(JobDirectoryTest, AnIdNoJobDirectoryCanTakeIsAConfigErrorBeforeAnyRequest) {
  fs::create_directories(dir / "etc");
  fs::create_symlink(dir / "etc", jobs() / "linked");
  write_file(jobs() / "plain", "a file of the operator's");
  const struct {
    const char* what;
    std::string id;
    std::string message;
  } cases[] = {
      {"a link to another directory", "linked", "符号链接"},
      {"a regular file", "plain", "同名文件"},
      // Its export, "<id>.xlsx", would be 257 bytes: more than a file name holds.
      {"an id of 252 bytes", std::string(252, 'j'), "过长"},
      {"an id of 300 bytes", std::string(300, 'j'), "过长"},
  };
  const auto m = manager();
  for (const auto& c : cases) {
    const auto error = run_error<PricewellConfigError>(m, {.scenario = "top-seller", .job_id = c.id});
    EXPECT_EQ(error.code(), "PRICEWELL_CONFIG_ERROR") << c.what;
    EXPECT_NE(error.message().find(c.message), std::string::npos) << c.what << ": " << error.message();
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(names_in(dir / "etc").empty());
  EXPECT_EQ(read_file(jobs() / "plain"), "a file of the operator's");
  EXPECT_EQ(names_in(jobs()), (std::vector<std::string>{"linked", "plain"}));
}

TEST_F(JobDirectoryTest, TheLongestIdFitsEveryFileOfItsJob) {
  const std::string id(MAX_JOB_ID_BYTES, 'j');
  const auto result = run(manager(), {.scenario = "top-seller", .job_id = id});
  EXPECT_EQ(names_in(jobs() / id), (std::vector<std::string>{id + ".xlsx", "params.json", "raw.json", "result.json"}));
  EXPECT_EQ(result.export_result.filename, id + ".xlsx");
}

// The operator's own runs may name a job again: its directory is reused.
TEST_F(JobDirectoryTest, TheOperatorReusesAJobDirectoryARemoteCallerMayNot) {
  const auto operator_manager = manager();
  run(operator_manager, {.scenario = "top-seller", .job_id = "weekly-report"});
  run(operator_manager, {.scenario = "top-seller", .job_id = "weekly-report"});
  run(operator_manager, {.scenario = "top-seller", .job_id = ".hidden"});
  const std::size_t requests = fake.requests().size();
  const std::string stored = read_file(jobs() / "weekly-report/result.json");

  const auto remote = manager({.remote_caller = true});
  for (const std::string id : {"weekly-report", ".quota", ".hidden", "."}) {
    const auto error = run_error<PricewellConfigError>(remote, {.scenario = "top-seller", .job_id = id});
    EXPECT_EQ(error.code(), "PRICEWELL_CONFIG_ERROR") << id;
  }
  EXPECT_EQ(fake.requests().size(), requests);
  EXPECT_EQ(read_file(jobs() / "weekly-report/result.json"), stored);
  EXPECT_FALSE(fs::exists(jobs() / ".quota"));

  // A new id, or none, runs as ever.
  EXPECT_EQ(run(remote, {.scenario = "top-seller", .job_id = "monthly-report"}).job_id, "monthly-report");
  EXPECT_TRUE(run(remote, {.scenario = "top-seller"}).job_id.starts_with("Pricewell-TopSeller-US-"));
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward::testing
