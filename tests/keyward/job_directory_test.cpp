// Where a job's files land: the job directory is made without following a
// link, an id no job directory can take is refused before the API is asked,
// and a remote caller's id reaches neither the server's own folders nor
// another caller's job.
#include <gtest/gtest.h>

#include "corvix/support/text.h"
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

// Every text of a job's files is UTF-8: a request holding other bytes is
// refused before anything is made or asked, and the refusal shows them
// escaped.
TEST_F(JobDirectoryTest, TextsThatAreNotUtf8AreRefusedBeforeAnyRequest) {
  const struct {
    const char* what;
    PricewellScenarioRequest request;
    std::string shown;
  } cases[] = {
      {"job id", {.scenario = "top-seller", .job_id = "J\xff\xfe"}, "J\\xff\\xfe"},
      {"parameter value", {.scenario = "top-seller", .params = Json{{"asin", "B0\xff"}}}, "B0\\xff"},
      {"parameter name", {.scenario = "top-seller", .params = Json{{"as\xc3in", "B01"}}}, "as\\xc3in"},
      {"nested value", {.scenario = "top-seller", .params = Json{{"asins", Json::array({"B01", "B\xe2\x82"})}}}, "B\\xe2\\x82"},
      {"site", {.scenario = "top-seller", .site = "U\xffS"}, "U\\xffS"},
      {"output directory", {.scenario = "top-seller", .output_dir = (dir / "out\xff").string()}, "out\\xff"},
  };
  const auto m = manager();
  for (const auto& c : cases) {
    const auto error = run_error<PricewellConfigError>(m, c.request);
    EXPECT_EQ(error.code(), "PRICEWELL_CONFIG_ERROR") << c.what;
    EXPECT_NE(error.message().find(c.shown), std::string::npos) << c.what << ": " << error.message();
    EXPECT_TRUE(support::is_valid_utf8(error.message())) << c.what;
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(names_in(jobs()).empty());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"jobs"});
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward::testing
