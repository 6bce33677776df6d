// Accounts: where they are kept (a database, or the one beside an accounts file it takes
// over), their names and their Argon2id hashes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "options.hpp"
#include "store.hpp"

namespace cairnlight::devserver {

// The database named, or else an SQLite file beside the accounts file: "accounts.json" gives
// "accounts.sqlite".
std::string database_of(const AccountsLocation& location);

// Opens the store and takes the accounts file over into it (the first time only). A missing
// accounts file is an error only when `file_required` and the database holds no account.
std::expected<std::unique_ptr<Store>, std::string> open_accounts(const AccountsLocation& location,
                                                                 bool file_required);

// Argon2id with the interactive limits; wipes the caller's copy of the password.
std::expected<std::string, std::string> hash_password(std::string& password);

// Why `name` cannot be an account name, or nothing when it can.
std::expected<void, std::string> check_account_name(std::string_view name);

}  // namespace cairnlight::devserver
