/*
 * Works out where the accounts database lies, opens it, and makes the checks and hashes that an
 * account needs before it is stored. open_accounts asks database_of for the path and then moves an
 * accounts file's content into the store, if one is configured. The functions keep no state
 * between calls and report failures as text for the operator.
 */
#include "accounts.hpp"

#include <sodium.h>

#include "log.hpp"
#include "options.hpp"

namespace cairnlight::devserver {

// A named database wins; without one, accounts_file must be set, as it is read unchecked. Only a
// ".json" ending is replaced: "players.txt" gives "players.txt.sqlite".
std::string database_of(const AccountsLocation& location) {
  if (location.database) return *location.database;
  std::string path = *location.accounts_file;
  if (path.ends_with(".json")) path.resize(path.size() - 5);
  return path + ".sqlite";
}

std::expected<std::unique_ptr<Store>, std::string> open_accounts(const AccountsLocation& location,
                                                                 bool file_required) {
  auto store = Store::open(database_of(location));
  if (!store) return std::unexpected(store.error());
  if (location.accounts_file) {
    auto moved = (*store)->take_over_accounts_file(*location.accounts_file, false);
    if (!moved) return std::unexpected(moved.error());
    // The file may be long gone once taken over, or never have existed when add-user made the
    // database; with no account anywhere the name is more likely mistyped.
    if (file_required && *moved == 0) {
      auto names = (*store)->account_names();
      if (!names) return std::unexpected(names.error());
      if (names->empty()) {
        // The first call let a missing file pass. This one asks for it strictly, so that a
        // mistyped name ends in an error and not in a server without accounts.
        auto again = (*store)->take_over_accounts_file(*location.accounts_file, true);
        if (!again) return std::unexpected(again.error());
      }
    }
    if (*moved > 0) {
      log_line("took over " + std::to_string(*moved) + " accounts from " + *location.accounts_file +
               " into " + (*store)->name() + "; the accounts file is no longer read");
    }
  }
  return store;
}

// The result is a zero-terminated string that carries its own salt and limits, so nothing else has
// to be stored to verify a password later.
std::expected<std::string, std::string> hash_password(std::string& password) {
  char hash[crypto_pwhash_STRBYTES];
  int rc =
      crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE);
  // Wiped before the result is looked at, so the password is gone from the caller's string on
  // failure too.
  sodium_memzero(password.data(), password.size());
  password.clear();
  if (rc != 0) return std::unexpected(std::string("cannot hash the password (out of memory)"));
  return std::string(hash);
}

std::expected<void, std::string> check_account_name(std::string_view name) {
  if (name.empty()) return std::unexpected("the account name must not be empty");
  if (!is_utf8(name)) return std::unexpected("the account name must be UTF-8 text");
  // Bytes are taken as unsigned: the bytes of multi-byte UTF-8 characters are 0x80 and up, and as
  // negative chars they would count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected("the account name must not contain control characters");
    }
  }
  return {};
}

}  // namespace cairnlight::devserver
