/*
 * Tests for the checks run before a dev preview starts: resolving the project root and requiring
 * the template's files, validating .env against .env.example, reading single values, and running
 * the template's env initialiser with a chosen Python. The Root fixture builds a project holding
 * every entry of REQUIRED_TEMPLATE_FILES as an empty file. EnvFiles writes .env.example and,
 * optionally, .env, and returns the AppProjectError that _validate_env throws, or nothing. Each
 * error is compared by code, message and hint.
 */
#include <signal.h>

#include "dev_fixture.h"

namespace corvix::app::services::dev::testing {
namespace {

// This hint comes only with the missing-template-files error; the bad-path errors carry none.
const char* kHint = "请先按 marlo-app-build-spec 补齐模板项目结构。";

// The files are left empty, because the root check needs only their presence.
void make_template(const fs::path& root) {
  for (const std::string_view name : REQUIRED_TEMPLATE_FILES) write_file(root / name, "");
}

struct Root : ::testing::Test {
  ServiceWorld world;
  TempDir dir;
  fs::path root = dir / "project";
  Root() { make_template(root); }
};

TEST_F(Root, ResolvesDotTildeAndLinksToTheRealDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(root);
  // "." resolves against the current directory, which is restored before the comparison.
  const fs::path here = world.service._prepare_root(".");
  fs::current_path(before);
  EXPECT_EQ(here, root);

  corvix::testing::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(world.service._prepare_root("~/project"), root);

  fs::create_directory_symlink(root, dir / "link");
  // A directory link resolves to the real project directory.
  EXPECT_EQ(world.service._prepare_root(dir / "link"), root);
}

TEST_F(Root, ANonDirectoryIsNamedByItsResolvedPath) {
  write_file(dir / "file", "");
  for (const fs::path& path : {dir / "file", dir / "missing"}) {
    const auto error = app_error_of([&] { world.service._prepare_root(path); });
    EXPECT_EQ(error.code(), "APP-DEV-PROJECT");
    EXPECT_EQ(error.message(), "项目目录不存在：" + path.string());
    EXPECT_FALSE(error.fix_hint());
  }
}

TEST_F(Root, MissingTemplateFilesAreListedInTableOrder) {
  // requirements.txt is simply deleted, while backend/app.py is replaced by a directory, which
  // also counts as missing.
  fs::remove(root / "requirements.txt");
  fs::remove(root / "backend" / "app.py");
  fs::create_directories(root / "backend" / "app.py");
  auto error = app_error_of([&] { world.service._prepare_root(root); });
  EXPECT_EQ(error.code(), "APP-DEV-PROJECT");
  // The missing files are listed in table order, joined by ", ", not in the order they were
  // removed.
  EXPECT_EQ(error.message(), "项目不是受支持的 Vantry 看板模板，缺少：requirements.txt, backend/app.py");
  EXPECT_EQ(error.fix_hint(), kHint);

  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  error = app_error_of([&] { world.service._prepare_root(empty); });
  // An empty directory lists all seven table entries in order.
  EXPECT_EQ(error.message(),
            "项目不是受支持的 Vantry 看板模板，缺少：.env.example, scripts/init_env.py, scripts/check_startup.py, "
            "requirements.txt, frontend/package.json, frontend/pnpm-lock.yaml, backend/app.py");
}

TEST_F(Root, APathThatIsNotUtf8IsRefusedBeforeAnythingRuns) {
  const fs::path odd = dir / "odd\xff";
  make_template(odd);
  // The path is refused even though every template file exists, and the message shows U+FFFD for
  // the bad byte.
  const auto error = app_error_of([&] { world.service._prepare_root(odd); });
  EXPECT_EQ(error.code(), "APP-DEV-PROJECT");
  EXPECT_EQ(error.message(), "项目目录路径不是有效的 UTF-8 文本：" + dir.path().string() + "/odd\ufffd");
}

struct EnvFiles : ::testing::Test {
  ServiceWorld world;
  TempDir dir;
  fs::path root = dir.path();

