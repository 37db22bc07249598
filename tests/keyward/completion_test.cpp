// The end of a job run: formatting and export by scenario, the export
// upload and the hand-over to the collection submitter.
#include <gtest/gtest.h>

#include "corvix/mcp/context.h"
#include "corvix/pricewell/formatters.h"
#include "corvix/pricewell/time.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/log.h"
#include "keyward/job_fixture.h"
#include "testing/xlsx_reader.h"

namespace corvix::pricewell::services::keyward::testing {
namespace {

using corvix::testing::read_file;
using corvix::testing::ScriptedReply;

// Records what reaches the log for the lifetime of the object.
class CapturedLog {
 public:
  // set_log_sink returns the sink it replaces. That sink is kept in previous_ and put back by the
  // destructor, so captures nest and end with the object.
  CapturedLog()
      : previous_(support::set_log_sink([this](const support::LogRecord& r) {
          // The line and its level are appended under one lock, so index i in both vectors is the
          // same record. The lock is there because the upload can log from a pool thread.
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(support::format_log_record(r));
          levels_.push_back(r.level);
        })) {}
  ~CapturedLog() { support::set_log_sink(previous_); }
  // Both getters return copies taken under the lock, so a caller never reads a vector that is
  // being appended to.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<support::LogLevel> levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }

 private:
  support::LogSink previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<support::LogLevel> levels_;
};

class CompletionTest : public JobTest {
 protected:
  // Each test starts with one account holding 1000 tokens.
  CompletionTest() { fake.add_account({.api_key = "key-good", .tokens = 1000}); }

