// The backend's store and the sign-in throttle on both engines: SQLite in a scratch file and a
// real PostgreSQL server this program starts once (postgres_server.hpp). Every case runs on each.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "client_address.hpp"
#include "postgres_server.hpp"
#include "scratch_dir.hpp"
#include "store.hpp"
#include "throttle.hpp"

namespace {

using cairnlight::devserver::Account;
using cairnlight::devserver::open_accounts;
using cairnlight::devserver::Rotation;
using cairnlight::devserver::SignInThrottle;
using cairnlight::devserver::Store;
using cairnlight::testing::PostgresServer;
using cairnlight::testing::ScratchDir;
using cairnlight::testing::write_text;
using namespace std::chrono_literals;

constexpr const char* kHash =
    "$argon2id$v=19$m=65536,t=2,p=1$G/dW8GW7QjtGbXWzLYmLAw$9moKquinmdEnIsQbyY0cm/"
    "zKJj6UBTDz4T+pEMJUk8s";

PostgresServer* postgres = nullptr;

class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = PostgresServer::start(POSTGRES_BINDIR);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    postgres = server_.get();
  }
  void TearDown() override {
    postgres = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<PostgresServer> server_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

// A fresh, empty database of the engine the case runs on.
class StoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(sodium_init() >= 0, true);
    if (std::string(GetParam()) == "sqlite") {
      database_ = (dir_.path() / "backend.sqlite").string();
    } else {
      ASSERT_NE(postgres, nullptr) << "no PostgreSQL server";
      static int databases = 0;
      auto url = postgres->create_database("store_" + std::to_string(++databases));
      ASSERT_TRUE(url) << url.error();
      database_ = *url;
    }
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }

  std::unique_ptr<Store> open() {
    auto store = Store::open(database_);
    EXPECT_TRUE(store) << store.error();
    return store ? std::move(*store) : nullptr;
  }

  Account account(const std::string& name) {
    auto found = store_->find_account(name);
    EXPECT_TRUE(found) << found.error();
    return found && *found ? **found : Account{};
  }

  ScratchDir dir_;
  std::string database_;
  std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

// Opened again, and by several processes' worth of connections at once, the schema is migrated
// once; a database from a newer program is refused rather than written to.
TEST_P(StoreTest, MigratesOnceAndRefusesANewerSchema) {
  std::vector<std::thread> openers;
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    openers.emplace_back([&] {
      if (Store::open(database_)) ++opened;
    });
  }
  for (auto& t : openers) t.join();
  EXPECT_EQ(opened, 4);
  ASSERT_TRUE(store_->put_account("ada", kHash));
  auto again = open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->account_names().value_or(std::vector<std::string>{}),
            std::vector<std::string>{"ada"});

  auto connection = cairnlight::devserver::sql::connect(database_);
  ASSERT_TRUE(connection) << connection.error();
  auto versions = (*connection)->run("SELECT version FROM schema_migrations");
  ASSERT_TRUE(versions) << versions.error();
  EXPECT_EQ(versions->size(), 1u);
  ASSERT_TRUE((*connection)->run("INSERT INTO schema_migrations VALUES (99, 0)"));
  auto newer = Store::open(database_);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().find("schema version 99 is newer"), std::string::npos) << newer.error();
}

// Every password set gives the account a generation never used before, also after the account
// was removed and made again, so that no earlier token comes back to life.
TEST_P(StoreTest, AccountsAndTheirGenerations) {
  auto first = store_->put_account("ada", kHash);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(store_->put_account("Zoë", kHash));
  ASSERT_TRUE(store_->put_account("bob", kHash));
  EXPECT_EQ(account("ada").password_hash, kHash);
  EXPECT_EQ(account("ada").generation, *first);
  EXPECT_EQ(account("Zoë").name, "Zoë");
  EXPECT_EQ(store_->account_names().value(), (std::vector<std::string>{"Zoë", "ada", "bob"}));

  auto changed = store_->put_account("ada", kHash);
  ASSERT_TRUE(changed);
  EXPECT_GT(*changed, *first);
  EXPECT_EQ(store_->remove_account("ada").value_or(false), true);
  EXPECT_EQ(store_->remove_account("ada").value_or(true), false);
  EXPECT_FALSE(store_->find_account("ada").value().has_value());
  auto again = store_->put_account("ada", kHash);
  ASSERT_TRUE(again);
  EXPECT_GT(*again, *changed);

  // Exactly the name: no case folding, no trimming, no cut at a NUL.
  for (const std::string& other :
       {std::string("ADA"), std::string("ada "), std::string("ada\0x", 5)}) {
    SCOPED_TRACE(other);
    auto found = store_->find_account(other);
    EXPECT_TRUE(!found || !found->has_value());
  }
}

