/*
 * Sets up the backend from the serve options and checks passwords for it. create makes the dummy
 * hash, token key and proxy list, then takes one of two forms: a builds directory with a stored
 * accounts database, or one fixed build with its account held in memory. Both are reached through
 * the Catalog interface, so the code behind it need not know which form runs. verify then uses the
 * store and the dummy hash that create put in place.
 */
#include "backend.hpp"

#include <sys/stat.h>

#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/regular_file.hpp"
#include "statements.hpp"

namespace cairnlight::devserver {
namespace {

// The staging layout: the latest version and its build are looked up on every request.
class BuildsDirectory : public Catalog {
 public:
  explicit BuildsDirectory(std::string dir) : dir_(std::move(dir)) {}
  std::expected<std::string, ServeFailure> latest_version() override {
    return read_latest_version(dir_);
  }
  // The pointer is read afresh on each call, so a publish or a rollback takes effect with the next
  // request and needs no restart. Version and build come from that single read and so belong
  // together.
  std::expected<OpenBuild, ServeFailure> open_latest() override {
    auto version = read_latest_version(dir_);
    if (!version) return std::unexpected(version.error());
    return open_build(dir_, *version);
  }
  std::expected<OpenStoreFile, ServeFailure> open_latest_index() override {
    auto version = read_latest_version(dir_);
    if (!version) return std::unexpected(version.error());
    return open_build_index(dir_, *version);
  }
  std::expected<OpenStoreFile, ServeFailure> open_chunk(
      const platform::Sha256Digest& hash) override {
    return open_stored_chunk(dir_, hash);
  }
  std::expected<OpenStoreFile, ServeFailure> open_latest_statement_file(
      std::string_view suffix) override {
    auto version = read_latest_version(dir_);
    if (!version) return std::unexpected(version.error());
    return open_statement_file(dir_, *version, suffix);
  }
  // Opens the index and closes it again; a failure of any kind counts as having none.
  bool has_index(const std::string& version) override {
    return open_build_index(dir_, version).has_value();
  }

 private:
  std::string dir_;
};

// The one-account form: one build, opened and hashed at start-up. Every download reads the
// inode that was hashed, even if the path is replaced later.
class FixedBuild : public Catalog {
 public:
  explicit FixedBuild(OpenBuild build) : build_(std::move(build)) {}
  std::expected<std::string, ServeFailure> latest_version() override { return build_.version; }
  // Copies of the build share one descriptor through its shared_ptr, so it stays open while a
  // download still holds a copy. Index, chunks and statements fall back to the 404 answers of
  // Catalog.
  std::expected<OpenBuild, ServeFailure> open_latest() override { return build_; }

 private:
  OpenBuild build_;
};

std::expected<OpenBuild, std::string> open_fixed_build(const std::string& path,
                                                       const std::string& version) {
  // Takes the system's error text at the moment it is called, so it has to follow the failed call
  // directly.
  auto fail = [&](const std::string& what) {
    return std::unexpected("cannot " + what + " build " + path + ": " +
                           platform::last_system_error_text());
  };
  auto opened = platform::open_regular_file(path);
  // Error number 0 means that no system call failed but the path is the wrong kind of thing; the
  // text then completes the sentence "build ... is".
  if (!opened && opened.error().error_number == 0) {
    return std::unexpected("build " + path + " is " + opened.error().text);
  }
  if (!opened) return std::unexpected("cannot open build " + path + ": " + opened.error().text);
  auto file = std::make_shared<platform::UniqueFd>(std::move(*opened));
  const int fd = file->get();
  OpenBuild build{version, std::move(file), 0, {}};
  auto st = platform::stat_open(fd);
  if (!st) return fail("inspect");
  if (st->st_size == 0) return std::unexpected("build " + path + " is empty");
  build.size = static_cast<std::uint64_t>(st->st_size);
  auto hex = sha256_file_hex(fd, build.size);
  if (!hex) return std::unexpected("build " + path + ": " + hex.error());
  build.sha256_hex = *hex;
  return build;
}

}  // namespace

// The options are not const because the fixed form wipes the password in them once it is hashed.
// Each step returns its own error, and a Backend exists only when all of them succeeded.
std::expected<std::unique_ptr<Backend>, std::string> Backend::create(ServeOptions& options) {
  unsigned char random_bytes[32];
  randombytes_buf(random_bytes, sizeof random_bytes);
  // 32 random bytes become 64 hex digits, and hash_password wipes them after use, so nobody holds
  // a password that matches the dummy hash.
  std::string random_password = to_hex(random_bytes, sizeof random_bytes);
  auto dummy_hash = hash_password(random_password);
  if (!dummy_hash) return std::unexpected(dummy_hash.error());
  // Without a key file the tokens live as long as this process.
  TokenKey key = random_token_key();
  if (options.token_key_path) {
    auto loaded = load_or_create_token_key(*options.token_key_path);
    if (!loaded) return std::unexpected(loaded.error());
    key = *loaded;
  }

  auto proxies = TrustedProxies::parse(options.trusted_proxies);
  if (!proxies) return std::unexpected(proxies.error());

  if (options.staging()) {
    auto st = platform::stat_target(options.builds_dir);
    if (!st) {
      return std::unexpected("builds directory " + options.builds_dir + ": " +
                             platform::last_system_error_text());
    }
    if (!S_ISDIR(st->st_mode)) {
      return std::unexpected("builds directory " + options.builds_dir + " is not a directory");
    }
    auto store = open_accounts(options.accounts, /*file_required=*/true);
    if (!store) return std::unexpected(store.error());
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<Backend>(
        new Backend(std::move(*store), std::make_unique<BuildsDirectory>(options.builds_dir),
                    *dummy_hash, key, std::move(*proxies), options));
  }

  auto build = open_fixed_build(options.build_path, options.version);
  if (!build) return std::unexpected(build.error());
  auto hash = hash_password(options.password);
  if (!hash) return std::unexpected(hash.error());
  // The one account lives as long as the process, its counts and sessions with it.
  auto store = Store::open(":memory:");
  if (!store) return std::unexpected(store.error());
  // The user name and the e-mail address, if there is one, become two accounts with the same hash,
  // so either can be used to sign in. The null pointer stands for an address that was not given.
  for (const auto* name : {&options.user, options.email ? &*options.email : nullptr}) {
    if (!name) continue;
    if (auto put = (*store)->put_account(*name, *hash); !put) return std::unexpected(put.error());
  }
  return std::unique_ptr<Backend>(new Backend(std::move(*store),
                                              std::make_unique<FixedBuild>(std::move(*build)),
                                              *dummy_hash, key, std::move(*proxies), options));
}

// An error means that the store failed. An unknown name and a wrong password both give an empty
// optional, so the caller cannot tell them apart.
std::expected<std::optional<Account>, std::string> Backend::verify(const std::string& name,
                                                                   const std::string& password) {
  std::optional<Account> account;
  // A name no account can have is not looked up (the password is checked all the same).
  if (check_account_name(name)) {
    auto found = store_->find_account(name);
    if (!found) return std::unexpected(found.error());
    account = std::move(*found);
  }
  // Without an account the dummy hash is verified in its place, at the same cost.
  const std::string& hash = account ? account->password_hash : dummy_hash_;
  // Taken after the lookup, so only the memory-hungry hashing waits its turn, not the database
  // query.
  std::lock_guard lock(verify_mutex_);
  bool password_ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  // Also covers the dummy hash: there the account is empty already, so even a match could not sign
  // anyone in.
  if (!password_ok) account.reset();
  return account;
}

}  // namespace cairnlight::devserver
