#include "accounts.hpp"

#include <sodium.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "options.hpp"
#include "platform/lock.hpp"
#include "platform/regular_file.hpp"
#include "state_file.hpp"

namespace cairnlight::devserver {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kMaxAccountsFile = 16 * 1024 * 1024;

}  // namespace

std::expected<AccountBook, std::string> load_accounts(const std::string& path) {
  auto text = read_small_file(path, kMaxAccountsFile);
  if (!text) return std::unexpected("cannot read accounts file: " + text.error());
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected("accounts file " + path + " is damaged");
  AccountBook book;
  for (const auto& [name, hash] : doc.items()) {
    // Only hashes are ever stored; anything else was edited in by hand and is not trusted.
    if (!hash.is_string() || !hash.get_ref<const std::string&>().starts_with("$argon2id$")) {
      return std::unexpected("accounts file " + path + " is damaged");
    }
    book.emplace(name, hash.get<std::string>());
  }
  return book;
}

namespace {

// Reads the accounts file, lets `change` edit it, and writes it back, all under the lock.
// Two runs that each read the file and write it back would otherwise keep only one change; the
// lock file lives beside the accounts file because that is replaced by rename.
std::expected<void, std::string> edit_accounts(const std::string& path,
                                               const std::function<bool(Json&)>& change) {
  auto lock = platform::FileLock::acquire(path + ".lock");
  if (!lock) return std::unexpected("cannot lock " + path + ".lock: " + lock.error());
  bool missing = false;
  auto text = read_small_file(path, kMaxAccountsFile, &missing);
  if (!text) return std::unexpected(text.error());
  Json doc = Json::object();
  if (!missing) {
    doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object()) return std::unexpected("accounts file " + path + " is damaged");
  }
  if (!change(doc)) return {};
  auto written = platform::replace_file(path, doc.dump(2) + "\n", 0600);
  if (!written) return std::unexpected("cannot write " + path + ": " + written.error());
  return {};
}

}  // namespace

std::expected<void, std::string> save_account(const std::string& path, const std::string& name,
                                              const std::string& hash) {
  return edit_accounts(path, [&](Json& doc) {
    doc[name] = hash;
    return true;
  });
}

std::expected<bool, std::string> remove_account(const std::string& path, const std::string& name) {
  bool found = false;
  auto edited = edit_accounts(path, [&](Json& doc) {
    found = doc.erase(name) > 0;
    return found;
  });
  if (!edited) return std::unexpected(edited.error());
  return found;
}

std::expected<std::string, std::string> hash_password(std::string& password) {
  char hash[crypto_pwhash_STRBYTES];
  int rc =
      crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE);
  sodium_memzero(password.data(), password.size());
  password.clear();
  if (rc != 0) return std::unexpected(std::string("cannot hash the password (out of memory)"));
  return std::string(hash);
}

std::expected<void, std::string> check_account_name(std::string_view name) {
  if (name.empty()) return std::unexpected("the account name must not be empty");
  if (!is_utf8(name)) return std::unexpected("the account name must be UTF-8 text");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected("the account name must not contain control characters");
    }
  }
  return {};
}

}  // namespace cairnlight::devserver