  void files(const std::string& example, const std::optional<std::string>& env) {
    write_file(root / ".env.example", example);
    if (env) write_file(root / ".env", *env);
  }
  std::optional<domain::AppProjectError> check() {
    try {
      world.service._validate_env(root);
    } catch (const domain::AppProjectError& error) {
      return error;
    }
    return std::nullopt;
  }
};

TEST_F(EnvFiles, TheChecksRunInOrderAndTheFirstFailureIsReported) {
  const std::string token = "INTERNAL_API_TOKEN=0123abcd\n";
  struct Case {
    std::string name, example;
    std::optional<std::string> env;
    std::optional<std::string> message, hint;
  };
  const std::string missing_hint = "请补齐 .env 后重新执行本地启动。";
  const std::string token_hint = "删除 .env 后重新执行本地启动，或手动设置随机令牌。";
  const std::string token_message = ".env 的 INTERNAL_API_TOKEN 未配置有效值。";
  // Duplicate keys are checked first, even before .env exists, using trimmed keys (" B = x"
  // repeats B) and listed sorted. The required keys are listed in byte order, and "9=" is never
  // listed because the shown cases never count a key that starts with a digit. Comment and export
  // lines do not count, and a BOM glued to the first key hides it. The token is required even when
  // the example omits it, and it must be read from an exact "INTERNAL_API_TOKEN=" line whose
  // trimmed value is non-empty and is not the placeholder shown.
  const std::vector<Case> cases = {
      {"complete", "A=\nINTERNAL_API_TOKEN=\n", "A=1\n" + token, std::nullopt, std::nullopt},
      {"extra keys allowed", "A=\n", "A=1\nB=2\n" + token, std::nullopt, std::nullopt},
      {"duplicate in example first", "B=\nA=\n B = x\n", std::nullopt, "环境配置存在重复键：B", std::nullopt},
      {"no .env", "A=\n", std::nullopt, "本地环境配置生成后仍不存在 .env。", std::nullopt},
      {"duplicate in .env", "A=\n", "Z=1\nA=1\nZ =2\nA=3\n" + token, "环境配置存在重复键：A, Z", std::nullopt},
      {"missing sorted", "b=\n_x=\nC=\n9=\nA1=\n", token, ".env 缺少配置项：A1, C, _x, b", missing_hint},
      {"case matters", "Key=\n", "KEY=1\n" + token, ".env 缺少配置项：Key", missing_hint},
      {"comment export blank", "A=\nB=\n", "# A=1\nexport B=2\n\n" + token, ".env 缺少配置项：A, B", missing_hint},
      {"spaced key lines count", "A=\nB=\n", "  A=1\nB\t=\t2\n" + token, std::nullopt, std::nullopt},
      {"bom hides first key", "A=\n", "\xef\xbb\xbf" "A=1\n" + token, ".env 缺少配置项：A", missing_hint},
      {"token absent", "A=\n", "A=1\n", token_message, token_hint},
      {"token absent though not in example", "", "A=1\n", token_message, token_hint},
      {"token empty", "", "INTERNAL_API_TOKEN=\n", token_message, token_hint},
      {"token blanks", "", "INTERNAL_API_TOKEN=   \n", token_message, token_hint},
      {"placeholder", "", "INTERNAL_API_TOKEN= fill-your-own-unique-value-here-64-ab \n", token_message, token_hint},
      {"spaced token line", "INTERNAL_API_TOKEN=\n", "INTERNAL_API_TOKEN = abc\n", token_message, token_hint},
      {"quoted value passes", "", "INTERNAL_API_TOKEN=\"abc\"\n", std::nullopt, std::nullopt},
      {"value with comment passes", "", "INTERNAL_API_TOKEN=abc # note\n", std::nullopt, std::nullopt},
      {"crlf and cr", "A=\r\nB=\r", "A=1\rB=2\r\n" + token, std::nullopt, std::nullopt},
      {"unicode spaces", "A=\n", "\u3000A\u00a0=1\n" + token, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // files() writes .env only when the case gives one, so the previous case's .env must be
    // removed first.
    fs::remove(root / ".env");
    files(c.example, c.env);
    const auto error = check();
    if (!c.message) {
      EXPECT_FALSE(error) << c.name << ": " << error->message();
      continue;
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code(), "APP-DEV-ENV") << c.name;
    EXPECT_EQ(error->message(), *c.message) << c.name;
    EXPECT_EQ(error->fix_hint(), c.hint) << c.name;
  }
}

TEST_F(EnvFiles, AFileThatCannotBeReadOrIsNotUtf8IsNamed) {
  // A directory in place of .env.example cannot be read; the error names that path and keeps the
  // std::system_error as the cause.
  fs::create_directories(root / ".env.example");
  auto call = [&] { world.service._read_env_keys(root / ".env.example"); };
  auto error = app_error_of(call);
  EXPECT_EQ(error.code(), "APP-DEV-ENV");
  EXPECT_EQ(error.message(), "无法读取环境配置：" + (root / ".env.example").string());
  EXPECT_TRUE(raises_with_cause<std::system_error>(call));

  // Invalid UTF-8 gives the same message as an unreadable file.
  write_file(root / ".env", "A=\xff\n");
  error = app_error_of([&] { world.service._read_env_keys(root / ".env"); });
  EXPECT_EQ(error.message(), "无法读取环境配置：" + (root / ".env").string());
}

TEST_F(EnvFiles, TheValueReaderTakesTheFirstExactLineTrimmed) {
  // Lines with a leading space or a space before "=" are skipped, and the first exact "K=" line
  // wins with tabs and spaces trimmed, so the result is "first". A later K line is ignored, an
  // absent key gives nullopt, and a missing file throws.
  write_file(root / ".env", " K=skipped\nK = skipped\nK=\t first \nK=second\n");
  EXPECT_EQ(world.service._read_env_value(root / ".env", "K"), "first");
  EXPECT_EQ(world.service._read_env_value(root / ".env", "L"), std::nullopt);
  EXPECT_THROW(world.service._read_env_value(root / ".env.example", "K"), domain::AppProjectError);
}

TEST(EnvInitialiser, RunsTheTemplatesScriptWithTheConfiguredPython) {
  TempDir dir;
  const fs::path root = dir / "project";
  write_file(root / "scripts" / "init_env.py", "");
  // The fake python3 records its first argument and its working directory, which shows the script
  // path passed and the project root as cwd.
  corvix::testing::write_script(dir / "bin" / "python3",
                                "printf '%s|%s' \"$1\" \"$PWD\" > '" + (dir / "bin" / "ran").string() + "'");
  corvix::testing::write_script(dir / "other" / "py", "exit 3");

  ServiceWorld world;
  world.system->extra_env["PATH"] = (dir / "bin").string();
  world.service._initialize_env(root);
  EXPECT_EQ(read_file(dir / "bin" / "ran"), (root / "scripts" / "init_env.py").string() + "|" + root.string());

  // PYTHON_ENV_VAR takes precedence over PATH; its script exits 3, and that code appears in the
  // message along with the stage.
  world.system->extra_env[std::string(PYTHON_ENV_VAR)] = (dir / "other" / "py").string();
  const auto error = app_error_of([&] { world.service._initialize_env(root); });
  EXPECT_EQ(error.message(), "本地环境配置生成失败。 阶段：env_initialize，退出码：3。");
  EXPECT_EQ((*error.detail())["stage"], "env_initialize");

  // The env var still points at the failing script, so this success shows that an explicit
  // options.python wins over it.
  TestService given(DevServiceOptions{.system = world.system, .python = (dir / "bin" / "python3").string()});
  given._initialize_env(root);
}

TEST(EnvInitialiser, APythonThatIsNowhereFailsToStart) {
  TempDir dir;
  ServiceWorld world;
  world.system->extra_env["PATH"] = (dir / "empty").string();
  // An empty PYTHON_ENV_VAR falls back to python3 on PATH, which is absent here. A process that
  // never starts gives the message without an exit code, and the detail records the intended
  // command.
  world.system->extra_env[std::string(PYTHON_ENV_VAR)] = "";
  const auto error = app_error_of([&] { world.service._initialize_env(dir.path()); });
  EXPECT_EQ(error.message(), "本地环境配置生成失败。 阶段：env_initialize。");
  EXPECT_EQ((*error.detail())["command"], "python3 " + (dir / "scripts" / "init_env.py").string());
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
