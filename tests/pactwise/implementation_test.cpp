// Implementation evidence: statuses, artifact groups, and the artifact files
// of a real project on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "testing/fixtures.h"
#include "pactwise_testing.h"

namespace corvix::pactwise_testing {
namespace {

namespace fs = std::filesystem;
using corvix::testing::TempDir;
using corvix::testing::write_file;

// The location every artifact entry of the lone product starts with; the helpers below append
// ".group[index]" to it.
const std::string kA = "products[0].implementation_artifacts";

// Starts from marlo_product, which passes delivery in the sandbox, so any entry in a test comes
// only from the replaced status.
Json product_with_status(const Json& status) {
  Json p = marlo_product();
  p["implementation_status"] = status;
  return p;
}

// Replaces the whole artifacts object, including all six groups, so a test decides every group at
// once.
Json with_artifacts(const Json& artifacts) {
  Json p = marlo_product();
  p["implementation_artifacts"] = artifacts;
  return p;
}

// Artifacts with one group replaced.
Json with_group(const std::string& group, const Json& paths) {
  Json a = valid_artifacts();
  // Assigning replaces that group's array outright, while the other five groups keep their one
  // file each.
  a[group] = paths;
  return with_artifacts(a);
}

// Entry for a path that names no regular file. `where` is "group[index]", and the path is echoed
// as given, for example a string with an embedded NUL.
std::string not_a_file(const std::string& where, const std::string& path) {
  return kA + "." + where + ": 项目工件不存在：" + path;
}
// Entry for a path whose target lies outside the project root. Unlike not_a_file, it does not echo
// the path.
std::string outside(const std::string& where) { return kA + "." + where + ": 工件路径不得越出项目根目录"; }
// One such entry is expected per marker found in a frontend file, with the marker echoed.
std::string placeholder(const std::string& where, const std::string& marker) {
  return kA + "." + where + ": 前端仍包含未交付占位文本：" + marker;
}

// A project with every artifact of valid_artifacts(), a sibling directory
// whose name begins with the project's, and a directory outside both.
class ArtifactSandbox : public ::testing::Test {
 protected:
  // The sibling tmp_/app-old begins with the same text as root_, so rejecting it shows that
  // containment is judged by path components, not by a string prefix.
  void SetUp() override {
    root_ = tmp_ / "app";
    const Json artifacts = valid_artifacts();
    for (const auto& [group, paths] : artifacts.items())
      write_file(root_ / paths[0].get<std::string>(), "export const orders = 1;\n");
    // Overwrites the frontend file written by the loop with content that holds no placeholder
    // marker, so the valid product passes.
    write_file(root_ / "frontend/src/pages/Orders.tsx", "export function Orders() { return '订单'; }\n");
    write_file(tmp_ / "app-old/api.py", "x = 1\n");
    write_file(tmp_ / "outside/secret.py", "x = 1\n");
  }

  // Runs the checks in delivery mode, where every artifact path is resolved against root_.
  Errors delivery(const Json& product) { return validate_product(product, "delivery", root_); }

