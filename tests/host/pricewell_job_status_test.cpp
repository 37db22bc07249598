// corvix pricewell job-status, run as a child process.
#include <gtest/gtest.h>

#include "corvix/support/json.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"

namespace {

using corvix::testing::run_corvix;
using corvix::testing::TempDir;
using corvix::testing::write_file;
using Json = ::corvix::support::Json;

// A stored result with one upload warning. The plain output prints the export path, the url and
// each warning as stage and message.
const char* kResult = R"({"job_id": "J1", "scenario": "product", "site": "US", "row_count": 2,
  "root_dir": "/x/J1", "params_path": "/x/J1/params.json", "raw_path": "/x/J1/raw.json",
  "result_path": "/x/J1/result.json",
  "export": {"path": "/x/J1/J1.xlsx", "filename": "J1.xlsx", "format": "xlsx",
             "mime_type": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
             "url": "https://files.example/J1.xlsx"},
  "data": [], "quota": {},
  "warnings": [{"stage": "file_upload", "message": "导出文件上传失败，已保留服务端本地文件", "error": {"code": "X"}}]})";

// Points the output directory at jobs, so job-status looks up jobs/<id>/result.json.
corvix::support::ProcessResult job_status(const TempDir& jobs, std::vector<std::string> args) {
  args.insert(args.begin(), {"pricewell", "job-status"});
  return run_corvix(std::move(args), {.extra_env = {{"CORVIX_PRICEWELL_OUTPUT_DIR", jobs.path().string()}}});
}

TEST(PricewellJobStatusCommand, PrintsTheStoredResult) {
  TempDir jobs;
  write_file(jobs / "J1/result.json", kResult);
  const auto json = job_status(jobs, {"J1", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // With --json the output is the stored file as JSON, compared as values, not as text.
  EXPECT_EQ(Json::parse(json.out), Json::parse(kResult));
  const auto plain = job_status(jobs, {"J1"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "任务 J1：场景 product，站点 US，2 行\n"
            "导出文件：/x/J1/J1.xlsx\n"
            "下载链接：https://files.example/J1.xlsx\n"
            "警告 1 条：\n"
            "  file_upload：导出文件上传失败，已保留服务端本地文件\n");
}

TEST(PricewellJobStatusCommand, MissingOrHostileJobsAreCodedErrors) {
  TempDir jobs;
  write_file(jobs / "secret/result.json", "{}");
  // A missing id, ids containing .. and an id with a slash all get the same not-found error. None
  // of them reaches secret/result.json, which lies outside the configured directory inner.
  for (const std::string id : {"nope", "../secret", "..", "a/b"}) {
    const auto json = run_corvix({"pricewell", "job-status", id, "--json"},
                                 {.extra_env = {{"CORVIX_PRICEWELL_OUTPUT_DIR", (jobs / "inner").string()}}});
    EXPECT_EQ(json.exit_code, 1) << id;
    EXPECT_EQ(Json::parse(json.out),
              Json::parse(R"({"error": {"code": "PRICEWELL_CONFIG_ERROR", "message": "任务不存在：)" + id + "\"}}"));
  }
  const auto plain = job_status(jobs, {"nope"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "PRICEWELL_CONFIG_ERROR: 任务不存在：nope\n");
  // Looking up jobs does not create the configured output directory.
  EXPECT_FALSE(std::filesystem::exists(jobs / "inner"));
}

TEST(PricewellJobStatusCommand, UnreadableResultAndBadSettings) {
  TempDir jobs;
  // Truncated JSON gets its own code, apart from a missing job.
  write_file(jobs / "J2/result.json", "{\"job_id\": ");
  const auto broken = job_status(jobs, {"J2", "--json"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(Json::parse(broken.out)["error"]["code"], "PRICEWELL_JOB_UNREADABLE");
  // J2 exists, yet a plain-http base URL gives a config error instead of the unreadable-result
  // error, so settings are checked before the job file is read.
  const auto settings = run_corvix({"pricewell", "job-status", "J2", "--json"},
                                   {.extra_env = {{"CORVIX_PRICEWELL_OUTPUT_DIR", jobs.path().string()},
                                                  {"CORVIX_PRICEWELL_BASE_URL", "http://api.example.com"}}});
  EXPECT_EQ(settings.exit_code, 1);
  EXPECT_EQ(Json::parse(settings.out)["error"]["code"], "PRICEWELL_CONFIG_ERROR");
  // A missing job id is a usage error, exit code 2.
  const auto usage = run_corvix({"pricewell", "job-status"});
  EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
