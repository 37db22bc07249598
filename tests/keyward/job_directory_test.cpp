// Where a job's files land: the job directory is made without following a
// link, an id no job directory can take is refused before the API is asked,
// a remote caller's id reaches neither the server's own folders nor another
// caller's job, and no other user may change the directory or what the job
// reads back from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvix/support/text.h"
#include "keyward/job_fixture.h"
#include "testing/other_user.h"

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

// Another user who may write the job directory could swap the files the job
// writes or reads back (its export before the upload) for links: such a
// directory is refused before the API is asked, and nothing is written in
// it.
TEST_F(JobDirectoryTest, AJobDirectoryOthersMayWriteIsRefusedBeforeAnyRequest) {
  const auto m = manager();
  for (const unsigned mode : {0777u, 01777u, 0775u, 0757u}) {
    const std::string id = "open-" + std::to_string(mode);
    fs::create_directories(jobs() / id);
    ASSERT_EQ(::chmod((jobs() / id).c_str(), mode), 0);
    const auto error = run_error<PricewellConfigError>(m, {.scenario = "top-seller", .job_id = id});
    EXPECT_EQ(error.code(), "PRICEWELL_CONFIG_ERROR") << id;
    EXPECT_NE(error.message().find("可被其他用户写入"), std::string::npos) << error.message();
    EXPECT_TRUE(names_in(jobs() / id).empty()) << id;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(JobDirectoryTest, AJobDirectoryOfAnotherUserIsRefusedBeforeAnyRequest) {
  const auto other = corvix::testing::other_user();
  if (!other) GTEST_SKIP() << "needs root to give a directory to another user";
  fs::create_directories(jobs() / "theirs");
  ASSERT_EQ(::chown((jobs() / "theirs").c_str(), other->uid, other->gid), 0);
  const auto error = run_error<PricewellConfigError>(manager(), {.scenario = "top-seller", .job_id = "theirs"});
  EXPECT_NE(error.message().find("不属于当前用户"), std::string::npos) << error.message();
  EXPECT_TRUE(names_in(jobs() / "theirs").empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(JobDirectoryTest, JobDirectoriesAreMadeWritableByTheUserOnlyWhateverTheUmask) {
  const corvix::testing::ScopedUmask umask(0);
  const auto result = run(manager(), {.scenario = "top-seller", .job_id = "J", .output_dir = (dir / "new/base").string()});
  EXPECT_EQ(corvix::testing::mode_of(result.root_dir), 0755u);
  EXPECT_EQ(corvix::testing::mode_of(dir / "new/base"), 0755u);
  EXPECT_EQ(corvix::testing::mode_of(dir / "new"), 0755u);
  // Reused as it is.
  run(manager(), {.scenario = "top-seller", .job_id = "J", .output_dir = (dir / "new/base").string()});
}

// The upload opens the export without following a link: one put in its
// place (here while the upload picks its credentials) sends nothing, and
// the job keeps a file_upload warning.
TEST_F(JobDirectoryTest, AnExportSwappedForALinkIsNotUploaded) {
  struct SwappingAuth : shared::sendbay::testing::FakeAuthClient {
    auth::RequestAuth build_request_auth(const std::string& alias) override {
      before();
      return FakeAuthClient::build_request_auth(alias);
    }
    std::function<void()> before;
  };
  write_file(dir / "key", "the operator's private key");
  ASSERT_EQ(::chmod((dir / "key").c_str(), 0600), 0);
  const fs::path export_path = jobs() / "J/J.xlsx";
  auto swapping = std::make_shared<SwappingAuth>();
  swapping->before = [&] {
    fs::remove(export_path);
    fs::create_symlink(dir / "key", export_path);
  };
  KeywardOptions o{.jwt = "",
                   .upload_client = shared::sendbay::FileUploadClientOptions{
                       .endpoint = uploads.url("/v1/file/upload"), .auth_client = swapping, .sleeper = upload_pauses}};
  const auto result = run(manager(std::move(o)), {.scenario = "top-seller", .job_id = "J", .upload_export = true});
  EXPECT_TRUE(uploads.requests().empty());
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0]["stage"], "file_upload");
  EXPECT_EQ(result.export_result.url, std::nullopt);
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
