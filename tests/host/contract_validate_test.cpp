// corvix app contract validate, run as a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvix/support/json.h"

#include "corvix/support/process.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"

namespace {

using corvix::testing::run_corvix;

corvix::support::ProcessResult contract_validate(std::vector<std::string> args, std::optional<std::string> cwd = {}) {
  args.insert(args.begin(), {"app", "contract", "validate"});
  return run_corvix(std::move(args), {.cwd = cwd, .timeout = std::chrono::seconds(15)});
}

using corvix::support::run_process;
using corvix::testing::TempDir;
using corvix::testing::write_file;
using Json = ::corvix::support::Json;


const char* kValid = R"({"schema_version": "1.1", "products": [
  {"product_key": "orders", "source": "marlo", "contract_status": "candidate", "requires_real_data": false,
   "verification": {}}]})";

const char* kTwoProblems = R"({"schema_version": "1.1", "products": [
  {"product_key": "orders", "source": "marlo", "contract_status": "candidate", "verification": {}},
  {"product_key": " orders", "source": "marlo", "contract_status": "candidate", "requires_real_data": false,
   "verification": {}}]})";

TEST(ContractValidateCommand, ValidDocumentExitsZero) {
  TempDir project;
  write_file(project / "docs/marlo-app/pactwise.json", kValid);
  auto in_cwd = contract_validate({"--json"}, project.path().string());
  EXPECT_EQ(in_cwd.exit_code, 0) << in_cwd.err;
  EXPECT_EQ(in_cwd.out, "[]\n");
  auto with_root = contract_validate({"--project-root", project.path().string()});
  EXPECT_EQ(with_root.exit_code, 0) << with_root.err;
  EXPECT_EQ(with_root.out, "数据合同校验通过：" + (project / "docs/marlo-app/pactwise.json").string() + "\n");
}

TEST(ContractValidateCommand, ProblemsExitOne) {
  TempDir project;
  write_file(project / "contract.json", kTwoProblems);
  const std::string file = (project / "contract.json").string();
  auto json = contract_validate({file, "--json", "--project-root", project.path().string()});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(Json::parse(json.out), Json::array({"products[0].contract_status: 交付时真实数据合同必须为 verified",
                                                "products[1].product_key: 数据产品标识重复"}));
  auto plain = contract_validate({file, "--mode", "delivery"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out,
            "products[0].contract_status: 交付时真实数据合同必须为 verified\n"
            "products[1].product_key: 数据产品标识重复\n");
  auto contract_mode = contract_validate({file, "--mode", " Contract", "--json"});
  EXPECT_EQ(contract_mode.exit_code, 1);
  EXPECT_EQ(Json::parse(contract_mode.out), Json::array({"products[1].product_key: 数据产品标识重复"}));
  auto bad_mode = contract_validate({file, "--mode", "strict", "--json"});
  EXPECT_EQ(bad_mode.exit_code, 1);
  EXPECT_EQ(Json::parse(bad_mode.out), Json::array({"mode: 必须为 contract, delivery, draft"}));
}

TEST(ContractValidateCommand, UnreadableOrBrokenFilesAreCodedErrors) {
  TempDir project;
  std::filesystem::create_directories(project / "dir");
  write_file(project / "bom.json", "\xEF\xBB\xBF" + std::string(kValid));
  write_file(project / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  write_file(project / "broken.json", "{\"products\": [");
  // Neither a FIFO nor an endless device may hang the command or be read
  // without end; a file past the size bound is not read at all.
  ASSERT_EQ(::mkfifo((project / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", project / "zero.json");
  write_file(project / "huge.json", "{}");
  std::filesystem::resize_file(project / "huge.json", 300ull << 20);  // sparse: costs no disk
  struct Case {
    std::string file;
    std::string code;
    std::string reason;
  };
  const Case cases[] = {
      {"missing.json", "APP-CONTRACT-UNREADABLE", "No such file or directory"},
      {"dir", "APP-CONTRACT-UNREADABLE", "Is a directory"},
      {"fifo.json", "APP-CONTRACT-UNREADABLE", "Not a regular file"},
      {"zero.json", "APP-CONTRACT-UNREADABLE", "Not a regular file"},
      {"huge.json", "APP-CONTRACT-UNREADABLE", "File too large"},
      {"bom.json", "APP-CONTRACT-INVALID-JSON", "byte_order_mark"},
      {"deep.json", "APP-CONTRACT-INVALID-JSON", "too_deep"},
      {"broken.json", "APP-CONTRACT-INVALID-JSON", "syntax"},
  };
  for (const auto& c : cases) {
    auto r = contract_validate({(project / c.file).string(), "--json"});
    EXPECT_EQ(r.exit_code, 1) << c.file << r.err;
    const Json error = Json::parse(r.out)["error"];
    EXPECT_EQ(error["code"], c.code) << c.file;
    EXPECT_EQ(error["detail"]["reason"], c.reason) << c.file;
    EXPECT_EQ(error["detail"]["path"], (project / c.file).string());
  }
  auto plain = contract_validate({(project / "missing.json").string()});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err.rfind("APP-CONTRACT-UNREADABLE: 无法读取数据合同文件：", 0), 0u) << plain.err;
}

TEST(ContractValidateCommand, UsageErrorsExitTwo) {
  EXPECT_EQ(contract_validate({"--bogus"}).exit_code, 2);
  EXPECT_EQ(run_corvix({"app", "contract"}).exit_code, 2);
}

}  // namespace
