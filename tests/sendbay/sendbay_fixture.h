// A small world for upload tests: a file-service stand-in on loopback that
// is also the Marlo back end, an environment without upload settings, a
// sleeper that records pauses instead of taking them, and an auth client
// that records what it is asked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvix/shared/sendbay.h"
#include "testing/fixtures.h"
#include "testing/loopback_server.h"
#include "testing/upload_server.h"

namespace corvix::shared::sendbay::testing {

class RecordingSleeper : public Sleeper {
 public:
  void sleep(std::chrono::duration<double> pause) override { pauses.push_back(pause.count()); }
  std::vector<double> pauses;
};

class FakeAuthClient : public auth::AuthClient {
 public:
  std::string get_token_by_session(const std::string& session_id, const std::string& alias) override {
    token_calls.emplace_back(session_id, alias);
    return "token-of-" + session_id;
  }
  auth::RequestAuth build_request_auth(const std::string& alias) override {
    auth_calls.push_back(alias);
    return request_auth;
  }
  std::vector<std::pair<std::string, std::string>> token_calls;
  std::vector<std::string> auth_calls;
  auth::RequestAuth request_auth;
};

// Unsets every variable the client reads, for the fixture's lifetime.
class CleanUploadEnvironment {
 private:
  corvix::testing::ScopedEnv endpoint_{std::string(ENV_FILE_UPLOAD_ENDPOINT), std::nullopt};
  corvix::testing::ScopedEnv field_{std::string(ENV_FILE_UPLOAD_FIELD), std::nullopt};
  corvix::testing::ScopedEnv folder_{std::string(ENV_FILE_UPLOAD_FOLDER), std::nullopt};
  corvix::testing::ScopedEnv public_{std::string(ENV_FILE_UPLOAD_PUBLIC), std::nullopt};
  corvix::testing::ScopedEnv retries_{std::string(ENV_FILE_UPLOAD_RETRIES), std::nullopt};
  corvix::testing::ScopedEnv marlo_{std::string(auth::ENV_MARLO_URL), std::nullopt};
  corvix::testing::ScopedEnv session_file_{std::string(auth::ENV_SESSION_FILE), std::nullopt};
};

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    corvix::testing::write_file(file_, "id,name\n1,widget\n");
  }

  // A client posting to the loopback server, with the fake auth client and
  // the recording sleeper unless `options` names others.
  FileUploadClient client(FileUploadClientOptions options = {}) {
    if (!options.endpoint) options.endpoint = server_.url("/v1/file/upload");
    if (!options.auth_client) options.auth_client = auth_;
    if (!options.sleeper) options.sleeper = sleeper_;
    return FileUploadClient(std::move(options));
  }

  CleanUploadEnvironment clean_;
  corvix::testing::NoProxy no_proxy_;
  corvix::testing::UploadServer server_;
  corvix::testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / "export.csv";
  std::shared_ptr<FakeAuthClient> auth_ = std::make_shared<FakeAuthClient>();
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
};

}  // namespace corvix::shared::sendbay::testing
