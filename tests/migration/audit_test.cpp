#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "corvix/support/process.h"
#include "corvix/support/sha256.h"
#include "corvix/support/text.h"
#include "migration_fixture.h"

namespace corvix::app::services::migration::testing {
namespace {

using corvix::testing::write_script;
using support::run_process;

void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

support::ProcessResult git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c",
                             "init.defaultBranch=main", "-c", "core.autocrlf=false"});
  auto result = run_process({.argv = args, .cwd = dir.string(), .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result;
}

std::string git_out(const fs::path& dir, std::vector<std::string> args) { return support::trim(git(dir, args).out); }

// Everything about every entry below `root`, links not followed: the tree is
// unchanged when this is.
std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string facts = std::to_string(st.st_mode) + "|" + std::to_string(st.st_size) + "|" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) facts += "|" + support::sha256_hex(read_file(it->path()));
    if (S_ISLNK(st.st_mode)) facts += "|" + fs::read_symlink(it->path()).string();
    out[fs::relative(it->path(), root).string()] = facts;
  }
  return out;
}

class Audit : public TaskWorld {
 public:
  // The tree of the byte-for-byte snapshot: one file per rule of the walk
  // and of the classification.
  void build_classified_tree() {
    const std::vector<std::string> audited = {
        ".eslintrc.json", "README.MD",           "app.yaml",           "config/app.json",
        "docker-compose.YML", "docs/menu.md",    "menu.md",            "pages/index.vue",
        "src/App.TSX",    "src/Build/b.js",      "src/api/client.ts",  "src/components/Sidebar.vue",
        "src/pages/index.vue", "src/router/index.js", "src/services/test_user.py", "src/specialOffer.ts",
        "src/style.scss", "src/views/用户/列表.vue", "tests/router_test.py"};
    for (const auto& rel : audited) {
      write_file(source_ / rel, rel + "\n");
      set_mtime(source_ / rel, 1700000000, 123456789);
    }
    write_file(source_ / "lib/output.js", "lib/output.js\n");
    set_mtime(source_ / "lib/output.js", 1600000000, 500000000);
    for (const char* skipped : {"Makefile", "logo.svg", ".md", "node_modules/x/index.js", "a/build/b.js",
                                "output/report.md", ".venv/lib/x.py", "deep/er/__pycache__/m.py", "dist", "x/.git/config.json"})
      write_file(source_ / skipped, "skipped\n");
    fs::create_symlink("../lib/output.js", source_ / "src/linked.js");
    fs::create_symlink("pages", source_ / "src/link-to-dir");
    fs::create_symlink("nowhere.js", source_ / "src/broken.js");
    fs::create_symlink(source_ / "src", source_ / "loop.js");  // a link to a directory, named like a file
  }

  Json snapshot() const { return read_state("audit-snapshot.json"); }
};

