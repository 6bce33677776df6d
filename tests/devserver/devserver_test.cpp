// Runs the real cairnlight-devserver binary on a free loopback port and talks HTTP to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "builds.hpp"
#include "chunks/index.hpp"
#include "chunks/statement.hpp"
#include "chunks/store.hpp"
#include "scratch_dir.hpp"
#include "test_bytes.hpp"
#include "zip_builder.hpp"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kPassword = "p\"w\\ \xC3\xBC secret";  // needs JSON escaping, not ASCII
constexpr const char* kVersion = "1.2.3-beta";
// kPassword's Argon2id hash as add-user stored it. The fixture writes it into its accounts file:
// a hash takes about a quarter of a second of processor time under the sanitizers, and only the
// tests of add-user itself need a new one.
constexpr const char* kPasswordHash =
    "$argon2id$v=19$m=65536,t=2,p=1$G/dW8GW7QjtGbXWzLYmLAw$9moKquinmdEnIsQbyY0cm/"
    "zKJj6UBTDz4T+pEMJUk8s";

using cairnlight::testing::make_zip;
using cairnlight::testing::random_text;
using cairnlight::testing::read_text;
using cairnlight::testing::ScratchDir;
using cairnlight::testing::write_text;

// 200 000 bytes, so a download spans several chunks.
std::string build_bytes() {
  std::string b(200000, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7) % 251);
  return b;
}

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string stdout_text;
};

// One devserver process. The password reaches it through DEVSERVER_TEST_PW.
class DevServer {
 public:
  DevServer(const std::vector<std::string>& args, const std::string& password,
            const fs::path& stderr_file) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> argv_s{DEVSERVER_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s{"DEVSERVER_TEST_PW=" + password};
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, DEVSERVER_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_fd_ = out[0];
    read_first_line();
  }

  ~DevServer() {
    if (pid_ > 0) stop();
    if (stdout_fd_ >= 0) close(stdout_fd_);
  }

  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }

  // SIGTERM, then the exit code (or -1 when it did not exit normally within 10 s).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return wait_exit(std::chrono::seconds(10));
  }

  int wait_exit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void read_first_line() {
    if (pid_ <= 0) return;
    // Hashing the password takes a moment; the line comes once the port is bound.
    pollfd p{stdout_fd_, POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) == 1 && read(stdout_fd_, &c, 1) == 1 && c != '\n') {
      first_line_ += c;
    }
    std::smatch m;
    if (std::regex_match(first_line_, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) {
      port_ = std::stoi(m[1]);
    }
  }

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::string first_line_;
};

struct ToolResult {
  int exit_code = -1;
  std::string out, err;
};

