/*
 * Exercises the migration service's state-file layer against a temporary directory and a ticking
 * clock. Written files must match checked-in expected files byte for byte, be owner-only and leave
 * no temporaries behind. Each read failure must map to a coded project error, which may nest its
 * parser or file-system cause. Checking a file must give the same verdict as reading it. The file
 * also covers refusing FIFOs and oversized files during a status load, UTC timestamp formatting
 * and default ids built from local time.
 */
#include <sys/stat.h>
#include <time.h>

#include <system_error>

#include "corvix/support/json_reader.h"
#include "migration_fixture.h"

namespace corvix::app::services::migration::testing {
namespace {

using corvix::testing::mode_of;
using corvix::testing::names_in;
using corvix::testing::ScopedEnv;

// Loads a reference file from the expected-output directory that the build passes in as
// CORVIX_MIGRATION_EXPECTED.
std::string expected(const std::string& name) { return read_file(fs::path(CORVIX_MIGRATION_EXPECTED) / name); }

class StateFiles : public ::testing::Test {
 protected:
  TempDir dir_;
  // ticking_clock gives a later instant on each use; the phase-change test relies on two
  // consecutive stamps one second apart.
  TestService service_{{.clock = ticking_clock()}};
};

TEST_F(StateFiles, NewTaskFilesByteForByte) {
  // The task directory does not exist beforehand, so the writes must create any missing parent
  // directories.
  const fs::path root = dir_ / "target/.corvix/migration/task-1";
  service_._write_json(root / "migration.json",
                       new_task_document("task-1", "/home/dev/old-app", "/home/dev/新项目", _utc_now(service_.clock)));
  service_._write_json(root / "coverage-matrix.json", empty_coverage_matrix("task-1"));
  service_._write_json(root / "ui-blueprint.json", empty_ui_blueprint("task-1"));
  service_._write_json(root.parent_path() / "current.json", current_pointer_document("task-1"));

  EXPECT_EQ(read_file(root / "migration.json"), expected("migration.json"));
  EXPECT_EQ(read_file(root / "coverage-matrix.json"), expected("coverage-matrix.json"));
  EXPECT_EQ(read_file(root / "ui-blueprint.json"), expected("ui-blueprint.json"));
  EXPECT_EQ(read_file(root.parent_path() / "current.json"), expected("current.json"));

  // Owner-only files and nothing else beside them: no temporary left over.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"coverage-matrix.json", "migration.json", "ui-blueprint.json"}));
  EXPECT_EQ(names_in(root.parent_path()), (std::vector<std::string>{"current.json", "task-1"}));
  // Each file must have mode 0600, and the loop checks them one name at a time so that a failure
  // names the file.
  for (const auto& name : names_in(root)) EXPECT_EQ(mode_of(root / name), 0600u) << name;
  EXPECT_EQ(mode_of(root.parent_path() / "current.json"), 0600u);
}

TEST_F(StateFiles, PhaseChangeKeepsUnknownMembersInPlace) {
  TaskContext context;
  context.root = dir_ / "task";
  context.migration = parse(R"({"schema_version": 2, "migration_id": "task-1", "phase": "audit",
      "owner": {"name": "李雷", "note": "line one\nline two\ttab\u001f"}, "updated_at": "old",
      "ratio": 0.5, "big": 1e16, "whole": 2.0})");
  // Unknown members, non-ASCII text, control characters and numbers such as 0.5, 1e16 and 2.0 must
  // come back in their original order and form, as the expected file pins down.
  service_._set_phase(context, "ui_blueprint");
  EXPECT_EQ(context.migration["phase"], "ui_blueprint");
  // updated_at takes the clock's reading, and its microsecond fraction is printed because it is
  // not zero.
  EXPECT_EQ(context.migration["updated_at"], "2026-03-01T08:15:30.250000+00:00");
  EXPECT_EQ(read_file(context.root / "migration.json"), expected("migration-after-phase.json"));

