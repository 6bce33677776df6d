// Runs the real cairnlight-devserver binary on a free loopback port and talks HTTP to it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kPassword = "p\"w\\ \xC3\xBC secret";  // needs JSON escaping, not ASCII
constexpr const char* kVersion = "1.2.3-beta";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "devserver-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// 200 000 bytes, so a download spans several chunks; its digest was computed independently.
std::string build_bytes() {
  std::string b(200000, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7) % 251);
  return b;
}
constexpr const char* kBuildDigest = "sha-256=:/0G36cw5fp3hSEubqL1ztHwb37w2PXOL3kAXicyl71Y=:";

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

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build_ = dir_.path / "build.zip";
    write_file(build_, build_bytes());
    start({});
  }

  void start(std::vector<std::string> extra) {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << "SIGTERM right after start-up must stop the server too";
    }
    server_.reset();
    std::vector<std::string> args{"--port",         "0",
                                  "--user",         "ada",
                                  "--email",        "ada@example.com",
                                  "--password-env", "DEVSERVER_TEST_PW",
                                  "--build",        build_.string(),
                                  "--version",      kVersion};
    args.insert(args.end(), extra.begin(), extra.end());
    server_.emplace(args, kPassword, dir_.path / "stderr.log");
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

  httplib::Result get(const std::string& path, std::optional<std::string> authorization) {
    httplib::Headers headers;
    if (authorization) headers.emplace("Authorization", *authorization);
    return client_->Get(path.c_str(), headers);
  }

  static void expect_json_error(const httplib::Result& res, int status) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_TRUE(body["error"].is_string()) << res->body;
  }

  TempDir dir_;
  fs::path build_;
  std::optional<DevServer> server_;
  std::optional<httplib::Client> client_;
};