  PricewellScenarioRequest upload_request() const {
    return {.scenario = "top-seller", .job_id = "J1", .upload_export = true};
  }
};

TEST_F(CompletionTest, UploadRetriesA503AndStoresTheUrl) {
  // One 503, then the default success reply. The single retry follows a recorded 0.2-second pause
  // and leaves no warning.
  uploads.script({ScriptedReply{.status = 503, .body = R"({"message": "busy"})"}});
  const auto result = run(manager(), upload_request());
  EXPECT_EQ(result.export_result.url, "https://files.example.com/f/1");
  EXPECT_EQ(result.warnings, Json::array());
  EXPECT_EQ(upload_pauses->pauses, std::vector<double>{0.2});
  EXPECT_EQ(Json::parse(read_file(result.result_path))["export"]["url"], "https://files.example.com/f/1");

  const auto requests = uploads.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer caller-jwt");
  const auto parts = requests[1].parts();
  ASSERT_EQ(parts.size(), 5u);
  // The parts follow the same order as the upload command's: folder, public, purpose, metadata,
  // file. Here the metadata names the job, scenario, site, file name, format and MIME type.
  EXPECT_EQ(parts[0].content, "pricewell/export");
  EXPECT_EQ(parts[1].content, "1");
  EXPECT_EQ(parts[2].content, "pricewell_export");
  EXPECT_EQ(parts[3].content, std::string(R"({"job_id": "J1", "scenario": "top-seller", "site": "US", )") +
                                  R"("filename": "J1.xlsx", "format": "xlsx", "mime_type": ")" +
                                  domain::XLSX_MIME_TYPE + "\"}");
  EXPECT_EQ(parts[4].filename, "J1.xlsx");
  // The file part is the export on disk, byte for byte.
  EXPECT_EQ(parts[4].content, read_file(result.export_result.path));
}

TEST_F(CompletionTest, ThreeServerErrorsLeaveAWarningAndTheJobSucceeds) {
  const ScriptedReply failure{.status = 500, .body = R"({"message": "storage offline"})"};
  // Three attempts in all; after the third failure the job gives up on the upload but still
  // succeeds. The URL stays null, the export file stays on disk, and one warning records the last
  // HTTP error.
  uploads.script({failure, failure, failure});
  const auto result = run(manager(), upload_request());
  EXPECT_EQ(result.export_result.url, std::nullopt);
  ASSERT_EQ(result.warnings.size(), 1u);
  const Json& warning = result.warnings[0];
  EXPECT_EQ(warning["stage"], "file_upload");
  EXPECT_EQ(warning["message"], "导出文件上传失败，已保留服务端本地文件");
  EXPECT_EQ(warning["error"]["code"], "FILE_UPLOAD_HTTP_ERROR");
  EXPECT_EQ(warning["error"]["status_code"], 500);
  EXPECT_EQ(uploads.requests().size(), 3u);
  // In result.json, not in raw.json (written before the upload).
  EXPECT_EQ(Json::parse(read_file(result.result_path))["warnings"], result.warnings);
  // raw.json keeps an empty warnings list.
  EXPECT_EQ(Json::parse(read_file(result.raw_path))["warnings"], Json::array());
  EXPECT_TRUE(fs::exists(result.export_result.path));
}

TEST_F(CompletionTest, TheUploadOnTheBlockingPoolForwardsTheMcpRequestsKey) {
  // The request being served is the caller's context; the upload runs on a
  // pool thread and must still see it.
  const auto token = mcp::context::set_mcp_request_headers(
      mcp::context::HeaderList{{"x-mcp-api-key", "mcp-key-1"}, {"host", "mcp.example"}});
  // An empty JWT means no Authorization header. The MCP key is the only credential forwarded.
  const auto result = run(manager({.jwt = ""}), upload_request());
  mcp::context::reset_mcp_request_headers(token);
  EXPECT_EQ(result.export_result.url, "https://files.example.com/f/1");
  const auto request = uploads.requests().at(0);
  EXPECT_EQ(request.header("X-MCP-API-Key"), "mcp-key-1");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

// Job files and exports hold no secret, and a web server or collection
// worker of another user reads them: their mode is a plain write's.
TEST_F(CompletionTest, JobFilesAndExportsHaveTheModeOfAPlainWrite) {
  // With umask 022 each file must be 0666 & ~022 = 0644; with 077 it must be 0600. ScopedUmask
  // restores the old mask at the end of each pass.
  for (const unsigned mask : {022u, 077u}) {
    const corvix::testing::ScopedUmask umask(mask);
    for (const char* format : {"xlsx", "json"}) {
      const auto result = run(manager(), {.scenario = "top-seller", .export_format = format});
      for (const std::string& path :
           {result.params_path, result.raw_path, result.result_path, result.export_result.path})
        EXPECT_EQ(corvix::testing::mode_of(path), 0666u & ~mask) << path << " umask " << mask;
    }
  }
}

// Without upload_export the upload server receives no request.
TEST_F(CompletionTest, NoUploadUnlessAsked) {
  run(manager(), {.scenario = "top-seller"});
  EXPECT_TRUE(uploads.requests().empty());
}

// Calls _upload_export_if_enabled directly. The function appends its warning to the caller's array
// and leaves export_result.url null.
TEST(KeywardUpload, FailuresBecomeWarningsWhoseTextIsRedacted) {
  corvix::testing::TempDir dir;
  shared::sendbay::testing::CleanUploadEnvironment clean;
  // A directory where the export should be: not the client's own error, and
  // its text names a path holding a token.
  const fs::path odd = dir / "token=sk-live-0123456789abcdef.xlsx";
  // A directory at the export path makes the failure a filesystem error rather than an
  // upload-client error. Its message is replaced by fixed text, so the token in the path never
  // reaches the warning.
  fs::create_directories(odd);
  const auto upload = [&](const fs::path& path, std::optional<std::string> endpoint) {
    PricewellExportResult export_result{.path = path.string(),
                                        .filename = path.filename().string(),
                                        .format = "xlsx",
                                        .mime_type = domain::XLSX_MIME_TYPE};
    Json warnings = Json::array();
    _upload_export_if_enabled({.export_result = export_result,
                               .job_id = "J1",
                               .scenario = "top-seller",
                               .site = "US",
                               .warnings = warnings,
                               .jwt = "jwt",
                               .session_id = std::nullopt,
                               .client_options = shared::sendbay::FileUploadClientOptions{
                                   .endpoint = std::move(endpoint),
                                   .auth_client = std::make_shared<shared::sendbay::testing::FakeAuthClient>()}});
    EXPECT_EQ(export_result.url, std::nullopt);
    return warnings;
  };
  const Json unexpected = upload(odd, "http://127.0.0.1:9/v1/file/upload");
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0]["error"].dump(),
            R"({"code":"filesystem_error","message":"远端错误消息可能包含敏感信息，已隐藏"})");

