/*
 * Enforces a per-caller daily run limit around a tool. governed first works out the caller and the
 * UTC day on the loop. Then, on the blocking pool, take_one opens the caller's counter under an
 * exclusive flock, reads that day's count and, below the limit, stores count + 1. The tool runs
 * only after a grant. A failed, uncancelled run re-opens the counter under the lock and decrements
 * it. The lock lives only as long as a CounterFile, so charge and refund are separate critical
 * sections, and no lock is held while the tool runs.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "corvix/mcp/context.h"
#include "corvix/mcp/instrumentation.h"
#include "corvix/pricewell/config.h"
#include "corvix/support/atomic_file.h"
#include "corvix/support/decimal_integer.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/json_value_text.h"
#include "corvix/support/log.h"
#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/sha256.h"
#include "corvix/support/text.h"

namespace corvix::mcp::instrumentation {
namespace {

namespace fs = std::filesystem;
using corvix::support::runtime::run_blocking;

const corvix::support::Logger& quota_log() {
  static const corvix::support::Logger logger(LOGGER_NAME);
  return logger;
}

// Unset or blank gives the default of 100. Text that does not parse, or a negative number such as
// "-1", throws. "0" is accepted, and then every call is refused.
std::int64_t limit_from_environment() {
  const char* value = std::getenv(DAILY_RUN_LIMIT_ENV);
  if (!value || corvix::support::trim(value).empty()) return DEFAULT_DAILY_RUN_LIMIT;
  const std::optional<std::int64_t> limit = corvix::support::parse_decimal_integer(value);
  if (!limit || *limit < 0)
    throw std::invalid_argument(std::string(DAILY_RUN_LIMIT_ENV) + " 必须是不小于 0 的整数，当前值：" +
                                corvix::support::trim(value));
  return *limit;
}

// "YYYY-MM-DD" of the UTC day of `now`, and the seconds left of that day.
struct Day {
  std::string date;
  std::int64_t seconds_left = 0;
};

Day utc_day(std::chrono::system_clock::time_point now) {
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Floor modulo, so negative times also round down to the day start. For seconds = 90000,
  // day_start = 86400 and seconds_left = 86400 + 86400 - 90000 = 82800. For seconds = -1,
  // day_start = -86400 and seconds_left = 1.
  const std::int64_t day_start = seconds - (((seconds % 86400) + 86400) % 86400);
  const std::time_t t = static_cast<std::time_t>(day_start);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return Day{.date = text, .seconds_left = day_start + 86400 - seconds};
}

struct Settings {
  fs::path directory;
  std::int64_t daily_limit = 0;
};

// Reads the settings (BLOCKING: the output directory's settings).
Settings settings_of(const QuotaOptions& options) {
  Settings out;
  // Called inside take_one on each charge, so the environment limit and the output directory are
  // read again for every call.
  out.daily_limit = options.daily_limit ? *options.daily_limit : limit_from_environment();
  out.directory = options.directory ? *options.directory
                                    : corvix::pricewell::config::load_settings().output_dir / QUOTA_DIR_NAME;
  return out;
}

// The counter of one caller, under its lock for as long as it lives.
class CounterFile {
 public:
  // The file name is the first 32 hex digits of the user's SHA-256, so any user text maps to a
  // fixed-length name. The lock sits on a separate .lock file because the counter file is replaced
  // whole on each store.
  CounterFile(const fs::path& directory, const std::string& user) : user_(user) {
    fs::create_directories(directory);
    const std::string name = corvix::support::sha256_hex(user).substr(0, 32);
    path_ = directory / (name + ".json");
    const fs::path lock_path = directory / (name + ".lock");
    // O_NOFOLLOW refuses a symlink at the lock path; the lock file is created owner-only.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + lock_path.string());
    // Blocks until the exclusive lock is held, retrying after signal interruptions. On any other
    // error the descriptor is closed here, because the destructor does not run when a constructor
    // throws.
    while (::flock(lock_fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(lock_fd_);
      throw std::system_error(error, std::generic_category(), "cannot lock " + lock_path.string());
    }
  }
  // Closing the descriptor releases the flock.
  ~CounterFile() { ::close(lock_fd_); }
  CounterFile(const CounterFile&) = delete;
  CounterFile& operator=(const CounterFile&) = delete;

  // The runs counted for `date`; 0 for another day or no counter yet.
  std::int64_t used_on(const std::string& date) const {
    Json record;
    try {
      record = corvix::support::read_json_file(path_);
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::no_such_file_or_directory) return 0;
      throw;
    } catch (const corvix::support::JsonReadError& error) {
      quota_log().warning("quota counter %s is unreadable and starts again: %s", path_.string(), error.what());
      return 0;
    }
    // A record for another day counts as 0, so counts restart at UTC midnight without any cleanup.
    if (!record.is_object() || record.value("day", Json()) != date) return 0;
    const Json used = record.value("used", Json());
    // A non-integer or non-positive "used" counts as 0.
    return used.is_number_integer() && used.get<std::int64_t>() > 0 ? used.get<std::int64_t>() : 0;
  }

  void store(const std::string& date, std::int64_t used) const {
    Json record = Json::object();
    record["user"] = user_;
    record["day"] = date;
    record["used"] = used;
    corvix::support::write_file_atomically(path_, corvix::support::dump_pretty(record) + "\n",
                                          corvix::support::FileAccess::owner_only);
  }

 private:
  std::string user_;
  fs::path path_;
  int lock_fd_ = -1;
};

struct Charge {
  bool granted = false;
  std::int64_t used = 0;  // after the charge (or when refused, as found)
  Settings settings;
};

// Refused when used >= limit. With a limit of 100 and used at 100, the charge is not granted and
// reports 100. With used at 99, 100 is stored and the charge is granted.
Charge take_one(const QuotaOptions& options, const std::string& user, const std::string& date) {
  Charge charge;
  charge.settings = settings_of(options);
  const CounterFile counter(charge.settings.directory, user);
  charge.used = counter.used_on(date);
  if (charge.used >= charge.settings.daily_limit) return charge;
  charge.used += 1;
  counter.store(date, charge.used);
  charge.granted = true;
  return charge;
}

// Re-reads under the lock and never goes below 0. Because it uses the charge's date, a refund
// after midnight finds the new day's record, reads 0, and leaves it untouched.
void give_back(const Settings& settings, const std::string& user, const std::string& date) {
  const CounterFile counter(settings.directory, user);
  const std::int64_t used = counter.used_on(date);
  if (used > 0) counter.store(date, used - 1);
}

Json exhausted(const Charge& charge, const Day& day) {
  Json error = Json::object();
  error["code"] = QUOTA_EXHAUSTED_CODE;
  error["message"] = "今日执行次数已用完（每日 " + std::to_string(charge.settings.daily_limit) +
                     " 次），请明天（UTC）再试";
  error["daily_limit"] = charge.settings.daily_limit;
  error["used"] = charge.used;
  // Seconds until the next UTC midnight, from 1 to 86400.
  error["retry_after_seconds"] = day.seconds_left;
  Json envelope = Json::object();
  envelope["success"] = false;
  envelope["data"] = nullptr;
  envelope["error"] = std::move(error);
  return envelope;
}

struct Quota {
  ToolCall tool;
  QuotaOptions options;
};

Task<Json> governed(std::shared_ptr<const Quota> quota, Json arguments) {
  const std::string user = quota_user();
  // The user and the day are fixed once, so the refund targets the same counter and day as the
  // charge.
  const Day day = utc_day(quota->options.clock ? quota->options.clock() : std::chrono::system_clock::now());
  // Captures the coroutine's locals by reference; they stay alive across the co_await.
  auto take = [&] { return take_one(quota->options, user, day.date); };
  const Charge charge = co_await run_blocking(std::move(take));
  if (!charge.granted) co_return exhausted(charge, day);

  // The exception is kept rather than handled in the catch, because co_await cannot appear inside
  // a handler, and the refund below needs it.
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await quota->tool(std::move(arguments));
  } catch (...) {
    failure = std::current_exception();
  }
  // Refunds when the tool raised anything other than a cancellation, or returned a non-success
  // result. A cancelled run keeps its count.
  if (failure ? !corvix::support::runtime::is_cancelled(failure) : !is_success_envelope(result)) {
    auto refund = [&] { give_back(charge.settings, user, day.date); };
    try {
      co_await run_blocking(std::move(refund));
    } catch (const corvix::support::runtime::Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      quota_log().error("the run of %s failed and its quota could not be given back: %s", user, error.what());
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

std::string quota_user() {
  const std::optional<Json> context = corvix::mcp::context::mcp_request_ctx.get();
  if (context && context->is_object()) {
    const auto email = context->find("email");
    if (email != context->end() && email->is_string()) {
      std::string normalized = corvix::support::ascii_lower(corvix::support::trim(email->get_ref<const std::string&>()));
      if (!normalized.empty()) return normalized;
    }
    const auto user_id = context->find("user_id");
    if (user_id != context->end() && (user_id->is_string() || user_id->is_number())) {
      std::string id = corvix::support::trim(corvix::support::json_value_text(*user_id));
      if (!id.empty()) return "user:" + id;
    }
  }
  return "local";
}

ToolCall quota_wrap(ToolCall tool, QuotaOptions options) {
  // One immutable Quota is shared by every call of the returned function.
  auto quota = std::make_shared<const Quota>(Quota{.tool = std::move(tool), .options = std::move(options)});
  return [quota](Json arguments) { return governed(quota, std::move(arguments)); };
}

}  // namespace corvix::mcp::instrumentation
