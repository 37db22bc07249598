// A machine of our own making for the install flows: the real download hosts
// served over HTTPS on 127.0.0.1 (plain HTTP on port 80) with a throw-away
// certificate, a search path of fake programs that log their arguments and
// environment, a temporary-files directory to watch, and short time-outs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "corvix/support/text.h"
#include "testing/loopback_server.h"
#include "tolvane_fixture.h"

namespace corvix::app::services::tolvane::testing {

namespace fs = std::filesystem;
using corvix::testing::read_file;
using corvix::testing::write_file;
using corvix::testing::write_script;

inline const std::vector<std::string> kServedHosts = {
    "git-scm.com", "github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com",
    "evil.example.com", "www.github.com", "gitforwindows.org",
};

inline const std::string kInstallerUrl =
    "https://github.com/git-for-windows/git/releases/download/v2.47.1.windows.1/Git-2.47.1-64-bit.exe";
inline const std::string kAssetUrl = "https://release-assets.githubusercontent.com/asset/Git-2.47.1-64-bit.exe";
inline const std::string kSubject = "CN=Johannes Schindelin, O=Johannes Schindelin, S=Nordrhein-Westfalen, C=DE";

// The keys of an ordered record, in order.
inline std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The lines of a file; empty when it does not exist.
inline std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class InstallWorld : public ::testing::Test {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  InstallWorld() {
    fs::create_directories(bin());
    fs::create_directories(tmp());
    fs::create_directories(logs());
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      std::string host = support::ascii_lower(req.get_header_value("Host"));
      host = host.substr(0, host.find(':'));
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = routes_.find(host + req.path);
        if (it != routes_.end()) handler = it->second;
      }
      if (handler) handler(req, res);
      else res.status = 404;
    };
    https_.http().Get("(.*)", route);
    http_.http().Get("(.*)", route);
    https_.start();
    http_.start();
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path logs() const { return dir_ / "logs"; }
  fs::path local_app_data() const { return dir_ / "local"; }
  fs::path installed_git() const { return local_app_data() / "Programs/Git/cmd/git.exe"; }

