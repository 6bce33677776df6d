/*
 * Runs a throwaway PostgreSQL server by driving its command-line tools as child processes.
 * Starting checks the tools, makes a private directory, then runs initdb and pg_ctl in that order,
 * since the server needs the data directory initdb fills. The cluster, socket and logs share that
 * directory, so removing it removes everything. Databases are then created over libpq, and the
 * destructor stops the server before deleting its files.
 */
#include "postgres_server.hpp"

#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace cairnlight::testing {
namespace {

// Runs `argv` (as `user` when set) and waits; its output goes to `log`.
int run(const std::vector<std::string>& argv, const std::filesystem::path& log,
        const passwd* user) {
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before the user changes, so the child needs no right of its own to open the log;
    // appending keeps the output of earlier commands.
    FILE* out = std::fopen(log.c_str(), "a");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    // Groups go first: once setuid has given up root, the process may no longer change them.
    if (user &&
        (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)) {
      _exit(126);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv fails. `_exit` skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives -1, like a failed fork, so callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The server refuses to run as root.
const passwd* server_user() {
  // Null also when root finds no such user, which `start` tells apart by checking geteuid again.
  return geteuid() == 0 ? getpwnam("nobody") : nullptr;
}

std::string read_log(const std::filesystem::path& log) {
  std::string text;
  if (FILE* f = std::fopen(log.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

}  // namespace

std::expected<std::unique_ptr<PostgresServer>, std::string> PostgresServer::start(
    const std::filesystem::path& bindir) {
  for (const char* tool : {"initdb", "pg_ctl", "postgres"}) {
    if (access((bindir / tool).c_str(), X_OK) != 0) {
      return std::unexpected("no " + (bindir / tool).string() +
                             " (scripts/install-deps installs postgresql)");
    }
  }
  const passwd* user = server_user();
  if (geteuid() == 0 && !user) return std::unexpected(std::string("no user nobody to run as"));
  // Short, so that the socket's path stays within the system's limit.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cl-pg-XXXXXX";
  // mkdtemp replaces the X's in `pattern` itself, so `dir` must be taken from it afterwards.
  if (!mkdtemp(pattern.data())) return std::unexpected(std::string("mkdtemp failed"));
  std::filesystem::path dir = pattern;
  // Owns the directory from here on: each early return below destroys it and so removes the
  // directory, after the error text has read the logs.
  auto server = std::unique_ptr<PostgresServer>(new PostgresServer(bindir, dir));
  if (user && chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
    return std::unexpected("cannot hand " + dir.string() + " to nobody");
  }
  const std::filesystem::path log = dir / "server.log";
  if (run({(bindir / "initdb").string(), "-D", (dir / "data").string(), "-U", "cairnlight", "-A",
           "trust", "-E", "UTF8", "--no-locale", "--no-sync"},
          log, user) != 0) {
    return std::unexpected("initdb failed:\n" + read_log(log));
  }
  // No TCP at all; no fsync either, as nothing here must outlive the run.
  if (run({(bindir / "pg_ctl").string(), "-D", (dir / "data").string(), "-l",
           (dir / "postgres.log").string(), "-o",
           "-k " + dir.string() + " -c listen_addresses= -F -c max_connections=200", "-w", "-s",
           "start"},
          log, user) != 0) {
    return std::unexpected("pg_ctl start failed:\n" + read_log(log) +
                           read_log(dir / "postgres.log"));
  }
  server->running_ = true;
  return server;
}

PostgresServer::~PostgresServer() {
  if (running_) {
    // Immediate mode skips the shutdown checkpoint; the data is deleted next anyway.
    run({(bindir_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w",
         "-s", "stop"},
        dir_ / "server.log", server_user());
  }
  // With an error code, remove_all reports a failed removal without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql://cairnlight@/" + database + "?host=" + dir_.string();
}

std::expected<std::string, std::string> PostgresServer::create_database(
    const std::string& name) const {
  // CREATE DATABASE needs an existing database to connect to; initdb makes `postgres`.
  PGconn* conn = PQconnectdb(url("postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    return std::unexpected(why);
  }
  // `name` is the test's own identifier; CREATE DATABASE takes no parameters.
  PGresult* res = PQexec(conn, ("CREATE DATABASE " + name).c_str());
  // Copied before PQclear frees the message; empty means success.
  std::string why = PQresultStatus(res) == PGRES_COMMAND_OK ? "" : PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (!why.empty()) return std::unexpected(why);
  return url(name);
}

}  // namespace cairnlight::testing