// Runs cairnlight-devserver to completion with `input` as its standard input (not a terminal).
ToolResult run_tool(const std::vector<std::string>& args, const std::string& input = "") {
  ScratchDir io;
  write_text(io.path() / "in", input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (io.path() / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io.path() / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io.path() / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_s{DEVSERVER_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  ToolResult result;
  pid_t pid;
  if (posix_spawn(&pid, DEVSERVER_PATH, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_text(io.path() / "out");
  result.err = read_text(io.path() / "err");
  return result;
}

// The smallest thing that passes for a ZIP archive: the payload, then an empty central
// directory and its end record.
std::string zip_of(const std::string& payload) {
  return make_zip({}, {.leading = payload});
}

std::string sha256_digest_field(const fs::path& file) {
  std::string cmd =
      "python3 -c 'import base64,hashlib,sys; d=open(sys.argv[1],\"rb\").read(); "
      "print(base64.b64encode(hashlib.sha256(d).digest()).decode())' '" +
      file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buffer[256];
  while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
  if (p) pclose(p);
  if (out.ends_with('\n')) out.pop_back();
  return "sha-256=:" + out + ":";
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection to the server from `source`, one of the loopback addresses (127.0.0.0/8), so that
// a test can stand for clients at many addresses.
int connect_from(const std::string& source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed (or refused) the connection: true once it ended, within `wait`.
// Bytes it sent first (a refusal's answer) are read and dropped.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1) return false;
    char buffer[4096];
    if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
  }
}

// One answer read from a kept-alive connection: its head and as much body as it declares.
std::string read_answer(int fd) {
  std::string answer;
  char c;
  while (!answer.ends_with("\r\n\r\n") && recv(fd, &c, 1, 0) == 1) answer += c;
  std::smatch m;
  std::size_t length = 0;
  if (std::regex_search(answer, m, std::regex("\r\nContent-Length: (\\d+)\r\n")))
    length = std::stoul(m[1]);
  std::string body(length, '\0');
  std::size_t got = 0;
  ssize_t n;
  while (got < length && (n = recv(fd, body.data() + got, length - got, 0)) > 0) got += n;
  return answer + body.substr(0, got);
}

// Sends the raw request and reads until the server closes; closes `fd`.
std::string roundtrip(int fd, const std::string& request) {
  // The server may stop reading and answer before all of it is sent.
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  close(fd);
  return answer;
}

// The response to a request. A request that got none (it timed out, the connection was refused)
// fails the test with the client's reason and reads as an empty response, status -1.
httplib::Response response_of(httplib::Result res) {
  if (!res) {
    ADD_FAILURE() << "no response: " << res.error();
    return {};
  }
  return std::move(res.value());
}

// The version a latest-version answer names.
std::string latest_of(httplib::Result res) {
  return json::parse(response_of(std::move(res)).body, nullptr, false).value("version", "");
}

// A staging backend: an accounts file with ada's account and a builds directory made by publish.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts_ = dir_.path() / "accounts.json";
    builds_ = dir_.path() / "builds";
    write_text(accounts_, json{{"ada", kPasswordHash}}.dump(2) + "\n");
    // Taken over here, so that the server's log holds only its requests.
    auto store = cairnlight::devserver::open_accounts({std::nullopt, accounts_.string()}, true);
    ASSERT_TRUE(store) << store.error();
    publish(kVersion, zip_of(build_bytes()));
    start({});
  }

  // Publishes `bytes` as `version` as the publish command does, in this process (a sanitized
  // process costs a start of its own); the archive file is kept for comparisons. The command
  // itself is tried in DevServerTools and by the publishes that fail below.
  void publish(const std::string& version, const std::string& bytes) {
    fs::path file = dir_.path() / ("upload-" + std::to_string(uploads_++) + ".zip");
    write_text(file, bytes);
    auto published = cairnlight::devserver::publish_build(builds_.string(), version, file);
    ASSERT_TRUE(published) << published.error();
  }

  void start(std::vector<std::string> extra) {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << "SIGTERM right after start-up must stop the server too";
    }
    server_.reset();
    std::vector<std::string> args{
        "serve", "--port", "0", "--accounts", accounts_.string(), "--builds", builds_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_.emplace(args, "", dir_.path() / "stderr.log");
    ASSERT_NE(server_->port(), 0) << "no listening line; got: " << server_->first_line();
    client_.emplace("127.0.0.1", server_->port());
    client_->set_decompress(false);  // keep bodies and lengths exactly as sent
  }

  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << "SIGTERM must stop the server cleanly";
    }
  }

  httplib::Result login(const std::string& name, const std::string& password) {
    return client_->Post("/auth/login",
                         json{{"password", password}, {"usernameOrEmail", name}}.dump(),
                         "application/json");
  }

  std::string access_token() {
    auto res = login("ada", kPassword);
    if (!res || res->status != 200) return {};
    return json::parse(res->body).at("access").get<std::string>();
  }

  httplib::Result get(const std::string& path, std::optional<std::string> authorization,
                      httplib::Headers headers = {}) {
    if (authorization) headers.emplace("Authorization", *authorization);
    return client_->Get(path.c_str(), headers);
  }

  static void expect_json_error(const httplib::Result& res, int status) {
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_TRUE(body["error"].is_string()) << res->body;
  }

  ScratchDir dir_;
  fs::path accounts_, builds_;
  int uploads_ = 0;
  std::optional<DevServer> server_;
  std::optional<httplib::Client> client_;
};

TEST_F(DevServerTest, SignInGivesTwoDistinctSignedTokens) {
  auto res = login("ada", kPassword);
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto body = json::parse(res->body);
  ASSERT_EQ(body.size(), 2u) << res->body;
  // Opaque to the launcher, but printable and free of spaces, so they travel in a header.
  const std::regex token_form("[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]{43}");
  std::string access = body.at("access"), refresh = body.at("refresh");
  EXPECT_TRUE(std::regex_match(access, token_form)) << access;
  EXPECT_TRUE(std::regex_match(refresh, token_form)) << refresh;
  EXPECT_NE(access, refresh);
  EXPECT_NE(access, access_token()) << "every sign-in issues a new token";
}

TEST_F(DevServerTest, WrongCredentialsAre401WithTheErrorDocument) {
  struct Case {
    const char* name;
    std::string user, password;
  } cases[] = {
      {"wrong password", "ada", "p\"w\\ secret"},
      {"unknown user", "bob", kPassword},
      {"name in other case", "Ada", kPassword},
      {"name with trailing space", "ada ", kPassword},
      {"empty password", "ada", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = login(c.user, c.password);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, R"({"error":"invalid credentials"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

// Guessing one account's password is paused after a few failures, even for the right password;
// another account from the same address signs in at once.
TEST_F(DevServerTest, RepeatedFailedSignInsArePausedPerNameWithoutSlowingOthers) {
  ASSERT_EQ(run_tool({"add-user", "--accounts", accounts_.string(), "bob"}, "bobs\n").exit_code, 0);
  for (int i = 0; i < 20; ++i) {
    auto res = login("ada", "guess-" + std::to_string(i));
    ASSERT_TRUE(res) << res.error();
    EXPECT_TRUE(res->status == 401 || res->status == 429) << res->status;
  }
  auto refused = login("ada", kPassword);
  ASSERT_TRUE(refused) << refused.error();
  expect_json_error(refused, 429);
  const std::string retry = refused->get_header_value("Retry-After");
  EXPECT_TRUE(std::regex_match(retry, std::regex("[1-9][0-9]*"))) << retry;

  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(response_of(login("bob", "bobs")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

// Many names guessed from one address pause that address, for names it has not tried too.
TEST_F(DevServerTest, ManyFailedSignInsFromOneAddressArePaused) {
  int first_pause = -1;
  for (int i = 0; i < 40 && first_pause < 0; ++i) {
    if (response_of(login("name-" + std::to_string(i), "guess")).status == 429) first_pause = i;
  }
  EXPECT_GT(first_pause, 5) << "the address is paused before the per-name allowance is spent";
  EXPECT_NE(first_pause, -1) << "40 failures from one address were never paused";
  auto res = login("ada", kPassword);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 429);
  EXPECT_TRUE(res->has_header("Retry-After"));
}

// Guesses sent all at once are counted before any password is checked: only the free ones and
// the one that starts the pause reach the password check.
TEST_F(DevServerTest, ConcurrentGuessesCannotPassTheThrottle) {
  // Within the connections one address may hold open at once.
  constexpr int kGuesses = 30;
  std::vector<std::thread> guesses;
  std::vector<int> statuses(kGuesses, 0);
  for (int i = 0; i < kGuesses; ++i) {
    guesses.emplace_back([&, i] {
      const std::string body =
          json{{"password", "guess-" + std::to_string(i)}, {"usernameOrEmail", "ada"}}.dump();
      std::string answer =
          roundtrip(connect_loopback(server_->port()),
                    "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
      statuses[i] = answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : -1;
    });
  }
  for (auto& t : guesses) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 6);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kGuesses - 6)
      << ::testing::PrintToString(statuses);
}

// Behind a trusted proxy the throttle and the log take the client from X-Forwarded-For (the
// nearest address the proxy did not vouch for); from any other peer the header changes nothing.
TEST_F(DevServerTest, TrustedProxyNamesTheClient) {
  auto login_from = [&](const std::string& forwarded, const std::string& password,
                        const std::string& name = "ada") {
    return response_of(client_->Post("/auth/login", {{"X-Forwarded-For", forwarded}},
                                     json{{"password", password}, {"usernameOrEmail", name}}.dump(),
                                     "application/json"))
        .status;
  };
  // The header is anyone's to send: a guesser changing it is still one address.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(login_from("192.0.2." + std::to_string(i), "guess", "eve"), 401);
  }
  EXPECT_EQ(login_from("192.0.2.99", "guess", "eve"), 429);

  const fs::path config = dir_.path() / "proxy.conf";
  write_text(config, "trusted-proxy = 10.9.0.0/16, 127.0.0.1\n");
  start({"--config", config.string()});
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(login_from("forged, 203.0.113.7, 10.9.3.4", "guess"), 401);
  }
  EXPECT_EQ(login_from("203.0.113.7", kPassword), 429) << "the attacker's address is paused";
  EXPECT_EQ(login_from("198.51.100.20", kPassword), 200) << "the player's is not";
  EXPECT_EQ(server_->stop(), 0);
  server_.reset();
  const std::string log = read_text(dir_.path() / "stderr.log");
  EXPECT_NE(log.find("Z 203.0.113.7 POST /auth/login 401"), std::string::npos) << log;
  EXPECT_NE(log.find("Z 198.51.100.20 POST /auth/login 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("forged"), std::string::npos) << log;
}

// A refresh token gives a new pair once. The same token again ends that sign-in: its newer
// tokens stop too, other sign-ins go on.
TEST_F(DevServerTest, RefreshGivesANewPairOnceAndAReuseEndsTheSignIn) {
  auto refresh = [&](const std::string& token) {
    return response_of(
        client_->Post("/auth/refresh", json{{"refresh", token}}.dump(), "application/json"));
  };
  auto first = json::parse(response_of(login("ada", kPassword)).body);
  auto other = json::parse(response_of(login("ada", kPassword)).body);
  auto renewed = refresh(first.at("refresh"));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  auto second = json::parse(renewed.body);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second.at("access"), first.at("access"));
  EXPECT_NE(second.at("refresh"), first.at("refresh"));
  const std::string access = second.at("access");
  EXPECT_EQ(response_of(get("/client/latest", "Bearer " + access)).status, 200);
  auto third = json::parse(refresh(second.at("refresh")).body);
  EXPECT_EQ(response_of(get("/client/latest", "Bearer " + access)).status, 200)
      << "an access token lives its life after a refresh";

  expect_json_error(client_->Post("/auth/refresh", json{{"refresh", first.at("refresh")}}.dump(),
                                  "application/json"),
                    401);
  for (const std::string& token : {access, third.at("access").get<std::string>()}) {
    expect_json_error(get("/client/latest", "Bearer " + token), 401);
  }
  EXPECT_EQ(refresh(third.at("refresh")).status, 401) << "the family ended";
  EXPECT_EQ(
      response_of(get("/client/latest", "Bearer " + other.at("access").get<std::string>())).status,
      200);

  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"no body", "", 400},
      {"no member", "{}", 400},
      {"not a string", R"({"refresh":1})", 400},
      {"an access token", json{{"refresh", other.at("access")}}.dump(), 401},
      {"not a token", R"({"refresh":"x.y"})", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_json_error(client_->Post("/auth/refresh", c.body, "application/json"), c.status);
  }
  EXPECT_EQ(refresh(other.at("refresh")).status, 200);
}

// A new password, or the account removed and made again, ends every token issued before.
TEST_F(DevServerTest, PasswordChangeOrARecreatedAccountEndsEarlierTokens) {
  ASSERT_EQ(run_tool({"add-user", "--accounts", accounts_.string(), "bob"}, "bobs\n").exit_code, 0);
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> commands;
  } cases[] = {
      {"password changed", {{"add-user", "--accounts", accounts_.string(), "bob"}}},
      {"account made again",
       {{"remove-user", "--accounts", accounts_.string(), "bob"},
        {"add-user", "--accounts", accounts_.string(), "bob"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokens = json::parse(response_of(login("bob", "bobs")).body);
    const std::string auth = "Bearer " + tokens.at("access").get<std::string>();
    EXPECT_EQ(response_of(get("/client/latest", auth)).status, 200);
    for (const auto& command : c.commands) ASSERT_EQ(run_tool(command, "bobs\n").exit_code, 0);
    expect_json_error(get("/client/latest", auth), 401);
    expect_json_error(client_->Post("/auth/refresh", json{{"refresh", tokens.at("refresh")}}.dump(),
                                    "application/json"),
                      401);
    EXPECT_EQ(response_of(login("bob", "bobs")).status, 200);
  }
}

TEST_F(DevServerTest, UnusableSignInBodiesAreRefusedWithAJsonError) {
  for (const char* body :
       {"", "{", "[]", R"({"password":"x"})", R"({"password":1,"usernameOrEmail":"ada"})",
        R"({"password":"x","usernameOrEmail":null})", "{} trailing"}) {
    SCOPED_TRACE(body);
    expect_json_error(client_->Post("/auth/login", body, "application/json"), 400);
  }
  expect_json_error(client_->Post("/auth/login", std::string(70000, ' '), "application/json"), 413);
}

// Bodies without a declared length must be cut off too, not read whole into memory.
TEST_F(DevServerTest, ChunkedBodiesAreCappedOnEveryRoute) {
  for (const char* method : {"POST /auth/login", "GET /client/latest"}) {
    SCOPED_TRACE(method);
    int fd = connect_loopback(server_->port());
    ASSERT_GE(fd, 0);
    std::string request = std::string(method) +
                          " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          "30000\r\n" + std::string(0x30000, '{') + "\r\n";
    std::string answer = roundtrip(fd, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
  }
  EXPECT_EQ(response_of(login("ada", kPassword)).status, 200);
}

TEST_F(DevServerTest, MissingInvalidOrExpiredTokensAre401OnBothEndpoints) {
  start({"--token-ttl", "1"});
  std::string token = access_token();
  auto sign_in = json::parse(response_of(login("ada", kPassword)).body);
  std::string expired = sign_in.at("access");
  std::string altered = token;
  altered.back() = altered.back() == '0' ? '1' : '0';
  // A signature moved onto another token's claims.
  std::string refresh = sign_in.at("refresh");
  std::string swapped = refresh.substr(0, refresh.find('.')) + token.substr(token.find('.'));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  token = access_token();
  struct Case {
    const char* name;
    std::optional<std::string> header;
  } cases[] = {
      {"no header", std::nullopt},
      {"empty bearer", "Bearer "},
      {"one character changed", "Bearer " + altered},
      {"token with suffix", "Bearer " + token + "0"},
      {"refresh token", "Bearer " + sign_in.at("refresh").get<std::string>()},
      {"claims of the refresh token", "Bearer " + swapped},
      {"other scheme", "Basic " + token},
      {"bare token", token},
      {"expired", "Bearer " + expired},
  };
  for (const char* path : {"/client/latest", "/client/download?platform=linux"}) {
    EXPECT_EQ(response_of(get(path, "Bearer " + token)).status, 200) << path;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      expect_json_error(get(path, c.header), 401);
    }
  }
}

// Tokens signed with a key file: a restart keeps players signed in, two servers with one key
// accept each other's tokens, a server with another key does not.
TEST_F(DevServerTest, TokensSignedWithAKeyFileOutliveRestartsAndCrossInstances) {
  const fs::path key = dir_.path() / "token.key";
  start({"--token-key", key.string()});
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string stored = read_text(key);
  EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9a-f]{64}\n"))) << stored;
  const std::string auth = "Bearer " + access_token();
  EXPECT_EQ(response_of(get("/client/latest", auth)).status, 200);

  start({"--token-key", key.string()});
  EXPECT_EQ(read_text(key), stored) << "the key is kept, not replaced";
  EXPECT_EQ(response_of(get("/client/latest", auth)).status, 200)
      << "the restart signed the player out";

  DevServer twin({"serve", "--port", "0", "--accounts", accounts_.string(), "--builds",
                  builds_.string(), "--token-key", key.string()},
                 "", dir_.path() / "twin.log");
  ASSERT_NE(twin.port(), 0);
  httplib::Client twin_client("127.0.0.1", twin.port());
  auto twin_auth =
      json::parse(response_of(twin_client.Post(
                                  "/auth/login",
                                  json{{"password", kPassword}, {"usernameOrEmail", "ada"}}.dump(),
                                  "application/json"))
                      .body)
          .at("access")
          .get<std::string>();
  EXPECT_EQ(response_of(twin_client.Get("/client/latest", {{"Authorization", auth}})).status, 200);
  EXPECT_EQ(response_of(get("/client/latest", "Bearer " + twin_auth)).status, 200);

  write_text(dir_.path() / "other.key", std::string(64, 'a') + "\n");
  start({"--token-key", (dir_.path() / "other.key").string()});
  expect_json_error(get("/client/latest", auth), 401);
  EXPECT_EQ(twin.stop(), 0);
}

// The config file holds the same settings as the flags; a flag given as well wins.
TEST_F(DevServerTest, ConfigFileSettingsWithFlagsWinning) {
  const fs::path config = dir_.path() / "devserver.conf";
  write_text(config, "# staging backend\n\n accounts = " + accounts_.string() +
                         "\nbuilds=" + builds_.string() + "\r\nport = 1\n" +
                         "token-key = " + (dir_.path() / "key").string() + "\n");
  start({"--config", config.string()});  // start() adds --port 0, which must win over port = 1
  EXPECT_EQ(response_of(get("/client/latest", "Bearer " + access_token())).status, 200);
  EXPECT_TRUE(fs::exists(dir_.path() / "key")) << "token-key from the config file was not used";

  struct Case {
    const char* name;
    std::string text, message;
  } cases[] = {
      {"unknown setting", "accounts = a\nverbose = 1\n", "line 2: unknown setting verbose"},
      {"no equals sign", "accounts a\n", "line 1: expected name = value"},
      {"setting twice", "port = 1\nport = 2\n", "line 2: port given twice"},
      {"bad value", "port = many\n", "--port expects"},
      // A '#' after a value is no trailing comment: the key file must not take it into its name.
      {"comment after a value",
       "# keys\ntoken-key = " + (dir_.path() / "k2").string() + " # shared\n",
       "line 2: '#' in the value of token-key"},
      {"'#' inside a value", "token-key = " + (dir_.path() / "k2#b").string() + "\n",
       "line 1: '#' in the value of token-key"},
      {"quoted value", "\ntoken-key = \"" + (dir_.path() / "k2").string() + "\"\n",
       "line 2: quotes in the value of token-key"},
      {"empty value", "port =\n", "line 1: port has no value"},
      {"control character", "port = 1\x01\n", "line 1: control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(config, c.text);
    auto r = run_tool({"serve", "--config", config.string(), "--accounts", accounts_.string(),
                       "--builds", builds_.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("k2")) << entry.path();
  }
  auto missing = run_tool({"serve", "--config", (dir_.path() / "none.conf").string()});
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
}

TEST(DevServerStartup, RefusesADamagedTokenKey) {
  ScratchDir dir;
  write_text(dir.path() / "accounts.json", "{}");
  fs::create_directory(dir.path() / "builds");
  for (const std::string& text :
       {std::string("short\n"), std::string(64, 'g'), std::string(65, 'a')}) {
    SCOPED_TRACE(text);
    write_text(dir.path() / "key", text);
    DevServer server(
        {"serve", "--port", "0", "--accounts", (dir.path() / "accounts.json").string(), "--builds",
         (dir.path() / "builds").string(), "--token-key", (dir.path() / "key").string()},
        "", dir.path() / "stderr.log");
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.wait_exit(std::chrono::seconds(10)), 1);
    EXPECT_NE(read_text(dir.path() / "stderr.log").find("damaged"), std::string::npos);
  }
}

// Beside the version, whether its build offers a chunk index: a build published before the
// store (no index beside it) says false.
TEST_F(DevServerTest, LatestVersionWithAValidToken) {
  for (const bool indexed : {true, false}) {
    if (!indexed) fs::remove(builds_ / kVersion / "linux.zip.index");
    auto res = get("/client/latest", "Bearer " + access_token());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    // Beside the version, the size and SHA-256 of the archive it names, as published.
    const auto record = json::parse(read_text(builds_ / kVersion / "linux.json"));
    EXPECT_EQ(res->body, std::string(R"({"version":")") + kVersion +
                             R"(","builds":{"linux":{"size":)" +
                             std::to_string(record.at("size").get<std::uint64_t>()) +
                             R"(,"sha256":")" + record.at("sha256").get<std::string>() +
                             R"(","index":)" + (indexed ? "true" : "false") + "}}}");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(DevServerTest, DownloadServesTheWholeBuildWithLengthDigestAndETag) {
  std::string auth = "Bearer " + access_token();
  std::string zip = zip_of(build_bytes());
  fs::path published = builds_ / kVersion / "linux.zip";
  ASSERT_EQ(read_text(published), zip);
  auto res = get("/client/download?platform=linux", auth);
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(zip.size()));
  EXPECT_EQ(res->get_header_value("Content-Digest"), sha256_digest_field(published));
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_TRUE(std::regex_match(res->get_header_value("ETag"), std::regex("\"[0-9a-f]{64}\"")));
  EXPECT_TRUE(res->body == zip) << "body differs from the build file";

  auto head = client_->Head("/client/download?platform=linux", {{"Authorization", auth}});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(zip.size()));
  EXPECT_EQ(head->get_header_value("ETag"), res->get_header_value("ETag"));
  EXPECT_TRUE(head->body.empty());
}

TEST_F(DevServerTest, RangesAndIfRange) {
  std::string auth = "Bearer " + access_token();
  const std::string zip = zip_of(build_bytes());
  const std::string size = std::to_string(zip.size());
  std::string etag =
      response_of(get("/client/download?platform=linux", auth)).get_header_value("ETag");
  struct Case {
    const char* name;
    std::string range, if_range;
    int status;
    std::uint64_t first, length;  // the expected part; unused for 416
  } cases[] = {
      {"first bytes", "bytes=0-9", "", 206, 0, 10},
      {"middle, end past the size", "bytes=199990-300000", "", 206, 199990, zip.size() - 199990},
      {"open end", "bytes=100000-", "", 206, 100000, zip.size() - 100000},
      {"suffix", "bytes=-22", "", 206, zip.size() - 22, 22},
      {"suffix longer than the file", "bytes=-999999", "", 206, 0, zip.size()},
      {"start at the size", "bytes=" + size + "-", "", 416, 0, 0},
      {"empty suffix", "bytes=-0", "", 416, 0, 0},
      {"If-Range with the ETag", "bytes=5-6", etag, 206, 5, 2},
      {"If-Range with another ETag", "bytes=5-6", "\"0000\"", 200, 0, zip.size()},
      {"If-Range with a weak ETag", "bytes=5-6", "W/" + etag, 200, 0, zip.size()},
      {"If-Range with a date", "bytes=5-6", "Tue, 15 Nov 1994 08:12:31 GMT", 200, 0, zip.size()},
      {"several ranges: whole file", "bytes=0-1,5-6", "", 200, 0, zip.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers{{"Range", c.range}};
    if (!c.if_range.empty()) headers.emplace("If-Range", c.if_range);
    auto res = get("/client/download?platform=linux", auth, headers);
    ASSERT_TRUE(res) << res.error();
    ASSERT_EQ(res->status, c.status) << res->body.substr(0, 100);
    if (c.status == 416) {
      expect_json_error(res, 416);
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */" + size);
      continue;
    }
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.length));
    EXPECT_TRUE(res->body == zip.substr(c.first, c.length));
    if (c.status == 206) {
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                            std::to_string(c.first + c.length - 1) +
                                                            "/" + size);
      EXPECT_FALSE(res->has_header("Content-Digest")) << "the digest covers the whole file only";
    } else {
      EXPECT_FALSE(res->has_header("Content-Range"));
      EXPECT_TRUE(res->has_header("Content-Digest"));
    }
  }
}