TEST_F(DevServerTest, SignInByUserNameOrEmailGivesTwoDistinctRandomTokens) {
  for (const char* name : {"ada", "ada@example.com"}) {
    SCOPED_TRACE(name);
    auto res = login(name, kPassword);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto body = json::parse(res->body);
    ASSERT_EQ(body.size(), 2u) << res->body;
    const std::regex hex64("[0-9a-f]{64}");
    std::string access = body.at("access"), refresh = body.at("refresh");
    EXPECT_TRUE(std::regex_match(access, hex64)) << access;
    EXPECT_TRUE(std::regex_match(refresh, hex64)) << refresh;
    EXPECT_NE(access, refresh);
    EXPECT_NE(access, access_token()) << "every sign-in issues a new token";
  }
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
      {"e-mail in other case", "ADA@example.com", kPassword},
      {"empty password", "ada", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = login(c.user, c.password);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, R"({"error":"invalid credentials"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(DevServerTest, UnusableSignInBodiesAre400WithAJsonError) {
  for (const char* body :
       {"", "{", "[]", R"({"password":"x"})", R"({"password":1,"usernameOrEmail":"ada"})",
        R"({"password":"x","usernameOrEmail":null})", "{} trailing"}) {
    SCOPED_TRACE(body);
    expect_json_error(client_->Post("/auth/login", body, "application/json"), 400);
  }
}

TEST_F(DevServerTest, LatestVersionWithAValidToken) {
  auto res = get("/client/latest", "Bearer " + access_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string(R"({"version":")") + kVersion + R"("})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_F(DevServerTest, MissingOrInvalidTokensAre401OnBothEndpoints) {
  std::string token = access_token();
  auto sign_in = json::parse(login("ada", kPassword)->body);
  std::string altered = token;
  altered.back() = altered.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::optional<std::string> header;
  } cases[] = {
      {"no header", std::nullopt},
      {"empty bearer", "Bearer "},
      {"one character changed", "Bearer " + altered},
      {"token with suffix", "Bearer " + token + "0"},
      {"refresh token", "Bearer " + sign_in.at("refresh").get<std::string>()},
      {"other scheme", "Basic " + token},
      {"bare token", token},
  };
  for (const char* path : {"/client/latest", "/client/download?platform=linux"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      expect_json_error(get(path, c.header), 401);
    }
  }
}

TEST_F(DevServerTest, DownloadServesTheWholeBuildWithLengthAndDigest) {
  std::string auth = "Bearer " + access_token();
  for (const char* platform : {"linux", "macos", "windows"}) {
    SCOPED_TRACE(platform);
    auto res = get(std::string("/client/download?platform=") + platform, auth);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(res->get_header_value("Content-Length"), "200000");
    EXPECT_EQ(res->get_header_value("Content-Digest"), kBuildDigest);
    EXPECT_TRUE(res->body == build_bytes()) << "body differs from the build file";
  }
}

TEST_F(DevServerTest, UnknownPlatformIs404ButOnlyAfterTheToken) {
  std::string auth = "Bearer " + access_token();
  for (const char* query :
       {"?platform=beos", "?platform=Linux", "", "?platform=linux&platform=macos"}) {
    SCOPED_TRACE(query);
    expect_json_error(get(std::string("/client/download") + query, auth), 404);
  }
  expect_json_error(get("/client/download?platform=beos", "Bearer nope"), 401);
}

TEST_F(DevServerTest, AccessTokensExpire) {
  start({"--token-ttl", "2"});
  std::string auth = "Bearer " + access_token();
  EXPECT_EQ(get("/client/latest", auth)->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  expect_json_error(get("/client/latest", auth), 401);
}

TEST_F(DevServerTest, LogHasOneLinePerRequestAndNoSecrets) {
  auto tokens = json::parse(login("ada", kPassword)->body);
  std::string access = tokens.at("access");
  get("/client/latest", "Bearer " + access);
  get("/client/download?platform=linux", "Bearer " + access);
  login("ada", "wrong-password");
  EXPECT_EQ(server_->stop(), 0);
  server_.reset();

  std::string log = read_file(dir_.path / "stderr.log");
  // Each request has its own connection and worker, so lines may come in any order.
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /client/download?platform=linux 200",
                                             "GET /client/latest 200", "POST /auth/login 200",
                                             "POST /auth/login 401"}));
  EXPECT_TRUE(log.ends_with('\n'));
  for (const std::string& secret : {std::string(kPassword), std::string("wrong-password"), access,
                                    tokens.at("refresh").get<std::string>()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
  }
}

// Start-up: the password source and the build file are checked before anything listens.
TEST(DevServerStartup, RefusesToStartWithoutAUsableConfiguration) {
  TempDir dir;
  fs::path build = dir.path / "build.zip";
  write_file(build, "PK\x05\x06" + std::string(18, '\0'));
  write_file(dir.path / "empty.zip", "");
  write_file(dir.path / "pw", "secret\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string env_password;
  } cases[] = {
      {"no password source", {"--build", build.string()}, "x"},
      {"both password sources",
       {"--build", build.string(), "--password-env", "DEVSERVER_TEST_PW", "--password-file",
        (dir.path / "pw").string()},
       "x"},
      {"empty password", {"--build", build.string(), "--password-env", "DEVSERVER_TEST_PW"}, ""},
      {"unset variable", {"--build", build.string(), "--password-env", "DEVSERVER_TEST_NOPE"}, "x"},
      {"missing build",
       {"--build", (dir.path / "none.zip").string(), "--password-env", "DEVSERVER_TEST_PW"},
       "x"},
      {"empty build",
       {"--build", (dir.path / "empty.zip").string(), "--password-env", "DEVSERVER_TEST_PW"},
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
    DevServer server(args, c.env_password, dir.path / "stderr.log");
    EXPECT_EQ(server.port(), 0);
    EXPECT_NE(server.wait_exit(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(read_file(dir.path / "stderr.log").empty());
  }
}

TEST(DevServerStartup, PasswordFileIgnoresOneTrailingLineBreak) {
  TempDir dir;
  write_file(dir.path / "build.zip", "PK\x05\x06" + std::string(18, '\0'));
  write_file(dir.path / "pw", "secret\r\n");
  DevServer server(
      {"--port", "0", "--user", "ada", "--version", "1", "--build",
       (dir.path / "build.zip").string(), "--password-file", (dir.path / "pw").string()},
      "", dir.path / "stderr.log");
  ASSERT_NE(server.port(), 0) << server.first_line();
  httplib::Client client("127.0.0.1", server.port());
  auto post = [&](const std::string& pw) {
    return client
        .Post("/auth/login", json{{"password", pw}, {"usernameOrEmail", "ada"}}.dump(),
              "application/json")
        ->status;
  };
  EXPECT_EQ(post("secret"), 200);
  EXPECT_EQ(post("secret\r\n"), 401);
  EXPECT_EQ(server.stop(), 0);
}

// The demo build must behave as the launcher's Play step expects: started with no arguments
// from the directory it was unpacked into.
TEST(DemoBuild, QuillrunLogsEachStartAndSeesTheSession) {
  TempDir dir;
  fs::path zip = dir.path / "demo.zip";
  ASSERT_EQ(std::system(("'" MAKE_DEMO_BUILD_PATH "' '" + zip.string() + "' >/dev/null").c_str()),
            0);
  fs::path game = dir.path / "game";
  fs::create_directory(game);
  ASSERT_EQ(std::system(("unzip -q '" + zip.string() + "' -d '" + game.string() + "'").c_str()), 0);
  EXPECT_TRUE(fs::is_regular_file(game / "README.txt"));
  EXPECT_FALSE(fs::is_empty(game / "data"));

  auto play = [&] {
    std::string cmd =
        "cd '" + game.string() + "' && ./Quillrun > '" + (dir.path / "out").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(dir.path / "out");
  };
  EXPECT_EQ(play(), "");
  write_file(game / "session.json", R"({"access":"tok-a","refresh":"tok-r"})");
  std::string out = play();
  EXPECT_EQ(out, "Quillrun: session found\n");
  EXPECT_EQ(out.find("tok-"), std::string::npos);

  std::string log = read_file(game / "played.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d)"))) << log;
}

}  // namespace