  TempDir tmp_;
  fs::path root_;
};

// Outside delivery, the status is trimmed and lower-cased before it is looked up. "verified" is
// accepted there even when the artifacts object is missing.
TEST(Implementation, StatusOutsideDelivery) {
  for (const char* mode : {"contract", "draft"}) {
    EXPECT_EQ(validate_product(product_with_status("done"), mode),
              Errors{"products[0].implementation_status: 必须提供有效的数据层实现状态"});
    Json p = product_with_status("verified");
    p.erase("implementation_artifacts");
    EXPECT_EQ(validate_product(p, mode), Errors{});
    EXPECT_EQ(validate_product(product_with_status(" Verified "), mode), Errors{});
    EXPECT_EQ(validate_product(product_with_status("LAYOUT_ONLY"), mode), Errors{});
  }
  // A null, empty or numeric status gives exactly one entry in every mode. In delivery there is
  // then no entry for the missing root either, so an invalid status stops the artifact and root
  // checks.
  for (const Json& status : {Json(nullptr), Json(""), Json(1)})
    for (const char* mode : {"contract", "draft", "delivery"})
      EXPECT_EQ(validate_product(product_with_status(status), mode),
                Errors{"products[0].implementation_status: 必须提供有效的数据层实现状态"});
}

// A valid status other than verified gives only the status entry. No root or artifact entries
// follow, even under a root that does not exist.
TEST(Implementation, DeliveryNeedsStatusVerifiedAndAnArtifactsObject) {
  for (const char* status : {"implemented", "contract_verified_only"})
    EXPECT_EQ(validate_product(product_with_status(status), "delivery", "/nonexistent"),
              Errors{"products[0].implementation_status: 交付时数据层实现状态必须为 verified"});
  // When the artifacts member is not an object, the result is a single entry at kA, with no entry
  // per group.
  for (const Json& artifacts : {Json(nullptr), Json::array(), Json("backend")})
    EXPECT_EQ(validate_product(with_artifacts(artifacts), "delivery", "/nonexistent"),
              Errors{kA + ": 交付时必须提供数据层实现工件"});
  Json p = marlo_product();
  p.erase("implementation_artifacts");
  EXPECT_EQ(validate_product(p, "delivery"), Errors{kA + ": 交付时必须提供数据层实现工件"});
}

// Lists the six groups in the order the validator reports them.
Errors six_empty_groups() {
  Errors out;
  for (const char* g : {"backend_api", "backend_service", "backend_schema", "frontend_consumer", "tests", "openapi"})
    out.push_back(kA + "." + g + ": 交付实现必须提供至少一个项目内工件");
  return out;
}

// With a root given, an empty object gives only the six group entries, because the root is not
// checked for them.
TEST(Implementation, EmptyGroupsAndTheProjectRoot) {
  EXPECT_EQ(validate_product(with_artifacts(Json::object()), "delivery", "/nonexistent"), six_empty_groups());
  Errors without_root = six_empty_groups();
  // The root entry comes after every group entry.
  without_root.push_back("products[0]: delivery 校验必须提供项目根目录");
  EXPECT_EQ(validate_product(with_artifacts(Json::object()), "delivery"), without_root);
  EXPECT_EQ(validate_product(marlo_product(), "delivery"), Errors{"products[0]: delivery 校验必须提供项目根目录"});
  // Other members of the artifacts object are ignored.
  Json a = valid_artifacts();
  // An unknown member is ignored. A group that is an object rather than an array counts as empty
  // and is reported the same way.
  a["docs"] = 3;
  a["backend_api"] = J(R"({"a": "x"})");
  EXPECT_EQ(validate_product(with_artifacts(a), "delivery"),
            (Errors{kA + ".backend_api: 交付实现必须提供至少一个项目内工件", "products[0]: delivery 校验必须提供项目根目录"}));
}

// All six files exist under root_, and the frontend file holds no marker, so there are no entries.
TEST_F(ArtifactSandbox, AValidProductPasses) { EXPECT_EQ(delivery(marlo_product()), Errors{}); }

// Each rejected entry is reported at its raw index. Only accepted paths are numbered for the file
// check. "src/missing.py" is the first accepted path, so it is reported at [0]. The padded
// orders.py path is trimmed and passes. All shape entries come before the file entries.
TEST_F(ArtifactSandbox, RejectedPathsDoNotCountInThePosition) {
  EXPECT_EQ(delivery(with_group("backend_api", J(R"(["", "src/missing.py", 3, "  ", " backend/app/api/orders.py "])"))),
            (Errors{kA + ".backend_api[0]: 工件路径必须是非空字符串", kA + ".backend_api[2]: 工件路径必须是非空字符串",
                    kA + ".backend_api[3]: 工件路径必须是非空字符串", not_a_file("backend_api[0]", "src/missing.py")}));
}

TEST_F(ArtifactSandbox, PathsLeadingOutOfTheProject) {
  // The links cover four cases: an absolute link to an outside file, a relative link to an outside
  // directory, a dangling link pointing outside, and a link to a file inside.
  fs::create_symlink(tmp_ / "outside/secret.py", root_ / "backend/link.py");
  fs::create_symlink("../../outside", root_ / "backend/outdir");
  fs::create_symlink(tmp_ / "outside/missing.py", root_ / "backend/dangling.py");
  fs::create_symlink(root_ / "backend/app/api/orders.py", root_ / "backend/inside.py");
  const Json paths = Json::array({"../outside/secret.py", "/etc/hosts", "backend/link.py", "backend/outdir/secret.py",
                                  (tmp_ / "app-old/api.py").string(), "../app-old/api.py",
                                  "backend/missing/../outdir/secret.py", "backend/dangling.py",
                                  (root_ / "backend/app/api/orders.py").string(), "backend/inside.py",
                                  "backend/./app//api/../api/orders.py"});
  Errors expected;
  // The first eight paths each give one outside entry, in order. A dangling link and a path
  // through the missing "backend/missing" are reported as outside, not as missing. The last three
  // paths resolve inside and give nothing; this includes an absolute path under root_.
  for (int k = 0; k < 8; ++k) expected.push_back(outside("backend_api[" + std::to_string(k) + "]"));
  EXPECT_EQ(delivery(with_group("backend_api", paths)), expected);
}

// The file a path names is the one the kernel opens: a link first, then
// ".." from where the link leads. Cleaning "linkdir/.." away first would
// judge a file inside the project while the system opens one outside it.
TEST_F(ArtifactSandbox, DotDotAfterALinkIsJudgedWhereTheLinkLeads) {
  fs::create_directories(tmp_ / "outside/sub");
  fs::create_directory_symlink(tmp_ / "outside/sub", root_ / "backend/linkdir");
  write_file(root_ / "backend/secret.py", "inside, where a lexical check would look\n");
  // linkdir leads to tmp_/outside/sub, so "linkdir/.." is tmp_/outside, and secret.py there exists
  // outside the project. A lexical clean would instead land on the backend/secret.py written
  // above, which is inside.
  EXPECT_EQ(delivery(with_group("backend_api", J(R"(["backend/linkdir/../secret.py"])"))),
            Errors{outside("backend_api[0]")});

  // The same for the root: "applink/../app" is the directory "app" beside
  // the link's target, which holds none of the artifacts.
  fs::create_directory_symlink(tmp_ / "outside/sub", tmp_ / "applink");
  Errors expected;
  const Json artifacts = valid_artifacts();
  for (const auto& [group, paths] : artifacts.items())
    expected.push_back(not_a_file(group + "[0]", paths[0].get<std::string>()));
  // tmp_/applink/.. is tmp_/outside, so the root becomes tmp_/outside/app, which does not exist.
  // Each group's first file is then reported as not a file, not as outside.
  EXPECT_EQ(validate_product(marlo_product(), "delivery", tmp_ / "applink/../app"), expected);
}

TEST_F(ArtifactSandbox, TheRootItselfIsResolved) {
  fs::create_symlink(root_, tmp_ / "app-link");
  // A root reached through a link is resolved before comparison. An absolute artifact path under
  // the real root_ is therefore inside when the root is given as app-link.
  EXPECT_EQ(validate_product(marlo_product(), "delivery", tmp_ / "app-link"), Errors{});
  // ".." and a trailing "./" in the root are normalised away.
  EXPECT_EQ(validate_product(marlo_product(), "delivery", tmp_ / "outside/../app/./"), Errors{});
  EXPECT_EQ(validate_product(with_group("tests", Json::array({(root_ / "backend/tests/test_orders.py").string()})),
                             "delivery", tmp_ / "app-link"),
            Errors{});

  corvix::testing::ScopedEnv home("HOME", tmp_.path().string());
  // With HOME pointing at tmp_, "~/app" expands to root_.
  EXPECT_EQ(validate_product(marlo_product(), "delivery", "~/app"), Errors{});
}

TEST_F(ArtifactSandbox, AnEmptyRootNamesTheCurrentDirectory) {
  const fs::path before = fs::current_path();
  // The working directory is process-wide, so it is restored right after the two calls, before any
  // expectation runs.
  fs::current_path(root_);
  const Errors here = validate_product(marlo_product(), "delivery", "");
  // A relative root resolves against the current directory: root_/backend/.. is root_.
  const Errors relative = validate_product(marlo_product(), "delivery", "backend/..");
  fs::current_path(before);
  EXPECT_EQ(here, Errors{});
  EXPECT_EQ(relative, Errors{});
}

TEST_F(ArtifactSandbox, ThingsThatAreNotRegularFiles) {
  ASSERT_EQ(::mkfifo((root_ / "backend/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ / "frontend/pipe.tsx").c_str(), 0600), 0);
  fs::create_symlink("loop-b", root_ / "backend/loop-a");
  fs::create_symlink("loop-a", root_ / "backend/loop-b");
  // The 300-byte name exceeds the usual 255-byte limit for a path component.
  const std::string too_long = "backend/" + std::string(300, 'x') + ".py";
  // The length of 30 keeps the NUL and ".txt". The text before the NUL names an existing file, so
  // the check must use the full string, and the entry echoes it with the NUL.
  const std::string with_nul = std::string("backend/app/api/orders.py\0.txt", 30);

  const auto start = std::chrono::steady_clock::now();
  const Errors backend = delivery(with_group(
      "backend_api", Json::array({"backend", ".", "backend/pipe", "backend/loop-a", too_long, with_nul,
                                  "backend/app/api/orders.py/x"})));
  // Frontend files are also read for markers, so a frontend FIFO exercises the reading path too.
  const Errors frontend = delivery(with_group("frontend_consumer", Json::array({"frontend/pipe.tsx"})));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  EXPECT_EQ(backend, (Errors{not_a_file("backend_api[0]", "backend"), not_a_file("backend_api[1]", "."),
                             not_a_file("backend_api[2]", "backend/pipe"), not_a_file("backend_api[3]", "backend/loop-a"),
                             not_a_file("backend_api[4]", too_long), not_a_file("backend_api[5]", with_nul),
                             not_a_file("backend_api[6]", "backend/app/api/orders.py/x")}));
  EXPECT_EQ(frontend, Errors{not_a_file("frontend_consumer[0]", "frontend/pipe.tsx")});
}

TEST_F(ArtifactSandbox, ARootThatCannotBeExaminedReportsEveryArtifact) {
  const std::string nul_root = root_.string() + std::string("\0/x", 3);
  fs::create_symlink("self", tmp_ / "self");
  for (const fs::path& root : {fs::path(nul_root), tmp_ / "missing", tmp_ / "self", tmp_ / "app-old/api.py"}) {
    const Errors errors = validate_product(marlo_product(), "delivery", root);
    Errors expected;
    const Json artifacts = valid_artifacts();
    for (const auto& [group, paths] : artifacts.items())
      expected.push_back(not_a_file(group + "[0]", paths[0].get<std::string>()));
    EXPECT_EQ(errors, expected) << root;
  }
}

TEST_F(ArtifactSandbox, FrontendPlaceholders) {
  // a.tsx repeats one marker and holds another in two cases, yet it gets one entry per marker.
  write_file(root_ / "frontend/a.tsx", "仅用于布局验证 x 仅用于布局验证 contract_verified_only CONTRACT_VERIFIED_ONLY");
  write_file(root_ / "frontend/b.tsx", "<p>等待真实数据合同</p>");
  // backend/c.py holds markers but is listed only under backend_api, so it is not scanned.
  write_file(root_ / "backend/c.py", "# 仅用于布局验证 等待真实数据合同 contract_verified_only");
  Json a = valid_artifacts();
  // a.tsx is listed twice and reported at both positions [0] and [2], so duplicate paths are not
  // merged.
  a["frontend_consumer"] = J(R"(["frontend/a.tsx", "frontend/b.tsx", "frontend/a.tsx"])");
  a["backend_api"] = J(R"(["backend/c.py"])");
  EXPECT_EQ(delivery(with_artifacts(a)),
            (Errors{placeholder("frontend_consumer[0]", "仅用于布局验证"),
                    placeholder("frontend_consumer[0]", "contract_verified_only"),
                    placeholder("frontend_consumer[1]", "等待真实数据合同"),
                    placeholder("frontend_consumer[2]", "仅用于布局验证"),
                    placeholder("frontend_consumer[2]", "contract_verified_only")}));
}

TEST_F(ArtifactSandbox, LargeFrontendFilesAreReadInChunks) {
  // A marker and a multi-byte character each cut by the 64 KiB chunk edge.
  std::string text(65536 - 10, 'a');
  // The marker starts at byte 65526, so the first 64 KiB chunk ends 10 bytes into it, yet it is
  // still found once.
  text += "仅用于布局验证";  // 21 bytes: the edge falls inside it
  text += std::string(65536 - 11, 'b');
  text += "中";  // 3 bytes across the second edge
  text += std::string(200000, 'c');
  write_file(root_ / "frontend/big.tsx", text);
  EXPECT_EQ(delivery(with_group("frontend_consumer", J(R"(["frontend/big.tsx"])"))),
            Errors{placeholder("frontend_consumer[0]", "仅用于布局验证")});
}

TEST_F(ArtifactSandbox, FrontendFilesMustBeUtf8) {
  // The marker (21 bytes) and a space take 22 bytes, so 0xff sits at offset 22. The only entry for
  // this file is the UTF-8 one, not a marker entry.
  write_file(root_ / "frontend/bad.tsx", std::string("仅用于布局验证 \xff", 23));
  // A three-byte sequence starts at offset 65536 and is cut off by the end of the file.
  write_file(root_ / "frontend/cut.tsx", std::string(65536, 'a') + std::string("\xe4\xb8", 2));
  // ED A0 80 encodes a UTF-16 surrogate, which UTF-8 forbids. It starts after "ok " at offset 3.
  write_file(root_ / "frontend/surrogate.tsx", "ok \xed\xa0\x80");
  write_file(root_ / "frontend/b.tsx", "等待真实数据合同");
  const Errors errors = delivery(with_group(
      "frontend_consumer", J(R"(["frontend/bad.tsx", "frontend/cut.tsx", "frontend/surrogate.tsx", "frontend/b.tsx"])")));
  // ASSERT stops the test before the four indexed reads when the count differs.
  ASSERT_EQ(errors.size(), 4u);
  const std::string unreadable = ": 前端工件无法读取：";
  EXPECT_EQ(errors[0], kA + ".frontend_consumer[0]" + unreadable + "文件不是有效的 UTF-8 文本（字节偏移 22）");
  EXPECT_EQ(errors[1], kA + ".frontend_consumer[1]" + unreadable + "文件不是有效的 UTF-8 文本（字节偏移 65536）");
  EXPECT_EQ(errors[2], kA + ".frontend_consumer[2]" + unreadable + "文件不是有效的 UTF-8 文本（字节偏移 3）");
  EXPECT_EQ(errors[3], placeholder("frontend_consumer[3]", "等待真实数据合同"));
}

// The artifacts of a document are checked together on several threads; each
// entry still lands where checking them one by one puts it, among the
// entries of the other rules, product after product.
TEST_F(ArtifactSandbox, EntriesOfManyProductsStayInPlace) {
  std::vector<Json> products;
  Errors expected;
  // The product index picks faults by modulus. For example, i=9 gets a duplicate key (9%10), a
  // missing backend file (9%4), a marker (9%3) and an escaping tests path (9%7), and its entries
  // follow the order pushed below.
  for (int i = 0; i < 240; ++i) {
    const std::string n = std::to_string(i);
    const std::string at = "products[" + n + "]";
    const std::string artifacts = at + ".implementation_artifacts.";
    // Every tenth product reuses the previous product's key, and the duplicate entry goes to the
    // later product.
    Json p = marlo_product(i % 10 == 9 ? "p" + std::to_string(i - 1) : "p" + n);
    Json a = valid_artifacts();
    a["backend_api"] = Json::array({"backend/p" + n + ".py"});
    a["frontend_consumer"] = Json::array({"frontend/p" + n + ".tsx"});
    if (i % 7 == 2) a["tests"] = Json::array({"../outside/secret.py"});
    // The blank path takes raw index 0. "docs/openapi.json" exists, so it adds no entry.
    if (i % 5 == 3) a["openapi"] = Json::array({"  ", "docs/openapi.json"});
    p["implementation_artifacts"] = a;
    if (i % 6 == 4) p["api_token"] = "x";
    products.push_back(p);

    if (i % 4 != 1) write_file(root_ / ("backend/p" + n + ".py"), "x = 1\n");
    write_file(root_ / ("frontend/p" + n + ".tsx"), i % 3 == 0 ? "<p>等待真实数据合同</p>" : "<p>订单</p>");

    // Within a product, the expected order is shape entries, then file entries in group order,
    // then the credential scan, then the duplicate key.
    if (i % 5 == 3) expected.push_back(artifacts + "openapi[0]: 工件路径必须是非空字符串");
    if (i % 4 == 1) expected.push_back(artifacts + "backend_api[0]: 项目工件不存在：backend/p" + n + ".py");
    if (i % 3 == 0) expected.push_back(artifacts + "frontend_consumer[0]: 前端仍包含未交付占位文本：等待真实数据合同");
    if (i % 7 == 2) expected.push_back(artifacts + "tests[0]: 工件路径不得越出项目根目录");
    if (i % 6 == 4) expected.push_back(at + ".api_token: 不得保存凭证或敏感身份字段");
    if (i % 10 == 9) expected.push_back(at + ".product_key: 数据产品标识重复");
  }
  const Json document = document_of(products);
  // Three runs on the same document must give identical lists, so the order cannot depend on how
  // the threads finish.
  for (int run = 0; run < 3; ++run) EXPECT_EQ(validate(document, "delivery", root_), expected);
}

}  // namespace
}  // namespace corvix::pactwise_testing