  // _touch_migration rewrites only updated_at; the phase stays, and the stamp moves on by one tick
  // of the clock.
  service_._touch_migration(context);
  EXPECT_EQ(context.migration["phase"], "ui_blueprint");
  EXPECT_EQ(Json::parse(read_file(context.root / "migration.json"))["updated_at"], "2026-03-01T08:15:31.250000+00:00");
}

TEST_F(StateFiles, FailedWriteLeavesNoTemporaryAndTheDestinationAsItWas) {
  // A non-empty directory where migration.json belongs: the rename fails.
  TaskContext context;
  context.root = dir_ / "task";
  // Writing keep creates migration.json as a non-empty directory, so the final rename onto it
  // cannot succeed.
  write_file(context.root / "migration.json/keep", "x");
  context.migration = parse(R"({"phase": "audit"})");
  // The failure surfaces as a raw std::system_error, not as a coded project error.
  EXPECT_THROW(service_._set_phase(context, "ui_blueprint"), std::system_error);
  // Only the directory remains, which shows that the temporary file written before the rename was
  // removed when the rename failed.
  EXPECT_EQ(names_in(context.root), std::vector<std::string>{"migration.json"});
  EXPECT_EQ(read_file(context.root / "migration.json/keep"), "x");
  // The document in the context has changed all the same.
  EXPECT_EQ(context.migration["phase"], "ui_blueprint");

  // A parent that is a regular file.
  write_file(dir_ / "plain", "p");
  // Here even the parent cannot be used, and the regular file in the way is left untouched.
  EXPECT_THROW(service_._write_text(dir_ / "plain/x.json", "{}\n"), std::system_error);
  EXPECT_EQ(read_file(dir_ / "plain"), "p");
}

TEST_F(StateFiles, PayloadMustBeAnObject) {
  // A non-object payload is refused before anything reaches the disk.
  EXPECT_THROW(service_._write_json(dir_ / "x.json", Json::array()), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
}

// One malformed-file case: the bytes to write, the expected error code, and the fixed text that
// comes before the path in the message.
struct ReadCase {
  std::string name;
  std::string bytes;
  std::string code;
  std::string message_head;  // followed by the full path
};

TEST_F(StateFiles, ReadFailuresAreCodedAndKeepTheirCause) {
  // 1001 nested arrays inside an object exceed support::kMaxJsonDepth, so this case must fail as
  // unreadable.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  // A byte-order mark, empty input, bad syntax, trailing content, invalid UTF-8 and excess nesting
  // are all unreadable. Valid JSON of a non-object kind gets the separate must-be-an-object
  // message, and both kinds share one code.
  const std::vector<ReadCase> cases = {
      {"bom", "\xEF\xBB\xBF{}", "APP-MIGRATION-STATE", "迁移状态文件无法读取："},
      {"empty", "", "APP-MIGRATION-STATE", "迁移状态文件无法读取："},
      {"syntax", "{\"a\": }", "APP-MIGRATION-STATE", "迁移状态文件无法读取："},
      {"trailing", "{} {}", "APP-MIGRATION-STATE", "迁移状态文件无法读取："},
      {"latin1", "{\"a\": \"caf\xE9\"}", "APP-MIGRATION-STATE", "迁移状态文件无法读取："},
      {"deep", "{\"a\": " + deep + "}", "APP-MIGRATION-STATE", "迁移状态文件无法读取："},
      {"array", "[1, 2]", "APP-MIGRATION-STATE", "迁移状态文件必须是 JSON 对象："},
      {"number", "42", "APP-MIGRATION-STATE", "迁移状态文件必须是 JSON 对象："},
      {"text", "\"{}\"", "APP-MIGRATION-STATE", "迁移状态文件必须是 JSON 对象："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (c.name + ".json");
    write_file(path, c.bytes);
    auto error = app_error_of([&] { service_._read_json(path); });
    EXPECT_EQ(error.code(), c.code);
    // The message is the fixed head followed by the full path, with neither a fix hint nor detail
    // attached.
    EXPECT_EQ(error.message(), c.message_head + path.string());
    EXPECT_FALSE(error.fix_hint());
    EXPECT_FALSE(error.detail());
  }

  // The unreadable ones keep the parser's or the file system's failure.
  auto cause_of = [&](const fs::path& path) -> std::string {
    try {
      service_._read_json(path);
    } catch (const domain::AppProjectError& error) {
      try {
        std::rethrow_if_nested(error);
      } catch (const support::JsonReadError&) {
        return "parse";
      } catch (const std::system_error&) {
        return "system";
      }
    }
    return "none";
  };
  EXPECT_EQ(cause_of(dir_ / "bom.json"), "parse");
  // A valid array fails only on its shape, so there is no cause to nest.
  EXPECT_EQ(cause_of(dir_ / "array.json"), "none");
  fs::create_directories(dir_ / "a-directory.json");
  // Opening a directory fails in the file system rather than in the parser, yet it is still
  // reported as unreadable with the full path.
  EXPECT_EQ(cause_of(dir_ / "a-directory.json"), "system");
  auto dir_error = app_error_of([&] { service_._read_json(dir_ / "a-directory.json"); });
  EXPECT_EQ(dir_error.message(), "迁移状态文件无法读取：" + (dir_ / "a-directory.json").string());
}


// Checking a state file without reading it gives reading's verdict: the same
// code and message, or none.
TEST_F(StateFiles, CheckingAgreesWithReading) {
  // The same malformed inputs as the read test, plus a well-formed object holding an underflowing
  // 1e-400, where the two verdicts must also agree.
  const std::pair<std::string, std::string> cases[] = {
      {"bom", "\xEF\xBB\xBF{}"},          {"empty", ""},          {"syntax", "{\"a\": }"},
      {"trailing", "{} {}"},               {"latin1", "{\"a\": \"caf\xE9\"}"},
      {"deep", std::string(1001, '[') + std::string(1001, ']')}, {"array", "[1, 2]"}, {"text", "\"{}\""},
      {"object", R"({"files": [{"path": "a.js", "size": 1}], "n": 1e-400})"}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const fs::path path = dir_ / (name + ".json");
    write_file(path, bytes);
    // Both verdicts start as "read", so a file that passes both checks compares equal.
    std::string read_verdict = "read", check_verdict = "read";
    try {
      service_._read_json(path);
    } catch (const domain::AppProjectError& e) {
      read_verdict = e.code() + " " + e.message();
    }
    try {
      service_._check_json(path);
    } catch (const domain::AppProjectError& e) {
      check_verdict = e.code() + " " + e.message();
    }
    EXPECT_EQ(check_verdict, read_verdict);
  }
  // The check also reports a missing file with the not-found code.
  EXPECT_EQ(app_error_of([&] { service_._check_json(dir_ / "missing.json"); }).code(), "APP-MIGRATION-NOT-FOUND");
}
TEST_F(StateFiles, DeepButAllowedNestingSurvivesAPhaseChange) {
  const int depth = support::kMaxJsonDepth - 1;  // the top-level object is one level
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // depth arrays plus the enclosing object reach exactly the permitted nesting.
  write_file(dir_ / "task/migration.json", "{\"phase\": \"audit\", \"notes\": " + deep + "}");
  TaskContext context;
  context.root = dir_ / "task";
  context.migration = service_._read_json(context.root / "migration.json");
  service_._set_phase(context, "ui_blueprint");
  // Rewriting must not fail on nesting that reading accepted, and the notes must read back
  // unchanged.
  EXPECT_EQ(service_._read_json(context.root / "migration.json")["notes"], context.migration["notes"]);
}

TEST_F(StateFiles, MissingFileNamesOnlyTheFinalName) {
  // Whether or not the parent directory exists, the not-found message names only the final file
  // name, unlike the unreadable message, which gives the full path.
  for (const fs::path& path : {dir_ / "nope/migration.json", dir_ / "migration.json"}) {
    auto error = app_error_of([&] { service_._read_json(path); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-NOT-FOUND");
    EXPECT_EQ(error.message(), "迁移状态文件不存在：migration.json");
  }
  // A dangling symlink counts as missing and is reported by the link's own name.
  fs::create_symlink(dir_ / "gone.json", dir_ / "dangling.json");
  EXPECT_EQ(app_error_of([&] { service_._read_json(dir_ / "dangling.json"); }).message(),
            "迁移状态文件不存在：dangling.json");
}

TEST_F(StateFiles, ReadKeepsFileOrder) {
  write_file(dir_ / "s.json", R"({"z": 1, "a": {"y": 2, "b": 3}, "m": [3, 1]})");
  // Members keep their order from the file instead of being sorted, and dump_compact makes that
  // order visible.
  EXPECT_EQ(support::dump_compact(service_._read_json(dir_ / "s.json")), R"({"z": 1, "a": {"y": 2, "b": 3}, "m": [3, 1]})");
}

// A FIFO in place of any state file: the load refuses it at once as
// unreadable instead of waiting for a writer that never comes.
using StateFileKinds = TaskWorld;

TEST_F(StateFileKinds, AFifoInPlaceOfAStateFileIsUnreadable) {
  service_.audit(target_);  // so that audit-snapshot.json exists
  for (const fs::path& path : {target_ / ".corvix/migration/current.json", state("migration.json"),
                               state("coverage-matrix.json"), state("ui-blueprint.json"),
                               state("audit-snapshot.json")}) {
    SCOPED_TRACE(path.filename().string());
    const std::string saved = read_file(path);
    fs::remove(path);
    // The FIFO takes the file's place with no writer attached.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    domain::AppProjectError error("", "");
    // The status load is timed; finishing in under a second shows it did not wait on the FIFO.
    const auto took = time_beside_fifo(path, [&] { error = app_error_of([&] { service_.status(target_); }); });
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(error.code(), "APP-MIGRATION-STATE");
    EXPECT_EQ(error.message(), "迁移状态文件无法读取：" + path.string());
    // Restores the original file so that each path is tested on its own and the final status
    // succeeds.
    fs::remove(path);
    write_file(path, saved);
  }
  EXPECT_EQ(service_.status(target_)["migration_id"], kId);
}

TEST_F(StateFileKinds, AnOversizedStateFileIsRefusedUnread) {
  // Sparse: 2 GiB of nothing costs no disk, and would cost that much memory.
  fs::resize_file(state("ui-blueprint.json"), 2ull << 30);
  const auto error = app_error_of([&] { service_.status(target_); });
  // The sparse file is reported as unreadable, by its full path.
  EXPECT_EQ(error.message(), "迁移状态文件无法读取：" + state("ui-blueprint.json").string());
}

TEST(TimeStamps, UtcIsoFormWithMicrosecondsOnlyWhenNotZero) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 3 / 1} + 8h + 15min + 30s;
  // A whole-second instant prints no fractional part.
  EXPECT_EQ(_utc_timestamp(base), "2026-03-01T08:15:30+00:00");
  EXPECT_EQ(_utc_timestamp(base + 250ms), "2026-03-01T08:15:30.250000+00:00");
  EXPECT_EQ(_utc_timestamp(base + 1us), "2026-03-01T08:15:30.000001+00:00");
  // 999 nanoseconds truncate to zero microseconds, so the fraction is dropped rather than rounded
  // up.
  EXPECT_EQ(_utc_timestamp(base + 999ns), "2026-03-01T08:15:30+00:00");  // truncated to microseconds
  EXPECT_EQ(_utc_timestamp(sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s), "1999-12-31T23:59:59+00:00");
  // _utc_now takes a clock callable, and a fixed one makes the stamp deterministic.
  EXPECT_EQ(_utc_now([&] { return base; }), "2026-03-01T08:15:30+00:00");

  const std::string now = _utc_now();
  // Live time gives 25 characters for a whole second, or 32 with the seven-character ".ffffff"
  // fraction.
  EXPECT_EQ(now.size() == 25 || now.size() == 32, true) << now;
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
}

TEST(TimeStamps, DefaultIdUsesLocalTime) {
  using namespace std::chrono;
  // At 01:15:30 UTC, eight hours east gives 09:15:30 local time, and the half second is dropped
  // from the id.
  const auto instant = sys_days{year{2026} / 3 / 1} + 1h + 15min + 30s + 500ms;
  {
    ScopedEnv tz("TZ", "CST-8");  // eight hours east of UTC
    ::tzset();
    EXPECT_EQ(_default_migration_id(instant), "migration-20260301-091530");
  }
  {
    ScopedEnv tz("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(_default_migration_id(instant), "migration-20260301-011530");
  }
  ::tzset();
}

}  // namespace
}  // namespace corvix::app::services::migration::testing