// An accounts file of earlier versions moves in once; after that it is not read at all.
TEST_P(StoreTest, TakesOverAnAccountsFileOnce) {
  const auto file = dir_.path() / "accounts.json";
  ASSERT_TRUE(store_->put_account("bob", "$argon2id$kept"));
  write_text(file, nlohmann::json{{"ada", kHash}, {"bob", kHash}}.dump());
  auto moved = store_->take_over_accounts_file(file.string(), true);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(account("ada").password_hash, kHash);
  EXPECT_EQ(account("bob").password_hash, "$argon2id$kept") << "the database's account wins";
  write_text(file, "damaged");
  EXPECT_EQ(store_->take_over_accounts_file(file.string(), true).value_or(-1), 0);

  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool required;
    const char* error;  // null: nothing moved, no error
  } cases[] = {
      {"clear-text password", R"({"eve":"hunter2"})", true, "damaged"},
      {"not an object", "[]", true, "damaged"},
      {"name with a control character", R"({"e\u0001ve":")" + std::string(kHash) + "\"}", true,
       "damaged"},
      {"missing, required", std::nullopt, true, "No such file"},
      {"missing, not required", std::nullopt, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto other = dir_.path() / (std::string(c.name) + ".json");
    if (c.content) write_text(other, *c.content);
    auto r = store_->take_over_accounts_file(other.string(), c.required);
    if (!c.error) {
      EXPECT_EQ(r.value_or(-1), 0);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  EXPECT_EQ(store_->account_names().value(), (std::vector<std::string>{"ada", "bob"}));
}

// A refresh token is taken once; the same one again ends its family, and with it the family's
// access tokens. A new password or a removed account ends every family of the account.
TEST_P(StoreTest, RefreshFamilies) {
  const std::int64_t generation = store_->put_account("ada", kHash).value();
  const std::int64_t end = 1LL << 50;
  ASSERT_TRUE(store_->start_family("f1", "ada", generation, end));
  ASSERT_TRUE(store_->start_family("f2", "ada", generation, end));
  EXPECT_TRUE(store_->access_allowed("ada", generation, "f1").value());
  EXPECT_FALSE(store_->access_allowed("ada", generation + 1, "f1").value());
  EXPECT_FALSE(store_->access_allowed("bob", generation, "f1").value());
  EXPECT_FALSE(store_->access_allowed("ada", generation, "unknown").value());

  EXPECT_EQ(store_->rotate_family("f1", "ada", generation, 0, end).value(), Rotation::kRotated);
  EXPECT_EQ(store_->rotate_family("f1", "ada", generation, 1, end).value(), Rotation::kRotated);
  EXPECT_EQ(store_->rotate_family("f1", "bob", generation, 2, end).value(), Rotation::kRefused);
  EXPECT_EQ(store_->rotate_family("f1", "ada", generation, 1, end).value(), Rotation::kReused);
  EXPECT_EQ(store_->rotate_family("f1", "ada", generation, 2, end).value(), Rotation::kRefused)
      << "the current token of a revoked family";
  EXPECT_FALSE(store_->access_allowed("ada", generation, "f1").value());
  EXPECT_TRUE(store_->access_allowed("ada", generation, "f2").value()) << "other sign-ins stay";

  // Two instances taking the same token at once: one wins, the other is a reuse.
  std::vector<std::thread> racers;
  std::atomic<int> rotated{0}, reused{0};
  for (int i = 0; i < 2; ++i) {
    racers.emplace_back([&] {
      auto r = store_->rotate_family("f2", "ada", generation, 0, end);
      if (r && *r == Rotation::kRotated) ++rotated;
      if (r && *r == Rotation::kReused) ++reused;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(rotated, 1);
  EXPECT_EQ(reused, 1);

  ASSERT_TRUE(store_->start_family("f3", "ada", generation, end));
  const std::int64_t next = store_->put_account("ada", kHash).value();
  EXPECT_FALSE(store_->access_allowed("ada", generation, "f3").value());
  EXPECT_EQ(store_->rotate_family("f3", "ada", generation, 0, end).value(), Rotation::kRefused);
  ASSERT_TRUE(store_->start_family("f4", "ada", next, end));
  EXPECT_TRUE(store_->access_allowed("ada", next, "f4").value());
  ASSERT_TRUE(store_->remove_account("ada"));
  EXPECT_FALSE(store_->access_allowed("ada", next, "f4").value());

  ASSERT_TRUE(store_->put_account("bob", kHash));
  const std::int64_t bob = account("bob").generation;
  ASSERT_TRUE(store_->start_family("old", "bob", bob, 1000));
  ASSERT_TRUE(store_->forget_old(2000, 0));
  EXPECT_FALSE(store_->access_allowed("bob", bob, "old").value()) << "an ended family is dropped";
}

// The throttle over the store, on a clock the case moves.
class ThrottleTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (store_) throttle_.emplace(*store_, [this] { return now_; });
  }
  // Waits (in seconds) nothing when the attempt may go on to the password.
  std::optional<std::chrono::seconds> attempt(const std::string& name, const std::string& from,
                                              bool right = false) {
    auto wait = throttle_->begin(name, from);
    EXPECT_TRUE(wait) << wait.error();
    if (wait && !*wait && right) {
      EXPECT_TRUE(throttle_->succeeded(name, from));
    }
    return wait.value_or(std::chrono::seconds(-1));
  }
  void advance(std::chrono::milliseconds by) { now_ += by.count(); }

  std::int64_t now_ = 1'800'000'000'000;
  std::optional<SignInThrottle> throttle_;
};

INSTANTIATE_TEST_SUITE_P(Engines, ThrottleTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

// What an attacker's pattern does to a player signing in from another address.
TEST_P(ThrottleTest, AttackersPatternsNeverPauseAPlayerElsewhere) {
  const std::string attacker = "203.0.113.7", player = "198.51.100.20";
  // The player signed in before from home: their address is known for their name.
  EXPECT_FALSE(attempt("ada", player, true));
  struct Case {
    const char* pattern;
    std::function<std::string(int)> from;  // address of the attacker's i-th guess
    std::function<std::string(int)> name;  // name guessed
    int guesses;
  } cases[] = {
      {"random names from one address", [&](int) { return attacker; },
       [](int i) { return "name-" + std::to_string(i); }, 200},
      {"the player's name from one address", [&](int) { return attacker; },
       [](int) { return std::string("ada"); }, 200},
      {"the player's name from many addresses",
       [](int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250); },
       [](int) { return std::string("ada"); }, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    int refused = 0;
    for (int i = 0; i < c.guesses; ++i) {
      if (attempt(c.name(i), c.from(i))) ++refused;
      advance(100ms);
    }
    EXPECT_GT(refused, 0) << "the attacker was never slowed";
    EXPECT_EQ(attempt("ada", player, true), std::nullopt) << "the player was paused";
    EXPECT_EQ(attempt("bob", "198.51.100.30", true), std::nullopt) << "another player was paused";
    advance(2h);
  }
  // A name guessed from many addresses is paused for an address its player never used.
  for (int i = 0; i < 30; ++i) attempt("ada", "10.1.0." + std::to_string(i));
  EXPECT_TRUE(attempt("ada", "192.0.2.1").has_value());
  EXPECT_EQ(attempt("ada", player), std::nullopt);
}

// Free failures first, then pauses that double with each further failure, up to the longest;
// a right password clears the pair's count; an hour without failures forgets them.
TEST_P(ThrottleTest, PausesGrowAndAreForgotten) {
  const std::string from = "192.0.2.9";
  for (int i = 0; i < SignInThrottle::kPerPair.free_failures; ++i) {
    EXPECT_EQ(attempt("ada", from), std::nullopt) << i;
  }
  std::vector<std::int64_t> pauses;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(attempt("ada", from), std::nullopt) << "the pause was over";
    auto wait = attempt("ada", from);
    ASSERT_TRUE(wait.has_value());
    pauses.push_back(wait->count());
    advance(*wait);
  }
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{15, 30, 60, 120, 240, 480, 900, 900}));

  advance(2h);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("bob", from), std::nullopt);
  EXPECT_EQ(attempt("bob", from, true), std::nullopt);
  for (int i = 0; i < SignInThrottle::kPerPair.free_failures; ++i) {
    EXPECT_EQ(attempt("bob", from), std::nullopt) << "the right password left a count " << i;
  }
}

