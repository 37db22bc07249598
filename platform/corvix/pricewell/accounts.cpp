/*
 * Loads Pricewell API accounts and chooses one for each request. load_accounts reads either a
 * private JSON accounts file or a key setting (JSON or a separated list), validates each entry and
 * refuses duplicates. PricewellApiKeyProvider loads the accounts lazily on first use under its
 * mutex and keeps a cooling deadline for each account. get_default hands out the first account
 * that is neither cooling nor excluded. report_success clears that deadline, and report_failure
 * sets it, using a short quota's refill time in place of the configured cooldown.
 */
#include "corvix/pricewell/accounts.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/regular_file.h"
#include "corvix/support/text.h"

namespace corvix::pricewell::accounts {
namespace {

namespace fs = std::filesystem;
using domain::PricewellConfigError;

constexpr const char* kNoAccounts = "未配置 Pricewell API 账号：请设置 CORVIX_PRICEWELL_ACCOUNTS_FILE 或 CORVIX_PRICEWELL_API_KEYS";

// Refuses, in this order: a file that cannot be opened as a regular file, one whose mode grants
// any group or other bit (0640 fails, 0600 passes), one owned by neither the effective user nor
// root, and one larger than MAX_ACCOUNTS_FILE_BYTES, checked both before and while it is read.
std::string read_accounts_file(const fs::path& path) {
  support::RegularFile file = support::RegularFile::open(path);
  if (file.status() != support::RegularFile::Status::kOpen)
    throw PricewellConfigError("无法读取 Pricewell 账号文件（须为普通文件，不能是符号链接）：" + path.string() + "（" +
                               file.error().message() + "）");
  // The file holds keys: like an SSH key, it must not be open to others.
  if ((file.permissions() & 077) != 0)
    throw PricewellConfigError("Pricewell 账号文件权限过宽，只允许所有者读写：" + path.string() +
                               "（请执行 chmod 600）");
  if (file.owner() != ::geteuid() && file.owner() != 0)
    throw PricewellConfigError("Pricewell 账号文件不属于当前用户：" + path.string());
  const auto too_large = [&] {
    return PricewellConfigError("Pricewell 账号文件过大（超过 " + std::to_string(MAX_ACCOUNTS_FILE_BYTES >> 20) +
                                " MiB）：" + path.string());
  };
  if (file.size() > MAX_ACCOUNTS_FILE_BYTES) throw too_large();
  std::string content;
  char buffer[8192];
  std::error_code error;
  // One that grows while it is read is cut off at the cap all the same.
  while (const std::size_t n = file.read_some(buffer, sizeof buffer, error)) {
    content.append(buffer, n);
    if (content.size() > MAX_ACCOUNTS_FILE_BYTES) throw too_large();
  }
  if (error) throw PricewellConfigError("无法读取 Pricewell 账号文件：" + path.string() + "（" + error.message() + "）");
  return content;
}

// A key goes into a header line as it is, which would end at a NUL, CR or
// LF and take what follows as a header of its own: such a key is refused,
// never cut.
void refuse_control_characters(const std::string& api_key, const std::string& where) {
  // Bytes below 0x20 and DEL are refused. Bytes of multi-byte characters are negative as char but
  // pass, because the test casts to unsigned char.
  if (std::any_of(api_key.begin(), api_key.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    throw PricewellConfigError(where + "的 api_key 含有控制字符");
}

std::vector<PricewellApiKey> accounts_from_document(const Json& document, const std::string& source) {
  // A bare array is the account list itself; an object must carry the list under "accounts".
  const Json* list = &document;
  if (document.is_object()) {
    const auto it = document.find("accounts");
    if (it == document.end()) throw PricewellConfigError(source + " 缺少 accounts 列表");
    list = &*it;
  }
  if (!list->is_array()) throw PricewellConfigError(source + " 的 accounts 必须是列表");
  std::vector<PricewellApiKey> out;
  std::size_t position = 0;
  for (const Json& entry : *list) {
    ++position;
    const std::string where = source + " 第 " + std::to_string(position) + " 个账号";
    if (!entry.is_object()) throw PricewellConfigError(where + "必须是对象");
    PricewellApiKey key;
    const auto api_key = entry.find("api_key");
    // A key made only of spaces counts as missing, and the key that is stored is the trimmed one.
    if (api_key == entry.end() || !api_key->is_string() || support::trim(api_key->get<std::string>()).empty())
      throw PricewellConfigError(where + "缺少 api_key");
    key.api_key = support::trim(api_key->get<std::string>());
    refuse_control_characters(key.api_key, where);
    if (const auto id = entry.find("account_id"); id != entry.end() && !id->is_null()) {
      std::optional<std::int64_t> value;
      try {
        // Floats and booleans are refused here even where account_id_value would accept them (2.0,
        // true), so only integers and integer strings pass. A negative value or a string such as
        // "x" fails with the same message.
        if (id->is_number_float() || id->is_boolean()) throw std::invalid_argument("not an integer");
        value = account_id_value(*id);
      } catch (const std::invalid_argument&) {
      }
      if (!value || *value < 0) throw PricewellConfigError(where + "的 account_id 必须是不小于 0 的整数");
      // The original JSON is kept, so "12" stays a string. Its numeric value is recomputed
      // wherever it is compared, which makes "12" and 12 collide in check_unique.
      key.account_id = *id;
    }
    if (const auto label = entry.find("label"); label != entry.end() && !label->is_null()) {
      if (!label->is_string()) throw PricewellConfigError(where + "的 label 必须是文本");
      key.label = label->get<std::string>();
    }
    out.push_back(std::move(key));
  }
  return out;
}

std::vector<PricewellApiKey> accounts_from_key_list(const std::string& text) {
  std::vector<PricewellApiKey> out;
  std::string current;
  // Empty tokens, such as those between ", ;" separators, are dropped: "a, b;c" yields three keys
  // with account ids 1, 2 and 3 by position.
  const auto flush = [&] {
    if (current.empty()) return;
    PricewellApiKey key;
    key.api_key = std::move(current);
    key.account_id = static_cast<std::int64_t>(out.size() + 1);
    refuse_control_characters(key.api_key, std::string(config::API_KEYS_ENV) + " 第 " + std::to_string(out.size() + 1) + " 个账号");
    out.push_back(std::move(key));
    current.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

void check_unique(const std::vector<PricewellApiKey>& accounts, const std::string& source) {
  // Counts the ids and keys already seen; the second occurrence of either throws. A repeated key
  // is reported by the later account's label, never by the key itself.
  std::map<std::int64_t, int> ids;
  std::map<std::string, int> keys;
  for (const auto& account : accounts) {
    // Accounts without an id are left out of the id check.
    if (auto id = account_id_value(account.account_id); id && ids[*id]++ > 0)
      throw PricewellConfigError(source + " 中 account_id " + std::to_string(*id) + " 重复");
    if (keys[account.api_key]++ > 0) {
      std::string name = account.label ? *account.label : "";
      throw PricewellConfigError(source + " 中有重复的 api_key" + (name.empty() ? "" : "（账号 " + name + "）"));
    }
  }
}

}  // namespace

Json PricewellApiKey::to_public_dict() const {
  Json out = Json::object();
  out["account_id"] = account_id;
  out["label"] = label ? Json(*label) : Json(nullptr);
  return out;
}

void ApiKeyProvider::report_success(const PricewellApiKey&, const Json&) {}
void ApiKeyProvider::report_failure(const PricewellApiKey&, const std::exception&, const std::optional<Json>&) {}

std::optional<std::int64_t> account_id_value(const Json& account_id) {
  // null gives nullopt; every other form converts or throws std::invalid_argument. true is 1,
  // unsigned values above INT64_MAX throw, and finite floats below 9.2e18 in magnitude are
  // truncated toward zero (3.7 gives 3).
  if (account_id.is_null()) return std::nullopt;
  if (account_id.is_boolean()) return account_id.get<bool>() ? 1 : 0;
  if (account_id.is_number_integer()) return account_id.get<std::int64_t>();
  if (account_id.is_number_unsigned()) {
    const auto v = account_id.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) throw std::invalid_argument("account id out of range");
    return static_cast<std::int64_t>(v);
  }
  if (account_id.is_number_float()) {
    const double v = account_id.get<double>();
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) throw std::invalid_argument("account id is not a whole number");
    return static_cast<std::int64_t>(v);
  }
  // Strings are trimmed and may carry one leading '+': " +42 " gives 42 and "-3" gives -3. "",
  // "4x" and values beyond int64 fall through to the throw.
  if (account_id.is_string()) {
    const std::string text = support::trim(account_id.get<std::string>());
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) return value;
  }
  throw std::invalid_argument("account id is not an integer: " + support::dump_compact(account_id));
}

std::vector<PricewellApiKey> load_accounts(const config::PricewellSettings& settings) {
  std::vector<PricewellApiKey> accounts;
  std::string source;
  // The file takes precedence; the key setting is read only when no file is configured.
  if (settings.accounts_file) {
    source = "账号文件 " + settings.accounts_file->string();
    Json document;
    try {
      // Only JSON parse errors are caught here; the file checks throw their own
      // PricewellConfigError, which passes through unchanged.
      document = support::parse_json_text(read_accounts_file(*settings.accounts_file));
    } catch (const support::JsonReadError&) {
      // The reader's message may quote the document, which holds keys.
      throw PricewellConfigError(source + " 不是有效的 JSON");
    }
    accounts = accounts_from_document(document, source);
  } else if (settings.api_keys) {
    source = std::string(config::API_KEYS_ENV);
    const std::string text = support::trim(*settings.api_keys);
    // A leading brace or bracket selects JSON; anything else is split as a plain key list.
    if (text.starts_with('{') || text.starts_with('[')) {
      Json document;
      try {
        document = support::parse_json_text(text);
      } catch (const support::JsonReadError&) {
        throw PricewellConfigError(source + " 不是有效的 JSON");
      }
      accounts = accounts_from_document(document, source);
    } else {
      accounts = accounts_from_key_list(text);
    }
  }
  // With neither setting, the message explains how to configure accounts; when a source yields no
  // accounts, the message names that source.
  if (accounts.empty()) throw PricewellConfigError(source.empty() ? kNoAccounts : source + " 中没有账号");
  check_unique(accounts, source);
  return accounts;
}

PricewellApiKeyProvider::PricewellApiKeyProvider(config::PricewellSettings settings, ProviderOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

std::chrono::steady_clock::time_point PricewellApiKeyProvider::now() const {
  // A configured clock replaces the steady clock for every cooldown comparison.
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::vector<PricewellApiKeyProvider::Account>& PricewellApiKeyProvider::accounts() {
  // Loaded once, on first use; callers take mutex_ first. If load_accounts throws, accounts_ stays
  // empty and the next call tries again. Each account starts with a default cooling time that is
  // never later than now, so it is available at once.
  if (!accounts_) {
    std::vector<Account> loaded;
    for (auto& key : load_accounts(settings_)) {
      auto id = account_id_value(key.account_id);
      loaded.push_back({std::move(key), id, {}});
    }
    accounts_ = std::move(loaded);
  }
  return *accounts_;
}

std::optional<std::size_t> PricewellApiKeyProvider::account_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accounts().size();
}

std::vector<std::string> PricewellApiKeyProvider::known_api_keys() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> keys;
  for (const Account& account : accounts()) keys.push_back(account.key.api_key);
  return keys;
}

PricewellApiKey PricewellApiKeyProvider::get_default(const std::set<std::int64_t>* exclude_account_ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Accounts are tried in load order, and the first one that is neither excluded nor cooling wins.
  // If all the remaining ones are cooling, the one whose cooldown ends soonest is returned anyway.
  // It throws only when every account is excluded, and accounts without an id can never be
  // excluded.
  const auto t = now();
  const Account* chosen = nullptr;
  for (const Account& account : accounts()) {
    if (exclude_account_ids && account.id && exclude_account_ids->contains(*account.id)) continue;
    if (account.cooling_until <= t) return account.key;
    if (!chosen || account.cooling_until < chosen->cooling_until) chosen = &account;
  }
  if (chosen) return chosen->key;
  throw PricewellConfigError("没有可用的 Pricewell 账号：已配置的账号都已尝试过");
}

PricewellApiKeyProvider::Account* PricewellApiKeyProvider::find(const PricewellApiKey& credential) {
  // Matches by api_key and never loads the accounts, so a report that arrives before any load is
  // ignored.
  if (!accounts_) return nullptr;
  for (Account& account : *accounts_)
    if (account.key.api_key == credential.api_key) return &account;
  return nullptr;
}

void PricewellApiKeyProvider::report_success(const PricewellApiKey& credential, const Json&) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Success clears the cooldown, so the account is available again at once.
  if (Account* account = find(credential)) account->cooling_until = {};
}

void PricewellApiKeyProvider::report_failure(const PricewellApiKey& credential, const std::exception&,
                                             const std::optional<Json>& quota) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account* account = find(credential);
  if (!account) return;
  auto cooldown = options_.cooldown;
  // A short quota says itself when tokens come back.
  if (quota && quota->is_object()) {
    const auto refill = quota->find("refillIn");
    if (refill != quota->end() && refill->is_number() && !refill->is_boolean()) {
      const double ms = refill->get<double>();
      if (std::isfinite(ms) && ms >= 0 && ms < 86'400'000.0)
        cooldown = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
  }
  // The deadline is measured from now and replaces any earlier deadline, even one that was later.
  account->cooling_until = now() + cooldown;
}

}  // namespace corvix::pricewell::accounts