// bsdtar writing to a pipe pads the archive after its end record; the launcher installs such
// archives, so publish and the download take them too.
TEST_F(DevServerTest, ArchivesPaddedAfterTheEndRecordArePublishedAndServed) {
  const std::string padded = zip_of(build_bytes()) + std::string(9000, '\0');
  publish("2.0-padded", padded);
  auto res = get("/client/download?platform=linux", "Bearer " + access_token());
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200) << res->body.substr(0, 200);
  EXPECT_TRUE(res->body == padded);
}

TEST_F(DevServerTest, UnknownPlatformIs404ButOnlyAfterTheToken) {
  std::string auth = "Bearer " + access_token();
  for (const char* query : {"?platform=macos", "?platform=beos", "?platform=Linux", "",
                            "?platform=linux&platform=macos"}) {
    SCOPED_TRACE(query);
    expect_json_error(get(std::string("/client/download") + query, auth), 404);
  }
  expect_json_error(get("/client/download?platform=beos", "Bearer nope"), 401);
}

// A publish while a download runs: the download keeps the bytes and digest it started with,
// the next requests see the new version, and nobody is signed out.
TEST_F(DevServerTest, PublishDuringADownload) {
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13) % 253);
  publish("2.0.0", zip_of(big));
  start({});
  std::string auth = "Bearer " + access_token();
  const std::string old_zip = zip_of(big);
  const std::string old_digest = sha256_digest_field(builds_ / "2.0.0" / "linux.zip");

  std::string body, digest;
  bool published = false;
  httplib::Client slow("127.0.0.1", server_->port());
  auto res = slow.Get(
      "/client/download?platform=linux", {{"Authorization", auth}},
      [&](const httplib::Response& r) {
        digest = r.get_header_value("Content-Digest");
        return true;
      },
      [&](const char* data, std::size_t length) {
        body.append(data, length);
        if (!published && body.size() > (1 << 20)) {
          published = true;
          publish("3.0.0", zip_of("a newer build"));
          EXPECT_EQ(latest_of(get("/client/latest", auth)), "3.0.0");
        }
        return true;
      });
  ASSERT_TRUE(res) << res.error();
  ASSERT_TRUE(published);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(digest, old_digest);
  EXPECT_TRUE(body == old_zip) << "the download changed bytes part-way";

  auto next = get("/client/download?platform=linux", auth);
  ASSERT_TRUE(next) << next.error();
  ASSERT_EQ(next->status, 200);
  EXPECT_EQ(next->body, zip_of("a newer build"));
  EXPECT_EQ(next->get_header_value("Content-Digest"),
            sha256_digest_field(builds_ / "3.0.0" / "linux.zip"));
}

