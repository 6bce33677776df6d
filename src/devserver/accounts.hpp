// The accounts file: account names and their Argon2id hashes, one JSON object, replaced whole
// under a lock by every change.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace cairnlight::devserver {

// Account name to its Argon2id hash string.
using AccountBook = std::map<std::string, std::string>;

std::expected<AccountBook, std::string> load_accounts(const std::string& path);

// Adds or replaces one account; the file is rewritten whole (temporary file, then rename) and
// left readable by its owner only.
std::expected<void, std::string> save_account(const std::string& path, const std::string& name,
                                              const std::string& hash);

// Removes one account under the same lock; false when there is no such account.
std::expected<bool, std::string> remove_account(const std::string& path, const std::string& name);

// Argon2id with the interactive limits; wipes the caller's copy of the password.
std::expected<std::string, std::string> hash_password(std::string& password);

// Why `name` cannot be an account name, or nothing when it can.
std::expected<void, std::string> check_account_name(std::string_view name);

}  // namespace cairnlight::devserver