// Concurrent guesses are each counted before any password is checked: of 40 at once, only the
// free ones and the one that starts the pause get through, on any number of instances.
TEST_P(ThrottleTest, ConcurrentGuessesCannotPassTheCount) {
  auto second = open();
  ASSERT_NE(second, nullptr);
  SignInThrottle other(*second, [this] { return now_; });
  std::atomic<int> passed{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 40; ++i) {
    guesses.emplace_back([&, i] {
      auto wait = (i % 2 ? *throttle_ : other).begin("ada", "192.0.2.50");
      if (wait && !*wait) ++passed;
    });
  }
  for (auto& t : guesses) t.join();
  EXPECT_EQ(passed, SignInThrottle::kPerPair.free_failures + 1);
}

}  // namespace

namespace {

using cairnlight::devserver::TrustedProxies;

// The client is the nearest hop, from the right, that no trusted proxy stands for; a peer that
// is no trusted proxy is the client whatever it sends.
TEST(TrustedProxies, ClientAddressFromTheForwardedChain) {
  auto proxies = TrustedProxies::parse({"127.0.0.1", "10.0.0.0/8", "fd00::/8", "::1"});
  ASSERT_TRUE(proxies) << proxies.error();
  struct Case {
    const char* peer;
    std::vector<std::string> forwarded;
    const char* client;
  } cases[] = {
      {"127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"127.0.0.1", {"forged, 203.0.113.7, 10.1.2.3"}, "203.0.113.7"},
      {"127.0.0.1", {"198.51.100.1", "203.0.113.7"}, "203.0.113.7"},
      {"::ffff:127.0.0.1", {" 203.0.113.7 "}, "203.0.113.7"},
      {"::1", {"2001:DB8::1"}, "2001:db8::1"},
      {"fd12::5", {"[2001:db8::2]"}, "2001:db8::2"},
      {"127.0.0.1", {"10.0.0.1, 10.0.0.2"}, "10.0.0.1"},
      {"127.0.0.1", {"not-an-address"}, "127.0.0.1"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"192.0.2.1", {"203.0.113.7"}, "192.0.2.1"},
      {"11.0.0.1", {"203.0.113.7"}, "11.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + (c.forwarded.empty() ? "" : c.forwarded[0]));
    EXPECT_EQ(proxies->client_address(c.peer, c.forwarded), c.client);
  }
  for (const char* bad : {"10.0.0.0/33", "example.com", "10.0.0.0/", "::/129", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TrustedProxies::parse({bad}));
  }
}

}  // namespace

namespace {

// Messages and logs name the database without its password.
TEST(DatabaseNames, HideThePassword) {
  using cairnlight::devserver::sql::describe;
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgresql://studio:s3cret@db.example.com:5432/backend",
       "postgresql://studio:***@db.example.com:5432/backend"},
      {"postgres://studio@db/backend?sslmode=require&password=s3cret&x=1",
       "postgres://studio@db/backend?sslmode=require&password=***&x=1"},
      {"postgresql://studio@/backend?host=/run/postgresql",
       "postgresql://studio@/backend?host=/run/postgresql"},
      {"/var/lib/cairnlight-devserver/backend.sqlite",
       "/var/lib/cairnlight-devserver/backend.sqlite"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.url), c.shown);
}

}  // namespace