TEST_F(DevServerTest, AddUserWhileRunningNeedsNoRestartAndReplacesThePassword) {
  ASSERT_EQ(run_tool({"add-user", "--accounts", accounts_.string(), "bob"}, "first\n").exit_code,
            0);
  EXPECT_EQ(response_of(login("bob", "first")).status, 200);
  ASSERT_EQ(run_tool({"add-user", "--accounts", accounts_.string(), "bob"}, "second\r\n").exit_code,
            0);
  EXPECT_EQ(response_of(login("bob", "first")).status, 401);
  EXPECT_EQ(response_of(login("bob", "second")).status, 200);
  EXPECT_EQ(response_of(login("ada", kPassword)).status, 200);

  // The database beside the accounts file, and its journal, hold hashes only.
  std::string stored;
  for (const char* suffix : {"", "-wal"}) {
    fs::path file = dir_.path() / (std::string("accounts.sqlite") + suffix);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
    stored += read_text(file);
  }
  for (const char* secret : {"first", "second", kPassword}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(stored.find("$argon2id$"), std::string::npos);
}

// add-user on a terminal: runs with a pseudo-terminal as its standard streams and, once the first
// prompt shows, types `typed` all at once. Returns the exit status and what the terminal showed.
ProcessResult add_user_on_terminal(const fs::path& accounts, const std::string& typed) {
  ProcessResult result;
  int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return result;
  std::string side = ptsname(terminal);
  std::vector<std::string> argv_s{DEVSERVER_PATH, "add-user", "--accounts", accounts.string(),
                                  "bob"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int fd = open(side.c_str(), O_RDWR);  // becomes the controlling terminal
    dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
    execv(DEVSERVER_PATH, argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool answered = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{terminal, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);  // a hang fails the test, with what was shown so far
      break;
    }
    char buffer[4096];
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // the process has closed the terminal
    result.stdout_text.append(buffer, static_cast<std::size_t>(n));
    if (!answered && result.stdout_text.find("Password: ") != std::string::npos) {
      answered = write(terminal, typed.data(), typed.size()) == ssize_t(typed.size());
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  close(terminal);
  return result;
}

// Nothing typed shows, the password is asked twice, and the second answer may be typed ahead.
TEST_F(DevServerTest, AddUserOnATerminalAsksTwiceWithoutEcho) {
  struct {
    const char* typed;
    int exit_code;
    const char* message;
  } cases[] = {
      {"left-hand\nright-hand\n", 1, "the passwords differ"},
      {"same-secret\nsame-secret\n", 0, "account bob saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = add_user_on_terminal(accounts_, c.typed);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("Password again: "), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(c.message), std::string::npos) << r.stdout_text;
    for (const char* secret : {"hand", "secret"}) {
      EXPECT_EQ(r.stdout_text.find(secret), std::string::npos) << r.stdout_text;
    }
  }
  EXPECT_EQ(response_of(login("bob", "same-secret")).status, 200);
}

TEST_F(DevServerTest, RedirectsToTheDownloadBase) {
  publish("1.1 beta+1", zip_of("x"));
  start({"--download-base", "https://cdn.example.com/quillrun/"});
  std::string auth = "Bearer " + access_token();
  // Raw, because httplib's client decodes the Location it receives.
  std::string answer = roundtrip(connect_loopback(server_->port()),
                                 "GET /client/download?platform=linux HTTP/1.1\r\nHost: x\r\n"
                                 "Connection: close\r\nAuthorization: " +
                                     auth + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 302 ")) << answer;
  EXPECT_NE(
      answer.find("\r\nLocation: https://cdn.example.com/quillrun/1.1%20beta%2B1/linux.zip\r\n"),
      std::string::npos)
      << answer;
  expect_json_error(get("/client/download?platform=linux", "Bearer nope"), 401);
  expect_json_error(get("/client/download?platform=beos", auth), 404);
}

TEST_F(DevServerTest, ListAndRemoveUsers) {
  ASSERT_EQ(run_tool({"add-user", "--accounts", accounts_.string(), "bob"}, "bobs\n").exit_code, 0);
  auto listed = run_tool({"list-users", "--accounts", accounts_.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "ada\nbob\n");

  auto bob = json::parse(response_of(login("bob", "bobs")).body).at("access").get<std::string>();
  EXPECT_EQ(response_of(get("/client/latest", "Bearer " + bob)).status, 200);
  auto removed = run_tool({"remove-user", "--accounts", accounts_.string(), "bob"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(response_of(login("bob", "bobs")).status, 401);
  expect_json_error(get("/client/latest", "Bearer " + bob), 401);
  EXPECT_EQ(response_of(login("ada", kPassword)).status, 200);

  auto again = run_tool({"remove-user", "--accounts", accounts_.string(), "bob"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("no account bob"), std::string::npos) << again.err;
  EXPECT_EQ(run_tool({"list-users", "--accounts", accounts_.string()}).out, "ada\n");
}

TEST_F(DevServerTest, ListBuildsAndRollBack) {
  publish("2.0.0", zip_of("second"));
  std::string auth = "Bearer " + access_token();
  // The latest answer names the archive it points at, whichever way the pointer moves.
  const auto latest = [&] { return json::parse(response_of(get("/client/latest", auth)).body); };
  const auto digest_of = [&](const std::string& version) {
    return json::parse(read_text(builds_ / version / "linux.json")).at("sha256");
  };
  EXPECT_EQ(latest().at("version"), "2.0.0");
  EXPECT_EQ(latest().at("builds").at("linux").at("sha256"), digest_of("2.0.0"));
  auto listed = run_tool({"list-builds", "--builds", builds_.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(std::regex_match(listed.out,
                               std::regex("1\\.2\\.3-beta\t200022 bytes\tsha-256 [0-9a-f]{64}\n"
                                          "2\\.0\\.0\t28 bytes\tsha-256 [0-9a-f]{64}\tlatest\n")))
      << listed.out;

  auto rolled = run_tool({"rollback", "--builds", builds_.string(), kVersion});
  EXPECT_EQ(rolled.exit_code, 0) << rolled.err;
  EXPECT_EQ(latest().at("version"), kVersion);
  EXPECT_EQ(latest().at("builds").at("linux").at("sha256"), digest_of(kVersion));
  EXPECT_EQ(response_of(get("/client/download?platform=linux", auth)).body, zip_of(build_bytes()));

  fs::resize_file(builds_ / "2.0.0" / "linux.zip", 10);
  for (const char* version : {"9.9", "2.0.0", "..", "latest"}) {
    SCOPED_TRACE(version);
    auto refused = run_tool({"rollback", "--builds", builds_.string(), version});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_FALSE(refused.err.empty());
    EXPECT_EQ(read_text(builds_ / "latest"), std::string(kVersion) + "\n");
  }

  // Pruned to the newest while the server runs: it still serves it, and the others are gone.
  publish("3.0", zip_of("third"));
  auto pruned = run_tool({"prune", "--builds", builds_.string(), "--keep", "1"});
  EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_EQ(pruned.out.find("removed version 2.0.0\nremoved version 1.2.3-beta\n"), 0u)
      << pruned.out;
  EXPECT_TRUE(std::regex_match(run_tool({"list-builds", "--builds", builds_.string()}).out,
                               std::regex("3\\.0\t[^\n]*\tlatest\n")));
  EXPECT_EQ(response_of(get("/client/download?platform=linux", auth)).body, zip_of("third"));
}

// A builds directory damaged by hand: an error status with a JSON body, and the server lives on.
TEST_F(DevServerTest, DamagedBuildsDirectoryGivesJsonErrors) {
  std::string auth = "Bearer " + access_token();
  fs::path version_dir = builds_ / kVersion;
  struct Case {
    const char* name;
    std::function<void()> damage;
    int latest_status, download_status;
  } cases[] = {
      {"archive missing", [&] { fs::remove(version_dir / "linux.zip"); }, 200, 500},
      {"archive cut short", [&] { fs::resize_file(version_dir / "linux.zip", 1000); }, 200, 500},
      {"archive overwritten, same size",
       [&] { write_text(version_dir / "linux.zip", std::string(200022, 'x')); }, 200, 500},
      {"metadata damaged", [&] { write_text(version_dir / "linux.json", "{"); }, 200, 500},
      {"latest names a missing version", [&] { write_text(builds_ / "latest", "9.9\n"); }, 200,
       500},
      {"latest names a path", [&] { write_text(builds_ / "latest", "../x\n"); }, 500, 500},
      {"nothing published", [&] { fs::remove(builds_ / "latest"); }, 404, 404},
      {"archive replaced by a FIFO",
       [&] {
         fs::remove(version_dir / "linux.zip");
         ASSERT_EQ(mkfifo((version_dir / "linux.zip").c_str(), 0600), 0);
       },
       200, 500},
      {"latest replaced by a FIFO",
       [&] {
         fs::remove(builds_ / "latest");
         ASSERT_EQ(mkfifo((builds_ / "latest").c_str(), 0600), 0);
       },
       500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(builds_);
    publish(kVersion, zip_of(build_bytes()));
    c.damage();
    auto latest = get("/client/latest", auth);
    ASSERT_TRUE(latest) << latest.error();
    EXPECT_EQ(latest->status, c.latest_status);
    expect_json_error(get("/client/download?platform=linux", auth), c.download_status);
  }
}

TEST_F(DevServerTest, LogHasOneLinePerRequestAndNoSecrets) {
  auto sign_in = login("ada", kPassword);
  ASSERT_TRUE(sign_in) << sign_in.error();
  const std::size_t sign_in_size = sign_in->body.size();
  auto tokens = json::parse(sign_in->body);
  std::string access = tokens.at("access");
  const std::size_t latest_size =
      response_of(get("/client/latest", "Bearer " + access)).body.size();
  get("/client/download?platform=linux", "Bearer " + access);
  login("ada", "wrong-password");
  // A query could carry anything a client puts there: it stays out of the log.
  const std::size_t refused_size =
      response_of(get("/client/latest?access_token=" + access + "&password=hunter2", std::nullopt))
          .body.size();
  EXPECT_EQ(server_->stop(), 0);
  server_.reset();

  std::string log = read_text(dir_.path() / "stderr.log");
  // Each request has its own connection and worker, so lines may come in any order.
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Time, client address, method, path, status, bytes, user (known after sign-in).
  const std::regex form(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) 127\.0\.0\.1 (.*))");
  std::vector<std::string> rest;
  for (const auto& line : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    rest.push_back(m[2]);
  }
  std::sort(rest.begin(), rest.end());
  const std::string zip_size = std::to_string(zip_of(build_bytes()).size());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "GET /client/download?platform=linux 200 " + zip_size + " ada",
                      "GET /client/latest 200 " + std::to_string(latest_size) + " ada",
                      "GET /client/latest 401 " + std::to_string(refused_size) + " -",
                      "POST /auth/login 200 " + std::to_string(sign_in_size) + " ada",
                      "POST /auth/login 401 " +
                          std::to_string(std::string(R"({"error":"invalid credentials"})").size()) +
                          " -"}));
  EXPECT_TRUE(log.ends_with('\n'));
  for (const std::string& secret :
       {std::string(kPassword), std::string("wrong-password"), access, std::string("hunter2"),
        tokens.at("refresh").get<std::string>()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
  }
}

// Once taken over, the accounts file is not read again: a FIFO in its place (refused at once
// before that, see BadInputIsRefused) neither hangs a sign-in nor blocks the stop signal, and
// neither does a restart with it.
TEST_F(DevServerTest, AccountsFileReplacedByAFifoNeitherHangsNorBlocksTheStop) {
  fs::remove(accounts_);
  ASSERT_EQ(mkfifo(accounts_.c_str(), 0600), 0);
  client_->set_read_timeout(5, 0);
  auto res = login("ada", kPassword);
  ASSERT_TRUE(res) << "sign-in hung on the FIFO: " << res.error();
  EXPECT_EQ(res->status, 200);
  start({});
  EXPECT_EQ(response_of(login("ada", kPassword)).status, 200);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->stop(), 0);
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

// Clients that send their header lines slowly each hold a connection; others still get answers.
TEST_F(DevServerTest, SlowClientsDoNotBlockOthers) {
  std::vector<int> slow;
  auto trickle = [&](const std::string& text) {
    for (int fd : slow) (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  };
  for (int i = 0; i < 30; ++i) {
    int fd = connect_loopback(server_->port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  trickle("GET /client/latest HTTP/1.1\r\n");
  std::string auth = "Bearer " + access_token();
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    trickle("X-Slow: " + std::to_string(round) + "\r\n");
    auto began = std::chrono::steady_clock::now();
    httplib::Client other("127.0.0.1", server_->port());
    other.set_read_timeout(3, 0);
    auto res = other.Get("/client/latest", {{"Authorization", auth}});
    ASSERT_TRUE(res) << "round " << round << ": " << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  }
  for (int fd : slow) close(fd);
}

// 500 silent and 70 trickling connections (one header byte a second), spread over addresses
// below the per-address cap, hold no worker: a player's update check is answered within a
// second all along. The gate closes the silent ones, and a kept-alive one, after the idle time
// and the trickling ones at the request deadline although they keep sending.
TEST_F(DevServerTest, IdleAndTricklingConnectionsCannotStarveAPlayer) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const std::string auth = "Bearer " + access_token();
  const int port = server_->port();
  // 25 connections an address, below the cap of 32.
  auto open = [&](const std::string& prefix, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
      fds.push_back(connect_from(prefix + std::to_string(1 + i / 25), port));
    return fds;
  };
  const auto opened = Clock::now();
  std::vector<int> idle = open("127.0.1.", 500);
  std::vector<int> trickling = open("127.0.2.", 70);
  ASSERT_TRUE(std::ranges::none_of(idle, [](int fd) { return fd < 0; }));
  ASSERT_TRUE(std::ranges::none_of(trickling, [](int fd) { return fd < 0; }));
  // Two requests at once on one connection, both answered, and the connection kept.
  const std::string latest =
      "GET /client/latest HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + "\r\n\r\n";
  int kept = connect_from("127.0.3.1", port);
  ASSERT_EQ(send(kept, (latest + latest).data(), 2 * latest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(2 * latest.size()));
  for (int i = 0; i < 2; ++i) {
    std::string answer = read_answer(kept);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_NE(answer.find(std::string("\r\n\r\n{\"version\":\"") + kVersion + "\""),
              std::string::npos)
        << answer;
  }
  const auto kept_idle_from = Clock::now();

  const std::string head =
      "GET /client/latest HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a');
  std::map<int, Clock::duration> closed_after;  // by descriptor
  for (int second = 0; second < 12; ++second) {
    for (int fd : trickling) (void)!send(fd, &head[second], 1, MSG_NOSIGNAL);
    if (second < 4) {
      httplib::Client player("127.0.0.1", port);
      player.set_read_timeout(5, 0);
      const auto began = Clock::now();
      auto res = player.Get("/client/latest", {{"Authorization", auth}});
      const auto took = Clock::now() - began;
      ASSERT_TRUE(res) << "second " << second << ": " << res.error();
      EXPECT_EQ(res->status, 200);
      EXPECT_LT(took, 1s) << "second " << second;
    }
    const auto until = opened + std::chrono::seconds(second + 1);
    for (int fd : idle) {
      if (!closed_after.contains(fd) && closed_by_server(fd, 0ms))
        closed_after[fd] = Clock::now() - opened;
    }
    for (int fd : trickling) {
      if (!closed_after.contains(fd) && closed_by_server(fd, 0ms))
        closed_after[fd] = Clock::now() - opened;
    }
    if (!closed_after.contains(kept) && closed_by_server(kept, 0ms))
      closed_after[kept] = Clock::now() - kept_idle_from;
    std::this_thread::sleep_until(until);
  }
  auto expect_closed = [&](int fd, Clock::duration from, Clock::duration to, const char* what) {
    auto it = closed_after.find(fd);
    ASSERT_NE(it, closed_after.end()) << what << " was never closed";
    EXPECT_GE(it->second, from) << what;
    EXPECT_LE(it->second, to) << what;
  };
  // Idle time 5 s, request deadline 10 s; the poll above looks once a second.
  for (int fd : idle) expect_closed(fd, 4s, 7s, "a silent connection");
  for (int fd : trickling) expect_closed(fd, 9s, 12s, "a trickling connection");
  expect_closed(kept, 4s, 7s, "a kept-alive connection");
  for (int fd : idle) close(fd);
  for (int fd : trickling) close(fd);
  close(kept);
}

// The gate waits for a request in each of the ways it may come whole: in pieces, with a chunked
// body, behind "Expect: 100-continue" (asked for once), or with the client's sending side closed
// after it. Each is answered as if it had come at once.
TEST_F(DevServerTest, RequestsThatArriveInPiecesAreAnsweredWhole) {
  using namespace std::chrono_literals;
  const std::string login = json{{"password", kPassword}, {"usernameOrEmail", "ada"}}.dump();
  const std::string head = "POST /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  auto hex = [](std::size_t n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
  };
  const std::size_t half = login.size() / 2;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 100 ms apart
    std::string interim = "";         // expected before the last piece is sent
    bool half_close = false;
  } cases[] = {
      {"in pieces",
       {head.substr(0, 10), head.substr(10) + "Content-Length: " + std::to_string(login.size()),
        "\r\n\r\n" + login.substr(0, half), login.substr(half)}},
      {"chunked",
       {head + "Transfer-Encoding: chunked\r\n\r\n" + hex(half) + "\r\n" + login.substr(0, half) +
            "\r\n",
        hex(login.size() - half) + "\r\n" + login.substr(half) + "\r\n0\r\n\r\n"}},
      {"expecting 100-continue",
       {head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(login.size()) +
            "\r\n\r\n",
        login},
       "HTTP/1.1 100 Continue\r\n\r\n"},
      {"half-closed after the request",
       {head + "Content-Length: " + std::to_string(login.size()) + "\r\n\r\n" + login},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_loopback(server_->port());
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i + 1 == c.pieces.size() && !c.interim.empty()) {
        std::string interim(c.interim.size(), '\0');
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1) << "no interim answer";
        ASSERT_EQ(recv(fd, interim.data(), interim.size(), MSG_WAITALL),
                  static_cast<ssize_t>(interim.size()));
        EXPECT_EQ(interim, c.interim);
      }
      ASSERT_EQ(send(fd, c.pieces[i].data(), c.pieces[i].size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.pieces[i].size()));
      std::this_thread::sleep_for(100ms);
    }
    if (c.half_close) shutdown(fd, SHUT_WR);
    std::string answer = roundtrip(fd, "");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"access\""), std::string::npos) << answer;
  }
}

// Past the cap for one address its connections are refused at once, others still served; past
// the total cap everyone's are, until a connection ends.
TEST_F(DevServerTest, ConnectionsOverTheCapsAreRefusedAtOnce) {
  using namespace std::chrono_literals;
  start({"--max-connections", "40", "--max-connections-per-address", "8", "--trusted-proxy",
         "127.0.4.2"});
  const int port = server_->port();
  const std::string auth = "Bearer " + access_token();
  auto player_status = [&] {
    httplib::Client player("127.0.0.1", port);
    player.set_read_timeout(2, 0);
    auto res = player.Get("/client/latest", {{"Authorization", auth}});
    return res ? res->status : -1;
  };
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect_from("127.0.4.1", port));
  int over = connect_from("127.0.4.1", port);
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closed_by_server(over, 1000ms)) << "the 9th connection from one address was held";
  close(over);
  for (int fd : held) EXPECT_FALSE(closed_by_server(fd, 0ms));
  EXPECT_EQ(player_status(), 200);
  // A trusted proxy carries many players: only the total holds it.
  std::vector<int> proxied;
  for (int i = 0; i < 12; ++i) proxied.push_back(connect_from("127.0.4.2", port));
  for (int fd : proxied) EXPECT_FALSE(closed_by_server(fd, 0ms));
  EXPECT_FALSE(closed_by_server(proxied.back(), 300ms)) << "the proxy was held to the address cap";
  for (int fd : proxied) close(fd);
  std::this_thread::sleep_for(200ms);
  // 8 held; 32 more from other addresses fill the total.
  for (int i = 0; i < 32; ++i)
    held.push_back(connect_from("127.0.5." + std::to_string(1 + i / 8), port));
  const int refused = player_status();
  EXPECT_TRUE(refused == 503 || refused == -1) << refused;
  close(held.back());
  held.pop_back();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player_status(), 200) << "a closed connection still counted";
  for (int fd : held) close(fd);
  EXPECT_NE(read_text(dir_.path() / "stderr.log").find("over the limits"), std::string::npos);
}

// A restart binds at once although the last run's connections are in TIME-WAIT; a port in use
// is refused with the system's reason.
TEST_F(DevServerTest, RestartsOnTheSamePortAndSaysWhyABindFails) {
  int port = server_->port();
  httplib::Client closer("127.0.0.1", port);
  // The server closes first, so the TIME-WAIT is on its side of the port.
  EXPECT_EQ(response_of(closer.Get("/client/latest", {{"Connection", "close"}})).status, 401);

  DevServer second({"serve", "--port", std::to_string(port), "--accounts", accounts_.string(),
                    "--builds", builds_.string()},
                   "", dir_.path() / "second.log");
  EXPECT_EQ(second.port(), 0);
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(10)), 1);
  EXPECT_NE(read_text(dir_.path() / "second.log").find("Address already in use"), std::string::npos)
      << read_text(dir_.path() / "second.log");

  EXPECT_EQ(server_->stop(), 0);
  server_.reset();
  DevServer again({"serve", "--port", std::to_string(port), "--accounts", accounts_.string(),
                   "--builds", builds_.string()},
                  "", dir_.path() / "again.log");
  EXPECT_EQ(again.port(), port) << read_text(dir_.path() / "again.log");
  EXPECT_EQ(again.stop(), 0);
}

