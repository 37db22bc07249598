/*
 * Tests how the migration service checks and defaults task ids, places a task directory under the
 * target, holds its git runner, and loads a task context. Loading resolves the target path, takes
 * the id from the argument or from the current.json pointer, then reads migration.json,
 * coverage-matrix.json and ui-blueprint.json plus an optional audit-snapshot.json, and validates
 * the phase last. The TaskWorld fixture builds a sound task whose files each case removes or
 * rewrites. The error table checks that the first failing step in that order decides the code,
 * message and hint.
 */
#include "migration_fixture.h"

namespace corvix::app::services::migration::testing {
namespace {

using corvix::testing::ScopedEnv;

TEST(MigrationIds, TheIdRule) {
  TestService service({.clock = ticking_clock()});
  // Accepted ids run from 3 to 64 characters, may start with a digit and may mix letters, digits,
  // dots, underscores and hyphens, and each comes back unchanged.
  for (const std::string& id : std::vector<std::string>{"abc", "a.b", "A_1-x", "0ab", std::string(64, 'z'), std::string("task-") + "1.2_3"}) {
    EXPECT_EQ(service._migration_id(id), id);
  }
  // Rejected ids: too short or too long, a leading hyphen or dot, any whitespace, a slash, "..",
  // non-ASCII or invalid bytes, an embedded NUL (the length 4 keeps it in the string), and the
  // pointer file's name in any letter case.
  for (const std::string& id : std::vector<std::string>{"ab", std::string(65, 'z'), std::string("-abc"), std::string(".abc"), std::string("ab c"),
                               std::string(" abc"), std::string("abc "), std::string("abc\n"), std::string("a/bc"),
                               std::string(".."), std::string("任务一二"), std::string("ab\xff"), std::string("ab\0c", 4),
                               // The pattern lets these through; the task directory would stand in
                               // the pointer file's place.
                               std::string("current.json"), std::string("Current.JSON")}) {
    SCOPED_TRACE(id);
    // app_error_of runs the call and hands back the error it raised, so that each field can be
    // compared.
    auto error = app_error_of([&] { service._migration_id(id); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-STATE");
    EXPECT_EQ(error.message(), "migration_id 格式错误。");
    EXPECT_EQ(error.fix_hint(), "使用 3-64 位字母、数字、点、下划线或连字符。");
    // A format error carries no detail, only its code, message and hint.
    EXPECT_FALSE(error.detail());
  }
}

TEST(MigrationIds, NoneOrEmptyGivesTheDefaultIdOfTheClock) {
  // The default id is built from the clock in local time, so TZ is pinned and tzset rereads it
  // before the service formats anything.
  ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  TestService service({.clock = ticking_clock()});
  // An absent id and an empty one both give a fresh default id; the second call's id is one second
  // later than the first's.
  EXPECT_EQ(service._migration_id(std::nullopt), "migration-20260301-081530");
  EXPECT_EQ(service._migration_id(""), "migration-20260301-081531");
  ::tzset();
}

TEST(MigrationIds, RootIsBelowTheTarget) {
  TestService service;
  // The task root is <target>/.corvix/migration/<id>.
  EXPECT_EQ(service._migration_root("/p/target", "t-1"), fs::path("/p/target/.corvix/migration/t-1"));
}

TEST(MigrationServiceConstruction, OwnRunnerOrTheCallersShared) {
  MigrationService own;
  // A service built with no options creates its own runner, with a 15 second timeout and the plain
  // "git" executable.
  ASSERT_TRUE(own.git_runner);
  EXPECT_EQ(own.git_runner->timeout, 15.0);
  EXPECT_EQ(own.git_runner->executable, "git");

  auto runner = std::make_shared<repolane::GitRunner>(repolane::GitRunnerOptions{.timeout = 3});
  {
    MigrationService shared({.git_runner = runner});
    EXPECT_EQ(shared.git_runner.get(), runner.get());
    // The service holds the caller's runner itself, so the count is 2 while it lives and drops
    // back to 1 once it is destroyed.
    EXPECT_EQ(runner.use_count(), 2);
  }
  EXPECT_EQ(runner.use_count(), 1);
}

using TaskContextLoad = TaskWorld;

TEST_F(TaskContextLoad, LoadsTheCurrentTask) {
  // With no id the task is found through current.json, and the three required documents are parsed
  // into the context.
  const TaskContext context = service_._load_context(target_, std::nullopt);
  EXPECT_EQ(context.migration_id, kId);
  EXPECT_EQ(context.target, target_);
  EXPECT_EQ(context.root, target_ / ".corvix/migration/task-1");
  EXPECT_EQ(context.migration["phase"], "audit");
  EXPECT_EQ(context.matrix["items"], Json::array());
  EXPECT_EQ(context.blueprint["pages"], Json::array());
  // audit stays empty while the task has no audit-snapshot.json.
  EXPECT_FALSE(context.audit);

  write_state(state("audit-snapshot.json"), parse(R"({"file_count": 3})"));
  // An empty id falls back to current.json like no id, and a snapshot that is present is loaded
  // into audit.
  EXPECT_EQ(service_._load_context(target_, "").audit, parse(R"({"file_count": 3})"));
}

TEST_F(TaskContextLoad, TargetIsResolved) {
  fs::create_directory_symlink(target_, base_ / "link");
  // A symlinked target and a path with ".." and a trailing slash both resolve to the real target
  // directory.
  EXPECT_EQ(service_._load_context(base_ / "link", std::nullopt).target, target_);
  EXPECT_EQ(service_._load_context(base_ / "old/../target/", std::nullopt).target, target_);
  ScopedEnv home("HOME", base_.string());
  // A leading "~" is expanded from HOME.
  EXPECT_EQ(service_._load_context("~/target", std::nullopt).target, target_);
}

TEST_F(TaskContextLoad, GivenIdSelectsThatTask) {
  write_task("other-task");
  EXPECT_EQ(service_._load_context(target_, "other-task").migration_id, "other-task");
  // A given id is used without consulting current.json.
  fs::remove(target_ / ".corvix/migration/current.json");
  // The task still loads with the pointer file gone, because a given id never reads it.
  EXPECT_EQ(service_._load_context(target_, "other-task").migration_id, "other-task");
}

TEST_F(TaskContextLoad, CurrentPointerIdsOfEveryKind) {
  write_task("12345");
  write_task("1.5");
  const fs::path current = target_ / ".corvix/migration/current.json";
  write_state(current, parse(R"({"migration_id": 12345})"));
  // A numeric pointer id is turned into text, so 12345 names the task directory "12345".
  EXPECT_EQ(service_._load_context(target_, std::nullopt).migration_id, "12345");
  write_state(current, parse(R"({"migration_id": 1.5})"));
  EXPECT_EQ(service_._resolve_migration_id(target_, std::nullopt), "1.5");
  write_state(current, parse(R"({"migration_id": true})"));
  // A true pointer id becomes the text "True".
  EXPECT_EQ(service_._resolve_migration_id(target_, std::nullopt), "True");

  // Not present: a fresh default id, which names no task.
  for (const char* pointer : {"{}", R"({"migration_id": ""})", R"({"migration_id": null})",
                              R"({"migration_id": false})", R"({"migration_id": 0})", R"({"migration_id": []})",
                              R"({"migration_id": {}})"}) {
    // Missing, empty, null, false, zero and empty containers all count as no id, so a default id
    // is made; no task has that id, and loading fails on migration.json.
    SCOPED_TRACE(pointer);
    write_state(current, parse(pointer));
    auto error = app_error_of([&] { service_._load_context(target_, std::nullopt); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-NOT-FOUND");
    EXPECT_EQ(error.message(), "迁移状态文件不存在：migration.json");
  }
  // Present but breaking the rule.
  for (const char* pointer : {R"({"migration_id": "  "})", R"({"migration_id": [1, 2]})",
                              R"({"migration_id": {"a": "abc"}})"}) {
    // Blank text and non-empty containers count as a given id, and each one fails the format rule.
    SCOPED_TRACE(pointer);
    write_state(current, parse(pointer));
    EXPECT_EQ(app_error_of([&] { service_._load_context(target_, std::nullopt); }).message(), "migration_id 格式错误。");
  }
}

struct LoadError {
  std::string name;
  // arrange breaks one part of the freshly built world and may replace the target path and the id
  // passed to the load.
  std::function<void(TaskWorld&, fs::path& target, std::optional<std::string>& id)> arrange;
  std::string code;
  std::string message;  // "@" stands for the task directory
  // nullopt when the error must carry no fix hint.
  std::optional<std::string> fix_hint;
};

// Each case breaks one thing of a sound task; the errors come in the order of
// the load: target, id, current.json, task files, snapshot, validation.
TEST_F(TaskContextLoad, EveryLoadErrorWithCodeMessageAndHint) {
  // The task root of the sound world, substituted for "@" in the expected messages.
  const std::string root = task_root().string();
  const std::vector<LoadError> cases = {
      {"target missing", [](TaskWorld&, fs::path& t, auto&) { t = t / "nope"; }, "APP-MIGRATION-PATH",
       "目标项目目录不存在。", std::nullopt},
      {"target is a file",
       [](TaskWorld&, fs::path& t, auto&) {
         write_file(t / "file", "x");
         // A plain file in the target's place fails like a missing directory.
         t = t / "file";
       },
       "APP-MIGRATION-PATH", "目标项目目录不存在。", std::nullopt},
      {"target missing beats a bad id", [](TaskWorld&, fs::path& t, auto& id) {
         t = t / "nope";
         // The target is checked before the id, so the bad id is never reported.
         id = "x";
       },
       "APP-MIGRATION-PATH", "目标项目目录不存在。", std::nullopt},
      {"bad id", [](TaskWorld&, fs::path&, auto& id) { id = "../x"; }, "APP-MIGRATION-STATE", "migration_id 格式错误。",
       "使用 3-64 位字母、数字、点、下划线或连字符。"},
      {"no current.json even with task directories",
       [](TaskWorld&, fs::path& t, auto&) { fs::remove(t / ".corvix/migration/current.json"); },
       "APP-MIGRATION-NOT-FOUND", "目标项目没有当前迁移任务。", "先执行 corvix app migrate init。"},
      {"current.json unreadable",
       [](TaskWorld&, fs::path& t, auto&) { write_file(t / ".corvix/migration/current.json", "{"); },
       "APP-MIGRATION-STATE", "迁移状态文件无法读取：@/../current.json", std::nullopt},
      {"current.json not an object",
       [](TaskWorld&, fs::path& t, auto&) { write_file(t / ".corvix/migration/current.json", "[]"); },
       "APP-MIGRATION-STATE", "迁移状态文件必须是 JSON 对象：@/../current.json", std::nullopt},
      {"unknown task", [](TaskWorld&, fs::path&, auto& id) { id = "no-such-task"; }, "APP-MIGRATION-NOT-FOUND",
       "迁移状态文件不存在：migration.json", std::nullopt},
      {"migration.json missing", [](TaskWorld& w, fs::path&, auto&) { fs::remove(w.state("migration.json")); },
       "APP-MIGRATION-NOT-FOUND", "迁移状态文件不存在：migration.json", std::nullopt},
      {"coverage matrix missing",
       [](TaskWorld& w, fs::path&, auto&) { fs::remove(w.state("coverage-matrix.json")); }, "APP-MIGRATION-NOT-FOUND",
       "迁移状态文件不存在：coverage-matrix.json", std::nullopt},
      {"blueprint missing", [](TaskWorld& w, fs::path&, auto&) { fs::remove(w.state("ui-blueprint.json")); },
       "APP-MIGRATION-NOT-FOUND", "迁移状态文件不存在：ui-blueprint.json", std::nullopt},
      {"matrix missing before blueprint unreadable",
       [](TaskWorld& w, fs::path&, auto&) {
         fs::remove(w.state("coverage-matrix.json"));
         // The missing matrix is reported, and the empty blueprint that comes after it is not.
         write_file(w.state("ui-blueprint.json"), "");
       },
       "APP-MIGRATION-NOT-FOUND", "迁移状态文件不存在：coverage-matrix.json", std::nullopt},
      {"task document is a directory",
       [](TaskWorld& w, fs::path&, auto&) {
         fs::remove(w.state("migration.json"));
         // A directory where a document should be is present but unreadable, so it gives a state
         // error rather than not-found.
         fs::create_directory(w.state("migration.json"));
       },
       "APP-MIGRATION-STATE", "迁移状态文件无法读取：@/migration.json", std::nullopt},
      {"byte-order mark",
       [](TaskWorld& w, fs::path&, auto&) {
         // A byte-order mark in front of otherwise valid JSON makes the file unreadable.
         write_file(w.state("ui-blueprint.json"), "\xEF\xBB\xBF" + read_file(w.state("ui-blueprint.json")));
       },
       "APP-MIGRATION-STATE", "迁移状态文件无法读取：@/ui-blueprint.json", std::nullopt},
      {"matrix not an object", [](TaskWorld& w, fs::path&, auto&) { write_file(w.state("coverage-matrix.json"), "[]"); },
       "APP-MIGRATION-STATE", "迁移状态文件必须是 JSON 对象：@/coverage-matrix.json", std::nullopt},
      {"snapshot unreadable", [](TaskWorld& w, fs::path&, auto&) { write_file(w.state("audit-snapshot.json"), "{,}"); },
       "APP-MIGRATION-STATE", "迁移状态文件无法读取：@/audit-snapshot.json", std::nullopt},
      {"snapshot not an object",
       [](TaskWorld& w, fs::path&, auto&) { write_file(w.state("audit-snapshot.json"), "null"); },
       "APP-MIGRATION-STATE", "迁移状态文件必须是 JSON 对象：@/audit-snapshot.json", std::nullopt},
      {"snapshot read before validation",
       [](TaskWorld& w, fs::path&, auto&) {
         write_file(w.state("audit-snapshot.json"), "1");
         // The bad snapshot is reported before the invalid phase, so it is read before validation.
         w.edit("migration.json", [](Json& d) { d["phase"] = "done"; });
       },
       "APP-MIGRATION-STATE", "迁移状态文件必须是 JSON 对象：@/audit-snapshot.json", std::nullopt},
      {"validation last", [](TaskWorld& w, fs::path&, auto&) { w.edit("migration.json", [](Json& d) { d["phase"] = "done"; }); },
       "APP-MIGRATION-STATE", "迁移阶段值无效。", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the world from nothing, so what one case breaks never reaches the next.
    TearDown();
    fs::remove_all(base_);
    fs::create_directories(source_);
    fs::create_directories(target_);
    SetUp();
    fs::path target = target_;
    std::optional<std::string> id;
    c.arrange(*this, target, id);
    auto error = app_error_of([&] { service_._load_context(target, id); });
    std::string message = c.message;
    if (auto at = message.find('@'); at != std::string::npos) {
      message.replace(at, 1, root);
      // current.json sits one level above the task directory: "@/../current.json" becomes
      // "<root>/../current.json", and that prefix (root plus the four characters of "/../") is
      // replaced by "<target>/.corvix/migration/".
      if (auto up = message.find(root + "/../"); up != std::string::npos)
        message.replace(up, root.size() + 4, (target_ / ".corvix/migration/").string());
    }
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.fix_hint(), c.fix_hint);
    // Load errors never carry a detail.
    EXPECT_FALSE(error.detail());
  }
}

}  // namespace
}  // namespace corvix::app::services::migration::testing