  // "https://host/path" (or http) answers through `handler`.
  void serve(const std::string& url, Handler handler) {
    auto scheme_end = url.find("://");
    std::string rest = url.substr(scheme_end + 3);
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[rest.substr(0, rest.find('/')) + rest.substr(rest.find('/'))] = std::move(handler);
  }
  void serve_body(const std::string& url, std::string body, std::string type = "application/octet-stream") {
    serve(url, [body, type](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); });
  }
  void serve_redirect(const std::string& url, std::string location, int status = 302) {
    serve(url, [location, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
    });
  }
  void serve_page(const std::string& html) {
    serve_body("https://git-scm.com/install/windows", html, "text/html; charset=utf-8");
  }
  void serve_status(const std::string& url, int status) {
    serve(url, [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
  }

  // Requests of both servers, "host path" each (HTTPS first).
  std::vector<std::string> requests() const {
    auto all = https_.requests();
    for (auto& r : http_.requests()) all.push_back("http " + r);
    return all;
  }

  // A fake program on the process search path that logs its arguments (one
  // per line) to logs()/<name>.args and its environment to
  // logs()/<name>.env, appends "<name> <args>" to calls(), then runs `body`.
  void fake_program(const std::string& name, const std::string& body) { fake_program_at(bin() / name, body); }
  void fake_program_at(const fs::path& path, const std::string& body) {
    const std::string name = path.filename().string();
    write_script(path, "printf '%s\\n' \"$@\" > '" + (logs() / (name + ".args")).string() +
                           "'\n/usr/bin/env > '" + (logs() / (name + ".env")).string() + "'\necho \"" + name +
                           " $*\" >> '" + (logs() / "calls.log").string() + "'\n" + body);
  }
  std::vector<std::string> calls() const { return lines_of(logs() / "calls.log"); }
  std::vector<std::string> args_of(const std::string& name) const { return lines_of(logs() / (name + ".args")); }
  // The environment a fake program saw, without what the shell adds itself.
  std::vector<std::string> env_of(const std::string& name) const {
    std::vector<std::string> env;
    for (auto& line : lines_of(logs() / (name + ".env")))
      if (line.rfind("PWD=", 0) != 0 && line.rfind("SHLVL=", 0) != 0 && line.rfind("_=", 0) != 0) env.push_back(line);
    return env;
  }
  bool ran(const std::string& name) const { return fs::exists(logs() / (name + ".args")); }

  // PowerShell answering with `json` and `exit_code`.
  void fake_powershell(const std::string& json, int exit_code = 0, const std::string& name = "powershell.exe") {
    write_file(logs() / "signature.json", json);
    fake_program(name, "cat '" + (logs() / "signature.json").string() + "'\nexit " + std::to_string(exit_code));
  }
  void valid_signature() { fake_powershell(R"({"Status":"Valid","Subject":")" + kSubject + R"("})"); }

  // An installer script that logs like fake_program(), drops a git 2.47.1
  // under LOCALAPPDATA and exits with `exit_code`.
  std::string installer_script(int exit_code = 0, const std::string& extra = "") const {
    return "#!/bin/sh\n"
           "printf '%s\\n' \"$0\" \"$@\" > '" + (logs() / "installer.args").string() + "'\n"
           "env > '" + (logs() / "installer.env").string() + "'\n" + extra +
           "mkdir -p \"$LOCALAPPDATA/Programs/Git/cmd\"\n"
           "printf '#!/bin/sh\\necho git version 2.47.1.windows.1\\n' > \"$LOCALAPPDATA/Programs/Git/cmd/git.exe\"\n"
           "chmod +x \"$LOCALAPPDATA/Programs/Git/cmd/git.exe\"\n"
           "exit " + std::to_string(exit_code) + "\n";
  }

  // The official path: page link, redirect to the asset host, installer.
  void serve_official(const std::string& installer) {
    serve_page(R"(<html><body><a href=")" + kInstallerUrl + R"(">Download</a></body></html>)");
    serve_redirect(kInstallerUrl, kAssetUrl);
    serve_body(kAssetUrl, installer);
  }

  // A WinGet that drops the same git, or exits `exit_code` having printed
  // `stderr`.
  void fake_winget(int exit_code = 0, const std::string& name = "winget") {
    std::string body = exit_code == 0 ? "mkdir -p \"$LOCALAPPDATA/Programs/Git/cmd\"\n"
                                        "printf '#!/bin/sh\\necho git version 2.47.1\\n' > "
                                        "\"$LOCALAPPDATA/Programs/Git/cmd/git.exe\"\n"
                                        "chmod +x \"$LOCALAPPDATA/Programs/Git/cmd/git.exe\"\n"
                                      : "echo ' winget says no ' >&2\necho 'ignored stdout'\nexit " +
                                            std::to_string(exit_code);
    fake_program(name, body);
  }

  Environment windows_env() const {
    return {{"LOCALAPPDATA", local_app_data().string()}, {"PATH", "/usr/bin:/bin"}, {"SystemRoot", "C:\\Windows"}};
  }

  TolvaneOptions options(Environment env) const {
    std::vector<std::string> connect_to;
    for (const auto& host : kServedHosts) {
      connect_to.push_back(https_.connect_to(host, 443));
      connect_to.push_back(http_.connect_to(host, 80));
    }
    return {.environ = std::move(env),
            .system = "Windows",
            .machine = "AMD64",
            .fixed_root = dir_ / "fixed",
            .timeouts = {.page = std::chrono::milliseconds(2000),
                         .download = std::chrono::milliseconds(2000),
                         .powershell = std::chrono::milliseconds(3000),
                         .installer = std::chrono::milliseconds(3000),
                         .winget = std::chrono::milliseconds(3000),
                         .brew_probe = std::chrono::milliseconds(3000),
                         .brew_install = std::chrono::milliseconds(3000),
                         .port_install = std::chrono::milliseconds(3000),
                         .xcode_select = std::chrono::milliseconds(3000)},
            .http_test_hooks = {.ca_file = https_.ca_file(), .connect_to = connect_to}};
  }
  TolvaneOptions windows_options() const { return options(windows_env()); }

  // What is left of the flows' temporary directories.
  std::vector<std::string> temporary_leftovers() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp())) left.push_back(entry.path().filename().string());
    return left;
  }

  corvix::testing::TempDir dir_;
  corvix::testing::NoProxy no_proxy_;
  corvix::testing::ScopedEnv path_{"PATH", (dir_ / "bin").string()};
  corvix::testing::LoopbackServer https_{kServedHosts};
  corvix::testing::LoopbackServer http_;
  // After the servers, which make their own temporary directories.
  corvix::testing::ScopedEnv tmpdir_{"TMPDIR", (dir_ / "tmp").string()};

 private:
  std::mutex mutex_;
  std::map<std::string, Handler> routes_;
};

// What an AppGitError thrown by a call carried, its cause included.
struct Caught {
  std::string code;
  std::string message;
  std::optional<std::string> fix_hint;
  std::optional<Json> detail;
  Json dict;
  std::string cause;  // what() of the nested cause; "" when none
};

inline std::string cause_of(const std::exception& e);

// Runs `call` and reports the AppGitError it throws (failing the test when it
// throws none).
template <typename Call>
Caught caught(Call&& call) {
  try {
    call();
  } catch (const domain::AppGitError& e) {
    return {e.code(), e.message(), e.fix_hint(), e.detail(), e.to_dict(), cause_of(e)};
  }
  ADD_FAILURE() << "no AppGitError";
  return {};
}

// The exception nested in `e` as its cause, as text; "" when there is none.
inline std::string cause_of(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return cause.what();
  } catch (...) {
    return "?";
  }
  return "";
}

}  // namespace corvix::app::services::tolvane::testing