TEST(DevServerTools, BadInputIsRefused) {
  ScratchDir dir;
  const std::string accounts = (dir.path() / "accounts.json").string();
  const std::string builds = (dir.path() / "builds").string();
  write_text(dir.path() / "good.zip", zip_of("good"));
  write_text(dir.path() / "text.zip", "not an archive at all, just text");
  write_text(dir.path() / "cut.zip", zip_of(std::string(100, 'z')).substr(0, 110));
  write_text(dir.path() / "badcd.zip", "xxxx" + zip_of("").substr(0, 16) + "\x10\0\0\0\0\0");
  write_text(dir.path() / "accounts.bad", R"({"eve":"plain text password"})");
  ASSERT_EQ(mkfifo((dir.path() / "fifo.zip").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  const std::string good = (dir.path() / "good.zip").string();
  ASSERT_EQ(run_tool({"publish", "--builds", builds, "--version", "1.0", good}).exit_code, 0);
  ASSERT_EQ(run_tool({"add-user", "--accounts", accounts, "ada"}, "pw\n").exit_code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    const char* message;
  } cases[] = {
      {"empty password", {"add-user", "--accounts", accounts, "bob"}, "\n", 1, "empty"},
      {"prune keeping none", {"prune", "--builds", builds, "--keep", "0"}, "", 2, "--keep expects"},
      {"prune without --keep", {"prune", "--builds", builds}, "", 2, "--keep is required"},
      {"prune of no directory",
       {"prune", "--builds", (dir.path() / "none").string(), "--keep", "1"},
       "",
       1,
       "not a directory"},
      {"no password", {"add-user", "--accounts", accounts, "bob"}, "", 1, "no password"},
      {"name not UTF-8", {"add-user", "--accounts", accounts, "b\xC3("}, "pw\n", 1, "UTF-8"},
      {"password not UTF-8", {"add-user", "--accounts", accounts, "bob"}, "p\xFFw\n", 1, "UTF-8"},
      {"empty name", {"add-user", "--accounts", accounts, ""}, "pw\n", 1, "empty"},
      {"add-user without accounts", {"add-user", "bob"}, "pw\n", 2, "--accounts"},
      {"accounts file is a FIFO",
       {"add-user", "--accounts", (dir.path() / "fifo.json"), "bob"},
       "pw\n",
       1,
       "not a regular file"},
      {"archive is a FIFO",
       {"publish", "--builds", builds, "--version", "2", (dir.path() / "fifo.zip")},
       "",
       1,
       "not a regular file"},
      {"text as archive",
       {"publish", "--builds", builds, "--version", "2", (dir.path() / "text.zip")},
       "",
       1,
       "not a ZIP"},
      {"cut archive",
       {"publish", "--builds", builds, "--version", "2", (dir.path() / "cut.zip")},
       "",
       1,
       "ZIP"},
      {"central directory out of range",
       {"publish", "--builds", builds, "--version", "2", (dir.path() / "badcd.zip")},
       "",
       1,
       "ZIP"},
      {"missing archive",
       {"publish", "--builds", builds, "--version", "2", "/nonexistent.zip"},
       "",
       1,
       "No such file"},
      {"version ..", {"publish", "--builds", builds, "--version", "..", good}, "", 1, "'.'"},
      {"version .", {"publish", "--builds", builds, "--version", ".", good}, "", 1, "'.'"},
      {"version with /", {"publish", "--builds", builds, "--version", "a/b", good}, "", 1, "'/'"},
      {"version latest",
       {"publish", "--builds", builds, "--version", "latest", good},
       "",
       1,
       "latest"},
      {"version chunks",
       {"publish", "--builds", builds, "--version", "chunks", good},
       "",
       1,
       "\"chunks\" cannot be a version"},
      {"version with a line break",
       {"publish", "--builds", builds, "--version", "2\n", good},
       "",
       1,
       "control"},
      {"version published",
       {"publish", "--builds", builds, "--version", "1.0", good},
       "",
       1,
       "already published"},
      {"publish without version", {"publish", "--builds", builds, good}, "", 2, "--version"},
      {"serve without builds", {"serve", "--accounts", accounts}, "", 2, "--builds"},
      {"serve with a bad port",
       {"serve", "--accounts", accounts, "--builds", builds, "--port", "70000"},
       "",
       2,
       "--port"},
      {"serve with an unknown flag",
       {"serve", "--accounts", accounts, "--builds", builds, "--verbose", "1"},
       "",
       2,
       "--verbose"},
      {"serve with a missing builds dir",
       {"serve", "--accounts", accounts, "--builds", builds + "/none"},
       "",
       1,
       "No such file"},
      {"serve with a missing accounts file",
       {"serve", "--accounts", accounts + ".none", "--builds", builds},
       "",
       1,
       "No such file"},
      {"serve with a clear-text account",
       {"serve", "--accounts", (dir.path() / "accounts.bad"), "--builds", builds},
       "",
       1,
       "damaged"},
      {"unknown subcommand", {"serv"}, "", 2, "unknown subcommand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_tool(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_text(fs::path(builds) / "latest"), "1.0\n") << "latest must not change";
  }
  EXPECT_EQ(run_tool({"list-users", "--accounts", accounts}).out, "ada\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(builds)) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  // The chunk store and the lock beside the versions are part of the layout.
  EXPECT_EQ(left, (std::vector<std::string>{".lock", "1.0", "chunks", "latest"}))
      << "no temporary files left";
}

// Each run reads the accounts file and writes it back; without a lock most accounts were lost.
TEST(DevServerTools, ConcurrentAddUserKeepsEveryAccount) {
  ScratchDir dir;
  const std::string accounts = (dir.path() / "accounts.json").string();
  constexpr int kRuns = 24;
  std::vector<std::thread> runs;
  std::vector<int> exit_codes(kRuns, -1);
  std::vector<std::string> errors(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      auto r = run_tool({"add-user", "--accounts", accounts, "player" + std::to_string(i)}, "pw\n");
      exit_codes[i] = r.exit_code;
      errors[i] = r.err;
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(exit_codes, std::vector<int>(kRuns, 0)) << ::testing::PrintToString(errors);
  auto listed = run_tool({"list-users", "--accounts", accounts});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), kRuns) << listed.out;
}

// Start-up: the password source and the build file are checked before anything listens.
TEST(DevServerStartup, RefusesToStartWithoutAUsableConfiguration) {
  ScratchDir dir;
  fs::path build = dir.path() / "build.zip";
  write_text(build, "PK\x05\x06" + std::string(18, '\0'));
  write_text(dir.path() / "empty.zip", "");
  write_text(dir.path() / "pw", "secret\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string env_password;
  } cases[] = {
      {"no password source", {"--build", build.string()}, "x"},
      {"both password sources",
       {"--build", build.string(), "--password-env", "DEVSERVER_TEST_PW", "--password-file",
        (dir.path() / "pw").string()},
       "x"},
      {"empty password", {"--build", build.string(), "--password-env", "DEVSERVER_TEST_PW"}, ""},
      {"unset variable", {"--build", build.string(), "--password-env", "DEVSERVER_TEST_NOPE"}, "x"},
      {"missing build",
       {"--build", (dir.path() / "none.zip").string(), "--password-env", "DEVSERVER_TEST_PW"},
       "x"},
      {"empty build",
       {"--build", (dir.path() / "empty.zip").string(), "--password-env", "DEVSERVER_TEST_PW"},
       "x"},
      {"e-mail not UTF-8",
       {"--build", build.string(), "--password-env", "DEVSERVER_TEST_PW", "--email", "\xC3("},
       "x"},
      {"password on the command line", {"--build", build.string(), "--password", "x"}, "x"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--port", "0", "--user", "ada", "--version", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DevServer server(args, c.env_password, dir.path() / "stderr.log");
    EXPECT_EQ(server.port(), 0);
    EXPECT_NE(server.wait_exit(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(read_text(dir.path() / "stderr.log").empty());
  }
}

TEST(DevServerStartup, PasswordFileIgnoresOneTrailingLineBreak) {
  ScratchDir dir;
  write_text(dir.path() / "build.zip", "PK\x05\x06" + std::string(18, '\0'));
  write_text(dir.path() / "pw", "secret\r\n");
  DevServer server(
      {"--port", "0", "--user", "ada", "--version", "1", "--build",
       (dir.path() / "build.zip").string(), "--password-file", (dir.path() / "pw").string()},
      "", dir.path() / "stderr.log");
  ASSERT_NE(server.port(), 0) << server.first_line();
  httplib::Client client("127.0.0.1", server.port());
  auto post = [&](const std::string& pw) {
    return response_of(client.Post("/auth/login",
                                   json{{"password", pw}, {"usernameOrEmail", "ada"}}.dump(),
                                   "application/json"))
        .status;
  };
  EXPECT_EQ(post("secret"), 200);
  EXPECT_EQ(post("secret\r\n"), 401);
  EXPECT_EQ(server.stop(), 0);
}

// The demo build must behave as the launcher's Play step expects: started with no arguments
// from the directory it was unpacked into.
TEST(DemoBuild, QuillrunLogsEachStartAndSeesTheSession) {
  ScratchDir dir;
  fs::path zip = dir.path() / "demo.zip";
  ASSERT_EQ(
      std::system(("'" MAKE_DEMO_BUILD_PATH "' '" + zip.string() + "' 1.1.0 >/dev/null").c_str()),
      0);
  fs::path game = dir.path() / "game";
  fs::create_directory(game);
  ASSERT_EQ(std::system(("unzip -q '" + zip.string() + "' -d '" + game.string() + "'").c_str()), 0);
  EXPECT_TRUE(fs::is_regular_file(game / "README.txt"));
  EXPECT_FALSE(fs::is_empty(game / "data"));

  auto play = [&] {
    std::string cmd =
        "cd '" + game.string() + "' && ./Quillrun > '" + (dir.path() / "out").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_text(dir.path() / "out");
  };
  EXPECT_EQ(play(), "");
  write_text(game / "session.json", R"({"access":"tok-a","refresh":"tok-r"})");
  std::string out = play();
  EXPECT_EQ(out, "Quillrun: session found\n");
  EXPECT_EQ(out.find("tok-"), std::string::npos);

  std::string log = read_text(game / "played.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d\S* Quillrun 1\.1\.0\n)")))
      << log;
}

}  // namespace

// The chunk store written by publish, read back with the launcher's own reader of it.
namespace {

namespace chunks = cairnlight::chunks;

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

chunks::BuildIndex read_index(const fs::path& builds, const std::string& version) {
  auto decoded = chunks::decode_index(bytes_of(read_text(builds / version / "linux.zip.index")));
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded ? *decoded : chunks::BuildIndex{};
}

// Each file's chunks, read from the store and checked, give back exactly its content.
void expect_store_holds(const fs::path& builds, const chunks::BuildIndex& index,
                        const std::vector<cairnlight::testing::ZipEntry>& entries) {
  ASSERT_EQ(index.files.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const chunks::IndexFile& file = index.files[i];
    SCOPED_TRACE(file.name);
    EXPECT_EQ(file.name, entries[i].name);
    std::string content;
    for (const chunks::ChunkRef& ref : file.chunks) {
      auto chunk = chunks::decompress_chunk(
          bytes_of(read_text(builds / chunks::chunk_path(ref.hash))), ref.hash, ref.size);
      ASSERT_TRUE(chunk) << chunk.error();
      content.append(chunk->begin(), chunk->end());
    }
    EXPECT_EQ(content, entries[i].content);
    EXPECT_EQ(file.sha256, cairnlight::platform::sha256(bytes_of(content)));
  }
}

std::size_t stored_chunks(const fs::path& builds) {
  std::size_t count = 0;
  for (const auto& item : fs::recursive_directory_iterator(builds / "chunks"))
    if (item.is_regular_file()) ++count;  // temporary files left behind count too
  return count;
}

}  // namespace

TEST_F(DevServerTest, PublishWritesTheChunkStoreSharedByEveryVersion) {
  const std::string pack = random_text(3 << 20, 1);
  const std::vector<cairnlight::testing::ZipEntry> first{
      {"data/pack.pk3", pack}, {"readme.txt", "hello"}, {"empty", ""}};
  publish("2.0", make_zip(first));
  const auto index = read_index(builds_, "2.0");
  EXPECT_EQ(index.version, "2.0");
  expect_store_holds(builds_, index, first);
  const std::size_t before = stored_chunks(builds_);

  // 100 bytes inserted near the start of the pack, stored this time rather than deflated.
  std::string changed = pack;
  changed.insert(5000, random_text(100, 2));
  const std::vector<cairnlight::testing::ZipEntry> second{{"data/pack.pk3", changed},
                                                          {"readme.txt", "hello"}};
  publish("2.1", make_zip(second, {.stored = true}));
  const auto next = read_index(builds_, "2.1");
  expect_store_holds(builds_, next, second);
  EXPECT_EQ(next.files[1].chunks, index.files[1].chunks);
  EXPECT_LE(stored_chunks(builds_), before + 2) << "unchanged chunks are stored once";
  // Every chunk past the edit is shared with the first version.
  EXPECT_EQ(std::vector(next.files[0].chunks.end() - 10, next.files[0].chunks.end()),
            std::vector(index.files[0].chunks.end() - 10, index.files[0].chunks.end()));
  // An archive with no file entries has an empty index; the build from SetUp has one.
  EXPECT_TRUE(read_index(builds_, kVersion).files.empty());
}

// A Deflate64 entry is decoded whole, into a buffer of the size it declares: one that declares
// more than the machine's memory ends the publish with a message, and nothing is published.
TEST_F(DevServerTest, PublishOfAnEntryTooLargeToDecodeWholeFailsWithAMessage) {
  using cairnlight::testing::le;
  // 8 MiB of data may declare up to 29,128 times as much (the most Deflate64 expands): 233 GiB.
  const std::string name = "huge.bin", data(std::size_t(8) << 20, 'x');
  const std::uint64_t declared = std::uint64_t(data.size()) * 29000;
  const std::string extra = le(1, 2) + le(16, 2) + le(declared, 8) + le(data.size(), 8);
  const std::string fields = le(45, 2) + le(0, 2) + le(9, 2) + le(0, 4) + le(0, 4) +
                             le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(name.size(), 2) +
                             le(extra.size(), 2);
  const std::string local = std::string("PK\x03\x04", 4) + fields + name + extra + data;
  const std::string central = std::string("PK\x01\x02", 4) + le(45, 2) + fields + le(0, 2) +
                              le(0, 2) + le(0, 2) + le(0, 4) + le(0, 4) + name + extra;
  const std::string zip = local + central + std::string("PK\x05\x06", 4) + le(0, 2) + le(0, 2) +
                          le(1, 2) + le(1, 2) + le(central.size(), 4) + le(local.size(), 4) +
                          le(0, 2);
  fs::path file = dir_.path() / "huge.zip";
  write_text(file, zip);
  auto r = run_tool({"publish", "--builds", builds_.string(), "--version", "3.0", file});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("huge.bin: too large to decode in memory (" + std::to_string(declared) +
                       " bytes)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_text(builds_ / "latest"), std::string(kVersion) + "\n");
  EXPECT_FALSE(fs::exists(builds_ / "3.0"));
}

TEST_F(DevServerTest, PublishThatFailsMidwayLeavesLatestAndTheOldIndex) {
  const fs::path old_index = builds_ / kVersion / "linux.zip.index";
  const std::string old_bytes = read_text(old_index);
  // The second entry's bytes do not match its CRC-32: found only when it is decoded, after the
  // first entry's chunks went into the store.
  const std::string marker = random_text(70000, 3);
  std::string zip = make_zip({{"a", random_text(1 << 20, 4)}, {"b", marker}}, {.stored = true});
  zip[zip.find(marker) + 100] ^= 1;
  fs::path file = dir_.path() / "damaged.zip";
  write_text(file, zip);
  auto r = run_tool({"publish", "--builds", builds_.string(), "--version", "3.0", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("b: "), std::string::npos) << r.err;
  EXPECT_EQ(read_text(builds_ / "latest"), std::string(kVersion) + "\n");
  EXPECT_EQ(read_text(old_index), old_bytes);
  EXPECT_FALSE(fs::exists(builds_ / "3.0"));
  for (const auto& item : fs::recursive_directory_iterator(builds_))
    EXPECT_TRUE(!item.path().filename().string().starts_with('.') ||
                item.path().filename() == cairnlight::devserver::kBuildsLockName)
        << item.path();
  // The chunks already written are whole and serve a later publish.
  for (const auto& item : fs::recursive_directory_iterator(builds_ / "chunks")) {
    if (item.is_regular_file()) {
      EXPECT_GT(item.file_size(), 0u) << item.path();
    }
  }
}

TEST_F(DevServerTest, ChunkStoreRoutes) {
  const std::vector<cairnlight::testing::ZipEntry> entries{{"pack", random_text(300000, 5)}};
  publish("2.0", make_zip(entries));
  const auto index = read_index(builds_, "2.0");
  ASSERT_FALSE(index.files.empty());
  const std::string hex = cairnlight::platform::to_hex(index.files[0].chunks[0].hash);
  const std::string chunk = "/" + chunks::chunk_path(index.files[0].chunks[0].hash);
  const std::string auth = "Bearer " + access_token();
  const std::string other(64, '0');
  struct Case {
    std::string path;
    std::optional<std::string> authorization;
    int status;
    std::string body;  // expected when the status is 200
  } cases[] = {
      {"/client/download.index", auth, 200, read_text(builds_ / "2.0" / "linux.zip.index")},
      {"/client/download.index", std::nullopt, 401, {}},
      {chunk, auth, 200, read_text(builds_ / chunk.substr(1))},
      {chunk, "Bearer nope", 401, {}},
      {"/chunks/0000/" + other + ".zst", auth, 404, {}},           // not in the store
      {"/chunks/1111/" + other + ".zst", auth, 404, {}},           // directory of another hash
      {"/chunks/" + hex.substr(0, 4) + "/" + hex, auth, 404, {}},  // no ".zst"
      {"/chunks/ABCD/" + std::string(64, 'A') + ".zst", auth, 404, {}},
      {"/chunks/../2.0/linux.zip", auth, 404, {}},
      {"/chunks/" + hex.substr(0, 4) + "/%2e%2e%2flatest", auth, 404, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path, c.authorization);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
    }
  }
  // A build published before the store has no index: 404, and the download is as ever.
  fs::remove(builds_ / "2.0" / "linux.zip.index");
  expect_json_error(get("/client/download.index", auth), 404);
  EXPECT_EQ(response_of(get("/client/download?platform=linux", auth)).status, 200);
  // Behind a download base the static host serves the store.
  start({"--download-base", "https://cdn.example.com/quillrun"});
  expect_json_error(get(chunk, "Bearer " + access_token()), 404);
}

// A link planted in the builds directory, named like a build, an index, a chunk or the latest
// pointer, never hands out what it points at (here the token key); the real files still serve.
TEST_F(DevServerTest, LinksInsideTheBuildsDirectoryAreNotFollowed) {
  const fs::path key = dir_.path() / "token.key";
  start({"--token-key", key.string()});
  const std::string auth = "Bearer " + access_token();
  publish("2.0", make_zip({{"pack", random_text(100000, 7)}}));
  const auto index = read_index(builds_, "2.0");
  const auto hash = index.files.at(0).chunks.at(0).hash;
  const fs::path chunk = builds_ / chunks::chunk_path(hash);
  const std::string key_text = read_text(key);
  // An outside copy of a whole build, for the links that lead to a good build elsewhere.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::copy(builds_ / "2.0", elsewhere);

  struct Case {
    const char* name;
    fs::path link, target;
    std::string path;
  } cases[] = {
      {"chunk", chunk, key, "/" + chunks::chunk_path(hash)},
      {"index", builds_ / "2.0" / "linux.zip.index", key, "/client/download.index"},
      {"archive", builds_ / "2.0" / "linux.zip", elsewhere / "linux.zip",
       "/client/download?platform=linux"},
      {"record", builds_ / "2.0" / "linux.json", elsewhere / "linux.json",
       "/client/download?platform=linux"},
      {"version directory", builds_ / "2.0", elsewhere, "/client/download?platform=linux"},
      {"latest", builds_ / "latest", key, "/client/latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path aside = c.link.string() + ".aside";
    fs::rename(c.link, aside);
    fs::create_symlink(c.target, c.link);
    auto res = response_of(get(c.path, auth));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body.find(key_text), std::string::npos);
    fs::remove(c.link);
    fs::rename(aside, c.link);
    EXPECT_EQ(response_of(get(c.path, auth)).status, 200);
  }
  EXPECT_NE(read_text(dir_.path() / "stderr.log").find("not followed inside the builds directory"),
            std::string::npos);
}

// The studio's side of signed builds: keygen, signed publish and rollback with a sequence that
// only grows, the unsigned layout without a key, and the statement routes beside the download.
TEST_F(DevServerTest, SignedPublishRollbackAndTheStatementRoutes) {
  const fs::path key = dir_.path() / "studio.key";
  auto made = run_tool({"keygen", "--out", key.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string public_text = read_text(key.string() + ".pub");
  ASSERT_TRUE(public_text.ends_with('\n'));
  public_text.pop_back();
  EXPECT_EQ(public_text.find_first_of(" \n"), std::string::npos) << public_text;
  EXPECT_NE(made.out.find(public_text), std::string::npos) << made.out;
  auto pinned = chunks::parse_public_keys(public_text);
  ASSERT_TRUE(pinned) << pinned.error();
  const std::string secret_before = read_text(key);
  auto again = run_tool({"keygen", "--out", key.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(read_text(key), secret_before) << "a key is never overwritten";

  // The statement of `version` as the directory holds it, accepted against the pinned key.
  auto accepted = [&](const std::string& version) {
    const fs::path dir = builds_ / version;
    return chunks::accept_statement(*pinned, read_text(dir / "linux.zip.statement"),
                                    read_text(dir / "linux.zip.sig"),
                                    {version, "linux", std::nullopt, ""});
  };
  auto tool_publish = [&](const std::string& version, std::vector<std::string> extra) {
    const fs::path file = dir_.path() / (version + ".zip");
    write_text(file, zip_of("build " + version));
    std::vector<std::string> args{"publish", "--version", version};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file.string());
    return run_tool(args);
  };
  auto first = tool_publish("3.0", {"--builds", builds_.string(), "--signing-key", key.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("signed as sequence 1"), std::string::npos) << first.out;
  auto statement = accepted("3.0");
  ASSERT_TRUE(statement) << statement.error();
  EXPECT_EQ(statement->statement.sequence, 1u);
  EXPECT_EQ(statement->statement.archive.size, fs::file_size(builds_ / "3.0" / "linux.zip"));
  ASSERT_TRUE(statement->statement.index);
  EXPECT_EQ(statement->statement.index->size, fs::file_size(builds_ / "3.0" / "linux.zip.index"));

  // The same setting from a config file.
  const fs::path config = dir_.path() / "studio.conf";
  write_text(config, "builds = " + builds_.string() + "\nsigning-key = " + key.string() + "\n");
  auto second = tool_publish("3.1", {"--config", config.string()});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(accepted("3.1"));
  EXPECT_EQ(accepted("3.1")->statement.sequence, 2u);

  const std::string auth = "Bearer " + access_token();
  struct Route {
    std::string path;
    std::optional<std::string> authorization;
    int status;
    std::string body;
  };
  const Route routes[] = {
      {"/client/download.statement", auth, 200, read_text(builds_ / "3.1" / "linux.zip.statement")},
      {"/client/download.sig", auth, 200, read_text(builds_ / "3.1" / "linux.zip.sig")},
      {"/client/download.statement", std::nullopt, 401, {}},
      {"/client/download.sig", "Bearer nope", 401, {}},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    auto res = get(r.path, r.authorization);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, r.status);
    if (r.status == 200) {
      EXPECT_EQ(res->body, r.body);
    }
  }

  // A link named like the statement hands out nothing it points at (here the secret key).
  const fs::path statement_file = builds_ / "3.1" / "linux.zip.statement";
  const fs::path aside = statement_file.string() + ".aside";
  fs::rename(statement_file, aside);
  fs::create_symlink(key, statement_file);
  auto linked = response_of(get("/client/download.statement", auth));
  EXPECT_EQ(linked.status, 500);
  EXPECT_EQ(linked.body.find(chunks::kSecretKeyPrefix), std::string::npos);
  fs::remove(statement_file);
  fs::rename(aside, statement_file);

  // A studio's rollback states the old build anew, above every number given so far.
  auto rolled =
      run_tool({"rollback", "--builds", builds_.string(), "--signing-key", key.string(), "3.0"});
  ASSERT_EQ(rolled.exit_code, 0) << rolled.err;
  ASSERT_TRUE(accepted("3.0"));
  EXPECT_EQ(accepted("3.0")->statement.sequence, 3u);
  EXPECT_EQ(response_of(get("/client/download.statement", auth)).body,
            read_text(builds_ / "3.0" / "linux.zip.statement"));
  // Without the key a rollback leaves the statement as it was and says what launchers will do.
  auto unsigned_rollback = run_tool({"rollback", "--builds", builds_.string(), "3.1"});
  ASSERT_EQ(unsigned_rollback.exit_code, 0) << unsigned_rollback.err;
  EXPECT_NE(unsigned_rollback.err.find("keeps sequence 2"), std::string::npos)
      << unsigned_rollback.err;
  EXPECT_EQ(accepted("3.1")->statement.sequence, 2u);

  // The number only grows, even when the build that holds the highest one is removed.
  fs::remove_all(builds_ / "3.0");
  auto third = tool_publish("3.2", {"--builds", builds_.string(), "--signing-key", key.string()});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(accepted("3.2")->statement.sequence, 4u);

  // Without a key: today's layout, and the routes answer 404.
  auto plain = tool_publish("3.3", {"--builds", builds_.string()});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_FALSE(fs::exists(builds_ / "3.3" / "linux.zip.statement"));
  EXPECT_FALSE(fs::exists(builds_ / "3.3" / "linux.zip.sig"));
  expect_json_error(get("/client/download.statement", auth), 404);
  expect_json_error(get("/client/download.sig", auth), 404);

  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"--builds", builds_.string(), "--signing-key",
                                 (dir_.path() / "missing.key").string()},
        std::vector<std::string>{"--builds", builds_.string(), "--signing-key",
                                 key.string() + ".pub"}}) {
    auto failed = tool_publish("3.4", refused);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("signing key"), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(builds_ / "3.4"));
  }
}
