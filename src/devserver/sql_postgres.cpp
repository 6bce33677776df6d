// The PostgreSQL engine: one libpq connection, parameters sent apart from the statement.
#include <libpq-fe.h>

#include "sql.hpp"

namespace cairnlight::devserver::sql {
namespace {

// libpq ends its messages with a newline, which would break up the longer messages built from
// them. A null message gives an empty string.
std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class PostgresConnection : public Connection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Result<Rows> run(std::string_view statement, const std::vector<Value>& params) override {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    texts.reserve(params.size());
    for (const Value& v : params) {
      if (std::holds_alternative<std::nullptr_t>(v)) {
        // An empty placeholder keeps texts[i] in step with params[i].
        texts.emplace_back();
        continue;
      }
      texts.push_back(text(v));
      // Parameters travel as C strings; a NUL would cut the value short, so it is refused.
      if (texts.back().find('\0') != std::string::npos) {
        return std::unexpected(std::string("PostgreSQL: a parameter holds a NUL character"));
      }
    }
    // The pointers are taken once `texts` is complete, so no later change to it can leave them
    // dangling. A null pointer is sent as SQL NULL, which differs from a pointer to an empty
    // string.
    for (std::size_t i = 0; i < params.size(); ++i) {
      values.push_back(std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr
                                                                         : texts[i].c_str());
    }
    std::string sql(statement);
    // No types are given, so the server infers them from the statement. The final 0 asks for
    // results as text, which is why integers come back as strings here.
    PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    // A null result, as when memory runs out, reads as a fatal error and enters the branch below;
    // the message then comes from the connection.
    const ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
      // The SQLSTATE goes right behind the prefix because retryable() matches on it, as in
      // "PostgreSQL: 40P01 " for a deadlock. Work that rewords the start of this error is not
      // retried.
      std::string why = "PostgreSQL: " + (state ? std::string(state) + " " : std::string()) +
                        trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
      PQclear(res);
      return std::unexpected(why);
    }
    Rows rows;
    const int n = PQntuples(res), columns = PQnfields(res);
    rows.reserve(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
      Row row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        // PQgetvalue() returns an empty string for a null, so only this check tells the two apart.
        if (PQgetisnull(res, r, c)) {
          row.emplace_back(nullptr);
        } else {
          row.emplace_back(
              std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    PQclear(res);
    return rows;
  }

  Result<void> begin_write() override {
    if (auto r = run("BEGIN", {}); !r) return std::unexpected(r.error());
    return {};
  }
  // The leading space lets it be appended directly to a statement.
  const char* for_update() const override { return " FOR UPDATE"; }
  // The lock lasts until the transaction ends, so it is useful only after begin_write().
  const char* schema_lock() const override { return "SELECT pg_advisory_xact_lock(6128453301)"; }
  bool retryable(const std::string& error) const override {
    // serialization_failure, deadlock_detected
    return error.starts_with("PostgreSQL: 40001 ") || error.starts_with("PostgreSQL: 40P01 ");
  }
  // Reports what libpq last noticed without asking the server, so a lost link shows only after a
  // call has failed on it.
  bool broken() const override { return PQstatus(conn_) != CONNECTION_OK; }

 private:
  PGconn* conn_;
};

void ignore_notice(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<Connection>> connect_postgres(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (conn == nullptr)
    return std::unexpected(std::string("cannot connect to PostgreSQL: out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    // libpq's message names the server, never the password; the store names the database.
    std::string why = trimmed(PQerrorMessage(conn));
    // The message lives in the connection and is copied before this frees it; a failed connection
    // needs freeing too.
    PQfinish(conn);
    return std::unexpected("cannot connect: " + why);
  }
  // "relation already exists, skipping" and the like would go to standard error.
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  // Text then travels as UTF-8 whatever the encoding of the database.
  if (PQsetClientEncoding(conn, "UTF8") != 0) {
    std::string why = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return std::unexpected(why);
  }
  // From here the destructor closes the connection; the paths above had to do it by hand.
  return std::make_unique<PostgresConnection>(conn);
}

}  // namespace cairnlight::devserver::sql