  // A missing file, by contrast, is the client's own FILE_UPLOAD_ERROR with status_code null.
  const Json missing = upload(dir / "gone.xlsx", "http://127.0.0.1:9/v1/file/upload");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["error"]["code"], "FILE_UPLOAD_ERROR");
  EXPECT_EQ(missing[0]["error"]["status_code"], nullptr);
}

// The submitter is called once and throws. That gives one error-level log line naming the job id
// and the exception type and text, and one warning whose code is the exception type with no
// message.
TEST_F(CompletionTest, AFailingHandOverLogsOnceAddsItsWarningAndRewritesTheResult) {
  CapturedLog log;
  int calls = 0;
  const auto m = manager({.collection_submitter = [&](const auto& request, const auto& result) {
    ++calls;
    EXPECT_EQ(request.job_id, "J1");
    EXPECT_EQ(result.row_count, 2);
    throw std::runtime_error("queue full");
  }});
  const auto result = run(m, {.scenario = "top-seller", .job_id = "J1"});
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.levels()[0], support::LogLevel::error);
  EXPECT_EQ(log.lines()[0],
            "ERROR corvix.pricewell.services.keyward: Pricewell 成功任务提交采集数据沉淀失败：job_id=J1\n"
            "  runtime_error: queue full");
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0].dump(),
            R"({"stage":"collection_storage","message":"Pricewell 数据沉淀排队失败，采集结果已保留",)"
            R"("error":{"code":"runtime_error"}})");
  // result.json and job_status both show the warning, so the result is written again after the
  // hand-over fails.
  EXPECT_EQ(read_file(result.result_path), support::dump_pretty(result.to_dict()));
  EXPECT_EQ(m.job_status("J1"), result.to_dict());
}

// A submitter that returns normally logs nothing and adds no warning.
TEST_F(CompletionTest, AWorkingHandOverWritesNothingMore) {
  CapturedLog log;
  std::vector<std::string> seen;
  const auto m =
      manager({.collection_submitter = [&](const auto&, const auto& result) { seen.push_back(result.job_id); }});
  const auto result = run(m, {.scenario = "top-seller", .job_id = "J1"});
  EXPECT_EQ(seen, std::vector<std::string>{"J1"});
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(result.warnings, Json::array());
}

TEST_F(CompletionTest, AProductJobFormatsItsRowsAndExportsJson) {
  const Json response = Json::parse(
      R"({"products": [{"asin": "B01", "title": "集线器", "lastUpdate": 7000000}, {"asin": "B02", "title": "线"}]})");
  fake.set_response("/product", response);
  // "JSON" in upper case still yields format json and a .json file name. The asins list reaches
  // the API as one comma-joined asin parameter, and two ASINs give 2 estimated tokens.
  const auto result = run(manager(), {.scenario = "product",
                                      .job_id = "J1",
                                      .params = Json::parse(R"({"asins": ["B01", "B02"]})"),
                                      .export_format = "JSON"});
  EXPECT_EQ(result.row_count, 2);
  const auto formatted = formatters::format_product_export(response["products"], {.site = "US", .domain_id = 1}, false);
  EXPECT_EQ(result.data, formatted.products);
  EXPECT_EQ(result.export_result.filename, "J1.json");
  EXPECT_EQ(result.export_result.format, "json");
  const Json raw = Json::parse(read_file(result.raw_path));
  // The JSON export is the raw response pretty-printed, not the formatted rows.
  EXPECT_EQ(read_file(result.export_result.path), support::dump_pretty(raw["response"]));
  EXPECT_EQ(raw["request_params"]["asin"], "B01,B02");
  EXPECT_EQ(result.quota["estimated_tokens"], 2);
}