TEST_F(Audit, SnapshotByteForByteAndTheResultRecord) {
  build_classified_tree();
  const Json result = service_.audit(target_);

  std::string expected = read_file(fs::path(CORVIX_MIGRATION_EXPECTED) / "audit-snapshot.json");
  expected.replace(expected.find("@SOURCE@"), 8, source_.string());
  EXPECT_EQ(read_file(state("audit-snapshot.json")), expected);

  const Json expected_result = parse(R"({"migration_id": "task-1", "phase": "audit", "audit": {
      "file_count": 21,
      "file_fingerprint": "c9526190dffb3136cedef68de321feae27771e027769cafd7c751f6c52e30e91",
      "candidate_counts": {"navigation": 2, "route": 2, "page": 2, "api": 2, "test": 1, "config": 4}},
      "message": "旧项目只读审计已更新。"})");
  EXPECT_EQ(support::dump_compact(result), support::dump_compact(expected_result));

  // The task is stamped after the snapshot; the phase stays.
  const Json task = read_state("migration.json");
  EXPECT_EQ(task["updated_at"], "2026-03-01T08:15:31.250000+00:00");
  EXPECT_EQ(task["created_at"], "2026-03-01T08:15:30+00:00");
  EXPECT_EQ(task["phase"], "audit");
  struct stat st {};
  ASSERT_EQ(::stat(state("audit-snapshot.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The next load carries the snapshot.
  EXPECT_EQ(service_._load_context(target_, std::nullopt).audit->at("file_count"), 21);
}

// The previous snapshot is replaced without being read, yet one that could
// not be read still stops the audit, as every other state file does.
TEST_F(Audit, ThePreviousSnapshotOnlyHasToBeReadable) {
  build_classified_tree();
  write_file(state("audit-snapshot.json"), R"({"files": [{"path": "old.js"}], "file_count": 1})");
  EXPECT_EQ(service_.audit(target_)["audit"]["file_count"], 21);
  EXPECT_EQ(snapshot()["file_count"], 21);

  for (const std::string broken : {"{\"files\": [", "[]", "\xEF\xBB\xBF{}"}) {
    write_file(state("audit-snapshot.json"), broken);
    const auto error = app_error_of([&] { service_.audit(target_); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-STATE") << broken;
    EXPECT_EQ(read_file(state("audit-snapshot.json")), broken);
  }
}

TEST_F(Audit, FingerprintEqualsAnIndependentSha256sum) {
  build_classified_tree();
  write_file(source_ / "src/fresh.js", "now\n");  // a real, unfixed modification time
  service_.audit(target_);
  const Json snap = snapshot();

  // The lines rebuilt from stat(1) output, not from the snapshot's numbers.
  std::string lines;
  for (const auto& file : snap["files"]) {
    const std::string rel = file["path"];
    auto st = run_process({.argv = {"stat", "-L", "-c", "%s|%.9Y", (source_ / rel).string()}});
    std::string facts = support::trim(st.out);
    facts.erase(facts.find('.'), 1);  // seconds.nanoseconds -> nanoseconds
    if (!lines.empty()) lines += "\n";
    lines += rel + "|" + facts;
  }
  auto sum = run_process({.argv = {"sha256sum"}, .input = lines});
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(snap["file_fingerprint"], sum.out.substr(0, 64));
  EXPECT_EQ(snap["file_count"], 22);
}

TEST_F(Audit, EmptyProject) {
  write_file(source_ / "node_modules/a.js", "x");
  const Json result = service_.audit(target_);
  const Json snap = snapshot();
  EXPECT_EQ(snap["file_count"], 0);
  EXPECT_EQ(snap["files"], Json::array());
  EXPECT_EQ(snap["file_fingerprint"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(support::dump_compact(snap["candidates"]),
            R"({"navigation": [], "route": [], "page": [], "api": [], "test": [], "config": []})");
  EXPECT_EQ(support::dump_compact(result["audit"]["candidate_counts"]),
            R"({"navigation": 0, "route": 0, "page": 0, "api": 0, "test": 0, "config": 0})");

  // A source root that has gone away yields no entries either.
  fs::remove_all(source_);
  EXPECT_EQ(service_.audit(target_)["audit"]["file_count"], 0);
}

TEST_F(Audit, RepeatedAuditsOfAnUnchangedTreeAgree) {
  build_classified_tree();
  service_.audit(target_);
  const Json first = snapshot();
  service_.audit(target_, {.migration_id = kId});
  const Json second = snapshot();
  EXPECT_EQ(first["files"], second["files"]);
  EXPECT_EQ(first["file_fingerprint"], second["file_fingerprint"]);
  EXPECT_NE(first["scanned_at"], second["scanned_at"]);
}

// The status of the files is read on several threads, directory by
// directory: a tree of many directories comes out complete, sorted and the
// same at every run, links and legacy names included.
TEST_F(Audit, AWideTreeIsListedCompletelyAndTheSameEveryTime) {
  std::vector<std::string> expected;  // raw relative paths of the audited files
  std::map<std::string, std::size_t> sizes;
  for (int d = 0; d < 60; ++d) {
    const std::string dir = (d % 3 == 0 ? "src/pages/" : d % 3 == 1 ? "lib/deep/er/" : "") + std::string("d") +
                            std::to_string(d) + (d % 10 == 7 ? "\xd6\xd0" : "");
    for (int f = 0; f < 45; ++f) {
      const std::string rel = dir + "/f" + std::to_string(f) + (f % 5 == 4 ? ".txt" : ".ts");
      write_file(source_ / rel, std::string(static_cast<std::size_t>((d * 7 + f) % 50), 'x'));
      if (f % 5 == 4) continue;  // not an audited suffix
      expected.push_back(rel);
      sizes[rel] = static_cast<std::size_t>((d * 7 + f) % 50);
    }
    fs::create_symlink("f0.ts", source_ / dir / "link.ts");  // a link to a file counts, with its status
    expected.push_back(dir + "/link.ts");
    sizes[dir + "/link.ts"] = sizes[dir + "/f0.ts"];
    fs::create_symlink("gone.ts", source_ / dir / "broken.ts");
    write_file(source_ / dir / "node_modules/x.ts", "pruned");
  }

  const std::vector<FileRecord> first = service_._scan_source(source_);
  ASSERT_EQ(first.size(), expected.size());
  std::vector<std::string> listed;
  for (const FileRecord& record : first) {
    const std::string raw = record.raw_path.empty() ? record.path : record.raw_path;
    listed.push_back(raw);
    EXPECT_EQ(record.path, support::decode_utf8_lossy(raw));
    EXPECT_EQ(record.size, sizes.at(raw)) << raw;
    EXPECT_EQ(record.category, service_._classify(record.path)) << raw;
  }
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end(), [](const FileRecord& a, const FileRecord& b) {
    return a.path != b.path ? a.path < b.path : a.raw_path < b.raw_path;
  }));
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(service_._scan_source(source_), first);
}

// A command line takes the written snapshot instead of freeing it.
TEST_F(Audit, TheWrittenSnapshotGoesToTheCallerWhenAsked) {
  build_classified_tree();
  std::vector<Json> left;
  TestService service({.clock = ticking_clock(), .leave_to_exit = [&](Json&& value) { left.push_back(std::move(value)); }});
  service.audit(target_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(support::dump_pretty(left[0]) + "\n", read_file(state("audit-snapshot.json")));
}

TEST_F(Audit, LoadErrorsStopBeforeAnythingIsWritten) {
  build_classified_tree();
  edit("migration.json", [](Json& d) { d["phase"] = "done"; });
  const std::string before = read_file(state("migration.json"));
  EXPECT_EQ(app_error_of([&] { service_.audit(target_); }).message(), "迁移阶段值无效。");
  EXPECT_FALSE(fs::exists(state("audit-snapshot.json")));
  EXPECT_EQ(read_file(state("migration.json")), before);
}

TEST_F(Audit, UnusableSourceRootIsAStateError) {
  for (const Json& value : {Json(nullptr), Json(""), Json(5), Json::array({"/x"})}) {
    edit("migration.json", [&](Json& d) { d["source_root"] = value; });
    auto error = app_error_of([&] { service_.audit(target_); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-STATE") << value;
    EXPECT_EQ(error.message(), "迁移状态文件缺少有效的 source_root。");
    EXPECT_FALSE(fs::exists(state("audit-snapshot.json")));
  }
}

// Legacy (GBK) names must not end the audit: such a project could never be
// migrated. They are recorded readably; the fingerprint keeps their bytes.
TEST_F(Audit, LegacyFileNamesAreRecordedReadably) {
  const std::vector<std::string> raw = {"ok.js", "src/\xd6\xd0\xce\xc4.js",  // 中文
                                        "\xd2\xb3\xc3\xe6/index.vue",        // 页面/
                                        "src/caf\xe9.js"};
  for (const std::string& name : raw) write_file(source_ / name, name + "\n");
  const Json result = service_.audit(target_);
  const Json snap = Json::parse(read_file(state("audit-snapshot.json")));  // strict: valid UTF-8
  EXPECT_EQ(snap["file_count"], 4);

  std::vector<std::pair<std::string, std::string>> expected;  // shown, raw
  for (const std::string& name : raw) expected.emplace_back(support::decode_utf8_lossy(name), name);
  std::sort(expected.begin(), expected.end());
  std::string lines;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [shown, bytes] = expected[i];
    EXPECT_EQ(snap["files"][i]["path"], shown);
    EXPECT_EQ(shown.find("\xEF\xBF\xBD") != std::string::npos, bytes != "ok.js") << shown;
    struct stat st {};
    ASSERT_EQ(::stat((source_ / bytes).c_str(), &st), 0);
    if (!lines.empty()) lines += "\n";
    lines += bytes + "|" + std::to_string(st.st_size) + "|" +
             std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  }
  EXPECT_EQ(snap["file_fingerprint"], support::sha256_hex(lines));
  EXPECT_EQ(result["audit"]["file_fingerprint"], snap["file_fingerprint"]);
  EXPECT_EQ(service_._load_context(target_, std::nullopt).audit->at("file_count"), 4);
}

// A chain of directories deeper than the open-file limit: the walk holds a
// bounded number of directories open, so it neither fails nor skips. (The
// same as 1,100 levels under the usual limit of 1024, at a fraction of the
// cost: removing a deep chain takes milliseconds per level on some disks.)
constexpr int kChainDepth = 200;
constexpr rlim_t kLoweredOpenFiles = 128;

TEST_F(Audit, AChainDeeperThanTheOpenFileLimit) {
  // Made level by level through descriptors: no path of the whole chain is
  // ever handed to the system.
  std::string chain;
  int dir = ::open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kChainDepth; ++i) {
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
    const int sub = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = sub;
    chain += "d/";
  }
  ::close(::openat(dir, "deep.js", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(dir);
  write_file(source_ / "top.js", "x\n");

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = std::min(kLoweredOpenFiles, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::optional<Json> result;
  std::string failure;
  try {
    result = service_.audit(target_);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(result) << failure;
  if (result) {
    EXPECT_EQ((*result)["audit"]["file_count"], 2);
    EXPECT_EQ(snapshot()["files"][0]["path"], chain + "deep.js");
  }
  // Removed bottom up the same way, two descriptors at a time.
  dir = ::open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kChainDepth; ++i) {
    const int sub = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = sub;
  }
  ::unlinkat(dir, "deep.js", 0);
  for (int i = 0; i < kChainDepth; ++i) {
    const int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    EXPECT_EQ(::unlinkat(parent, "d", AT_REMOVEDIR), 0);
    dir = parent;
  }
  ::close(dir);
}

TEST(AuditClassification, FirstMatchingTestDecides) {
  TestService service;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/pages/index.vue", "page"},        {"pages/index.vue", "source"},
      {"src/services/test_user.py", "api"},   {"tests/router_test.py", "route"},
      {"src/specialOffer.ts", "test"},        {"config/app.json", "config"},
      {"README.md", "source"},                {"src/Routes.ts", "route"},
      {"a/route.ts", "route"},                {"route.ts", "source"},
      {"src/NavBar.vue", "navigation"},       {"src/menu/x.vue", "navigation"},
      {"src/MENU.vue", "navigation"},         {"src/HomePage.vue", "page"},
      {"src/Views/a.vue", "page"},            {"x/clients/a.py", "api"},
      {"api/x.py", "source"},                 {"src/unittest.js", "test"},
      {"settings.YAML", "config"},            {"a.yml", "config"},
      {".json", "source"},                    {"sidebar/router.ts", "route"},
      {"ÄPAGE.vue", "page"},                  {"src/ПРОВЕРКА/router.js", "route"},
  };
  for (const auto& [path, category] : cases) EXPECT_EQ(service._classify(path), category) << path;
}

// --- Git facts, against a real repository.

class AuditGit : public Audit {
 public:
  // Audits and returns the git facts, checking that nothing left `sentinel`.
  Json audit_without_running(const fs::path& sentinel) {
    service_.audit(target_);
    EXPECT_FALSE(fs::exists(sentinel));
    return snapshot()["source_git"];
  }
  // What the audit kept from running is live: a plain `git status` starts it.
  void expect_plain_status_runs(const fs::path& sentinel) {
    run_process({.argv = {"git", "status", "--short"}, .cwd = source_.string()});
    EXPECT_TRUE(fs::exists(sentinel));
  }

  void SetUp() override {
    Audit::SetUp();
    git(source_, {"init", "-q"});
    write_file(source_ / "src/app.js", "one\n");
    write_file(source_ / "README.md", "# old\n");
    git(source_, {"add", "."});
    git(source_, {"commit", "-q", "-m", "first"});
    // Dirty: one change, one untracked file; and a tracked file whose
    // modification time moved without a change, so that a plain `git status`
    // would refresh and rewrite the index.
    write_file(source_ / "src/app.js", "two\n");
    write_file(source_ / "new.md", "new\n");
    set_mtime(source_ / "README.md", 1800000000, 0);
  }
};

TEST_F(AuditGit, FactsEqualWhatGitReports) {
  service_.audit(target_);
  const Json facts = snapshot()["source_git"];
  EXPECT_EQ(facts["detected"], true);
  EXPECT_EQ(facts["root"], git_out(source_, {"rev-parse", "--show-toplevel"}));
  EXPECT_EQ(facts["branch"], "main");
  EXPECT_EQ(facts["commit"], git_out(source_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(facts["commit"].get<std::string>().size(), 40u);
  EXPECT_EQ(facts["status"], Json::array({"M src/app.js", "?? new.md"}));
  std::vector<std::string> keys;
  for (auto it = facts.begin(); it != facts.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"detected", "root", "branch", "commit", "status"}));

  // Clean: an empty status is an empty list.
  git(source_, {"add", "."});
  git(source_, {"commit", "-q", "-m", "second"});
  service_.audit(target_);
  EXPECT_EQ(snapshot()["source_git"]["status"], Json::array());
  EXPECT_EQ(snapshot()["source_git"]["commit"], git_out(source_, {"rev-parse", "HEAD"}));
}

TEST_F(AuditGit, OldTreeIsByteIdenticalAfterwardsIndexIncluded) {
  const auto before = tree_state(source_);
  ASSERT_TRUE(before.count(".git/index"));
  service_.audit(target_);
  service_.audit(target_);
  EXPECT_EQ(tree_state(source_), before);

  // The check has teeth: a plain status does rewrite this index.
  git(source_, {"status", "--short"});
  EXPECT_NE(tree_state(source_).at(".git/index"), before.at(".git/index"));
}

TEST_F(AuditGit, ConfiguredFsmonitorNeverRuns) {
  const fs::path sentinel = base_ / "fsmonitor-ran";
  write_script(base_ / "fsmonitor.sh", "touch '" + sentinel.string() + "'\nexit 1");
  git(source_, {"config", "core.fsmonitor", (base_ / "fsmonitor.sh").string()});
  EXPECT_EQ(audit_without_running(sentinel)["detected"], true);
  expect_plain_status_runs(sentinel);
}

TEST_F(AuditGit, RepositoryWithoutCommitsHasNoCommitAndNoBranch) {
  fs::remove_all(source_ / ".git");
  git(source_, {"init", "-q"});
  service_.audit(target_);
  const Json facts = snapshot()["source_git"];
  EXPECT_EQ(facts["detected"], true);
  // git prints "HEAD" for both while it fails.
  EXPECT_EQ(facts["branch"], nullptr);
  EXPECT_EQ(facts["commit"], nullptr);
  EXPECT_EQ(facts["root"], source_.string());
}

// A filter command that would leave a file behind when git starts it.
std::string file_creating_filter(const fs::path& sentinel) { return "touch '" + sentinel.string() + "'; cat"; }

// The old project's own clean filter: `git status` runs it to compare a
// tracked file whose status data changed. The audit runs nothing of the
// project's and still reports what git reports.
TEST_F(AuditGit, ConfiguredCleanFilterNeverRuns) {
  write_file(source_ / ".gitattributes", "*.vue filter=x\n*.md filter=needed\n");
  write_file(source_ / "src/page.vue", "<template/>\n");
  git(source_, {"add", ".gitattributes", "src/page.vue"});
  git(source_, {"commit", "-q", "-m", "filtered"});
  const fs::path sentinel = base_ / "clean-filter-ran";
  const fs::path needed = base_ / "required-filter-ran";
  git(source_, {"config", "filter.x.clean", file_creating_filter(sentinel)});
  git(source_, {"config", "filter.x.smudge", file_creating_filter(sentinel)});
  git(source_, {"config", "filter.x.process", file_creating_filter(sentinel)});
  // A required filter that does not run would fail the query outright.
  git(source_, {"config", "filter.needed.clean", file_creating_filter(needed)});
  git(source_, {"config", "filter.needed.required", "true"});
  set_mtime(source_ / "src/page.vue", 1800000000, 0);

  const Json facts = audit_without_running(sentinel);
  EXPECT_FALSE(fs::exists(needed));
  EXPECT_EQ(facts["detected"], true);
  EXPECT_EQ(facts["status"], Json::array({"M src/app.js", "?? new.md"})) << facts.dump();

  expect_plain_status_runs(sentinel);
  EXPECT_TRUE(fs::exists(needed));
}

// The same through a submodule: the `git status` that git starts inside it
// reads the submodule's own configuration, which the top level does not
// know.
TEST_F(AuditGit, SubmoduleCleanFilterNeverRuns) {
  const fs::path origin = base_ / "lib-origin";
  git(base_, {"init", "-q", origin.string()});
  write_file(origin / ".gitattributes", "*.js filter=y\n");
  write_file(origin / "lib.js", "export {}\n");
  git(origin, {"add", "."});
  git(origin, {"commit", "-q", "-m", "lib"});
  git(source_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.string(), "vendor/lib"});
  git(source_, {"commit", "-q", "-m", "with a submodule"});
  const fs::path sentinel = base_ / "submodule-filter-ran";
  git(source_ / "vendor/lib", {"config", "filter.y.clean", file_creating_filter(sentinel)});
  set_mtime(source_ / "vendor/lib/lib.js", 1800000000, 0);

  EXPECT_EQ(audit_without_running(sentinel)["detected"], true);
  expect_plain_status_runs(sentinel);
}

// A filter named with bytes that are not UTF-8 cannot be named back to git
// from its output: the audit then asks nothing that could start it.
TEST_F(AuditGit, FilterThatCannotBeNamedIsNeverRun) {
  const fs::path sentinel = base_ / "unnamed-filter-ran";
  std::ofstream(source_ / ".git/config", std::ios::app)
      << "[filter \"\xff\"]\n\tclean = " << file_creating_filter(sentinel) << "\n";
  write_file(source_ / ".gitattributes", "*.md filter=\xff\n");
  set_mtime(source_ / "README.md", 1900000000, 0);

  EXPECT_EQ(support::dump_compact(audit_without_running(sentinel)),
            R"({"detected": false, "branch": null, "commit": null, "status": [], "error": "GIT-UNSAFE-CONFIG"})");
  expect_plain_status_runs(sentinel);
}

TEST_F(Audit, BrokenGitInsideAnotherRepositoryIsNotDetected) {
  // The old project lies inside an enclosing repository and holds a `.git`
  // that is no repository.
  git(base_, {"init", "-q"});
  for (bool as_file : {false, true}) {
    fs::remove_all(source_ / ".git");
    if (as_file) write_file(source_ / ".git", "not a gitdir\n");
    else fs::create_directories(source_ / ".git");
    if (!as_file) {
      // Left to itself, git answers for the enclosing repository.
      auto plain = run_process({.argv = {"git", "rev-parse", "--show-toplevel"}, .cwd = source_.string()});
      EXPECT_EQ(support::trim(plain.out), base_.string());
    }
    service_.audit(target_);
    EXPECT_EQ(support::dump_compact(snapshot()["source_git"]),
              R"({"detected": false, "branch": null, "commit": null, "status": []})")
        << as_file;
  }
}

TEST_F(Audit, GitFailuresAreRecordedNotRaised) {
  write_file(source_ / ".git/HEAD", "ref: refs/heads/main\n");
  write_file(source_ / "a.js", "x");
  // Git missing altogether.
  TestService missing({.git_runner = std::make_shared<repolane::GitRunner>(
                           repolane::GitRunnerOptions{.executable = (base_ / "no-such-git").string()}),
                       .clock = ticking_clock()});
  missing.audit(target_);
  EXPECT_EQ(support::dump_compact(snapshot()["source_git"]),
            R"({"detected": false, "branch": null, "commit": null, "status": [], "error": "GIT-001"})");
  EXPECT_EQ(snapshot()["file_count"], 1);

  // A git that hangs past the time limit.
  write_script(base_ / "slow-git", "sleep 5");
  TestService slow({.git_runner = std::make_shared<repolane::GitRunner>(repolane::GitRunnerOptions{
                        .timeout = 0.2, .executable = (base_ / "slow-git").string()}),
                    .clock = ticking_clock()});
  const auto started = std::chrono::steady_clock::now();
  slow.audit(target_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(snapshot()["source_git"]["error"], "GIT-010");
}

TEST_F(Audit, OtherFailuresToStartGitEndTheAudit) {
  write_file(source_ / ".git/HEAD", "ref: refs/heads/main\n");
  write_file(base_ / "not-executable", "#!/bin/sh\n");  // no execute bit: refused even to root
  TestService broken({.git_runner = std::make_shared<repolane::GitRunner>(
                          repolane::GitRunnerOptions{.executable = (base_ / "not-executable").string()}),
                      .clock = ticking_clock()});
  const std::string before = read_file(state("migration.json"));
  EXPECT_THROW(broken.audit(target_), support::SpawnError);
  EXPECT_FALSE(fs::exists(state("audit-snapshot.json")));
  EXPECT_EQ(read_file(state("migration.json")), before);
}

TEST_F(Audit, QueriesRunReadOnlyAndOnlyWhenThereIsAGitEntry) {
  const fs::path log = base_ / "git.log";
  // Answers every query with "out"; it has no filters configured and no
  // submodules.
  write_script(base_ / "fake-git", "echo \"$PWD|$*|$GIT_OPTIONAL_LOCKS|$GIT_CEILING_DIRECTORIES|$GIT_CONFIG_COUNT|"
                                   "$GIT_CONFIG_KEY_0=$GIT_CONFIG_VALUE_0\" >> '" + log.string() + "'\n"
                                   "case \"$1\" in config) exit 1;; ls-files) exit 0;; esac\necho out");
  TestService fake({.git_runner = std::make_shared<repolane::GitRunner>(
                        repolane::GitRunnerOptions{.executable = (base_ / "fake-git").string()}),
                    .clock = ticking_clock()});
  fake.audit(target_);
  EXPECT_FALSE(fs::exists(log));  // no `.git`, no git

  write_file(source_ / ".git", "gitdir: elsewhere\n");
  fake.audit(target_);
  const std::string tail = "|0|" + base_.string() + "|1|core.fsmonitor=false\n";
  EXPECT_EQ(read_file(log), source_.string() + "|rev-parse --show-toplevel" + tail + source_.string() +
                                "|rev-parse --abbrev-ref HEAD" + tail + source_.string() + "|rev-parse HEAD" + tail +
                                source_.string() + "|config -z --name-only --get-regexp ^filter\\..*\\.(clean|smudge|process)$" +
                                tail + source_.string() + "|ls-files --stage -z -- :/" + tail + source_.string() +
                                "|status --short" + tail);
  EXPECT_EQ(support::dump_compact(snapshot()["source_git"]),
            R"({"detected": true, "root": "out", "branch": "out", "commit": "out", "status": ["out"]})");
}

TEST_F(Audit, CallersConfigEntriesAreKept) {
  corvix::testing::ScopedEnv count("GIT_CONFIG_COUNT", "1");
  corvix::testing::ScopedEnv key("GIT_CONFIG_KEY_0", "color.ui");
  corvix::testing::ScopedEnv value("GIT_CONFIG_VALUE_0", "never");
  const fs::path log = base_ / "git.log";
  write_script(base_ / "fake-git", "echo \"$GIT_CONFIG_COUNT|$GIT_CONFIG_KEY_0|$GIT_CONFIG_KEY_1=$GIT_CONFIG_VALUE_1\" > '" +
                                       log.string() + "'");
  write_file(source_ / ".git/HEAD", "x");
  TestService fake({.git_runner = std::make_shared<repolane::GitRunner>(
                        repolane::GitRunnerOptions{.executable = (base_ / "fake-git").string()})});
  fake.audit(target_);
  EXPECT_EQ(read_file(log), "2|color.ui|core.fsmonitor=false\n");
}

}  // namespace
}  // namespace corvix::app::services::migration::testing
