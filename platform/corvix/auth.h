// The platform's authentication client: where the Marlo back end is, and the
// credentials a request to it carries.
//
// The back end's base URL comes from CORVIX_MARLO_URL. A session id is
// exchanged for a bearer token at the back end; without one, the local
// login's session file supplies the credentials (see README, "Credentials").
// An AuthClient keeps nothing between calls; calls on one client from
// several threads are safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvix/shared/exceptions.h"
#include "corvix/support/http_client.h"

namespace corvix::auth {

inline constexpr std::string_view ENV_MARLO_URL = "CORVIX_MARLO_URL";
// A local back end: credentials never go to a host the user did not name.
inline constexpr std::string_view DEFAULT_MARLO_URL = "http://127.0.0.1:8000";
inline constexpr std::string_view ENV_SESSION_FILE = "CORVIX_SESSION_FILE";
// Under the home directory.
inline constexpr std::string_view DEFAULT_SESSION_FILE = ".corvix/session.json";
// The back end's route that trades a session for a token.
inline constexpr std::string_view SESSION_TOKEN_PATH = "/v1/auth/session/token";
// The cookie that carries a session id to the back end.
inline constexpr std::string_view SESSION_COOKIE = "brisaneUserToken";

// The caller's own credentials for a command run from a shell: a JWT and a
// back-end session id, never taken from the command line (any user of the
// machine could read them in the process list).
inline constexpr std::string_view ENV_JWT = "CORVIX_JWT";
inline constexpr std::string_view ENV_SESSION_ID = "CORVIX_SESSION_ID";

struct CallerCredentials {
  std::optional<std::string> jwt;
  std::optional<std::string> session_id;
};

// CORVIX_JWT and CORVIX_SESSION_ID, each when set and non-empty.
CallerCredentials caller_credentials_from_environment();

// MARLO_URL: the back end's base URL with its scheme, read from
// CORVIX_MARLO_URL at every call (an empty value counts as unset), else
// DEFAULT_MARLO_URL.
std::string marlo_url();

// The local login's session file: CORVIX_SESSION_FILE when set and
// non-empty, else DEFAULT_SESSION_FILE under $HOME; nullopt without either.
std::optional<std::filesystem::path> session_file_path();

// Header or cookie names to values; names compare exactly, case included.
using HeaderMap = std::map<std::string, std::string>;

struct RequestAuth {
  HeaderMap headers;
  HeaderMap cookies;
};

// The back end refused or could not be asked, or the session file is
// unusable. Messages never carry the session id or a token.
class AuthError : public ::corvix::shared::exceptions::RemoteError {
 public:
  static constexpr std::string_view CODE = "AUTH_ERROR";
  using RemoteError::RemoteError;
  std::string_view code() const noexcept override { return CODE; }
};

struct AuthClientOptions {
  // The back end's base URL; marlo_url() at each call when absent.
  std::optional<std::string> base_url;
  // The local login's session file; session_file_path() when absent.
  std::optional<std::filesystem::path> session_file;
  support::HttpClientOptions http;
};

class AuthClient {
 public:
  explicit AuthClient(AuthClientOptions options = {});
  virtual ~AuthClient();
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  // The bearer token of `session_id` for the system `alias`: one POST of
  // {"system": alias} to SESSION_TOKEN_PATH with the session in
  // SESSION_COOKIE; the token is read from "data.token", "data.access_token",
  // "token" or "access_token" of a 2xx JSON reply whose "code" (if any) is
  // 0 or 200. Throws AuthError; std::invalid_argument for a session id that
  // cannot be a cookie value (CR, LF, NUL, ";").
  virtual std::string get_token_by_session(const std::string& session_id, const std::string& alias);

  // The local login's credentials for `alias`: from the session file's
  // "token" an "Authorization: Bearer" header, from its "session_id" the
  // SESSION_COOKIE cookie. Both maps are empty when there is no session
  // file, and when it is not a regular file (a final link is followed)
  // owned by the user that only the user may read and write: such a file
  // is ignored with a warning on the logger "corvix.auth", since whoever
  // could plant it would choose whose account the request acts for.
  // Throws AuthError when a file that passes cannot be read or is not a
  // JSON object of texts.
  virtual RequestAuth build_request_auth(const std::string& alias);

 private:
  AuthClientOptions options_;
};

}  // namespace corvix::auth