// An integer beyond 64 bits in the API's reply keeps its digits in
// raw.json, the JSON export and the result.
TEST_F(CompletionTest, AnIntegerBeyondSixtyFourBitsKeepsItsDigitsInEveryFile) {
  // Thirty digits do not fit in 64 bits; support::json_integer keeps the value as its digits.
  const std::string big = "123456789012345678901234567890";
  fake.set_response("/search", support::parse_json_text(R"({"asinList": ["B01", )" + big + "]}"));
  const auto result = run(manager(), {.scenario = "product-search",
                                      .job_id = "J1",
                                      .params = Json::parse(R"({"term": "hub"})"),
                                      .export_format = "json"});
  // In the JSON export and result.json the number sits in a top-level array at four spaces. In
  // raw.json it is nested one level deeper, under "response", at six. Each search finds the digits
  // alone on a line, so they were written unrounded.
  const std::string exact = "\n    " + big + "\n";
  EXPECT_EQ(result.data[1], support::json_integer(big));
  EXPECT_NE(read_file(result.raw_path).find("\n      " + big + "\n"), std::string::npos) << read_file(result.raw_path);
  EXPECT_NE(read_file(result.export_result.path).find(exact), std::string::npos) << read_file(result.export_result.path);
  EXPECT_NE(read_file(result.result_path).find(exact), std::string::npos) << read_file(result.result_path);
  EXPECT_EQ(support::parse_json_text(read_file(result.result_path))["data"][1], support::json_integer(big));
}

TEST_F(CompletionTest, ASpreadsheetJobWritesItsFormattedRowsFromTheOneCopyItHolds) {
  fake.set_response("/product", Json::parse(R"({"products": [
      {"asin": "B01", "title": "集线器", "lastUpdate": 7000000,
       "offers": [{"offerId": 1, "offerCSV": [6887000, 1899, 0]}]},
      {"asin": "B02", "title": "线"}]})"));
  const auto result = run(manager(), {.scenario = "product",
                                      .job_id = "J1",
                                      .params = Json::parse(R"({"asin": "B01,B02", "offers": 20})")});
  // raw.json holds the whole response: it was written before the formatter
  // took the rows over.
  const Json raw = Json::parse(read_file(result.raw_path));
  const Json& response = raw["response"];
  ASSERT_EQ(response["products"].size(), 2u);
  // The rows are formatted again here from the response in raw.json, and the job's data must equal
  // them.
  const auto formatted =
      formatters::format_product_export(response["products"], {.site = "US", .domain_id = 1}, true);
  EXPECT_EQ(result.row_count, 2);
  EXPECT_EQ(result.data, formatted.products);
  // The quota block copies extract_quota of the same response, and it must not be empty.
  EXPECT_EQ(result.quota["response"], extract_quota(response));
  EXPECT_FALSE(result.quota["response"].empty());
  EXPECT_EQ(read_file(result.result_path), support::dump_pretty(result.to_dict()));

  const Json book = corvix::testing::read_xlsx(result.export_result.path);
  ASSERT_TRUE(book.is_object());
  ASSERT_EQ(book["sheets"].size(), 3u);
  EXPECT_EQ(book["sheets"][0]["name"], "product");
  // The product sheet has 3 rows: a header plus B01 and B02. The offers sheet has 2: a header plus
  // B01's single offer. A job sheet follows.
  EXPECT_EQ(book["sheets"][0]["row_count"], 3);
  EXPECT_EQ(book["sheets"][0]["rows"][1][0], "B01");
  EXPECT_EQ(book["sheets"][1]["name"], "offers");
  EXPECT_EQ(book["sheets"][1]["row_count"], 2);
  EXPECT_EQ(book["sheets"][2]["name"], "job");
}

TEST_F(CompletionTest, ASearchWithPlainRowsRunsNoFormatter) {
  fake.set_response("/search", Json::parse(R"({"asinList": ["B01", "B02", "B03"]})"));
  const auto result =
      run(manager(), {.scenario = "product-search", .job_id = "J1", .params = Json::parse(R"({"term": "hub"})")});
  // A plain list of ASIN strings passes through as the data unchanged.
  EXPECT_EQ(result.data, Json::parse(R"(["B01", "B02", "B03"])"));
  EXPECT_EQ(result.row_count, 3);
  const Json book = corvix::testing::read_xlsx(result.export_result.path);
  ASSERT_TRUE(book.is_object());
  // The sheet has 4 rows: a header whose last cell is "asin", then one row per ASIN, so B03 is in
  // row 3.
  EXPECT_EQ(book["sheets"][0]["row_count"], 4);
  EXPECT_EQ(book["sheets"][0]["rows"][0].back(), "asin");
  EXPECT_EQ(book["sheets"][0]["rows"][3].back(), "B03");
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward::testing
