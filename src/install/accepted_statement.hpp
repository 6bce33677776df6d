// The signed statements the launcher accepted for builds it installed (when it pins keys), kept
// in the install's state database beside the manifest: a row per version, its raw statement and
// signature as they were checked, so that a launch can check them again.
//
//   accepted_statements(version PRIMARY KEY, sequence, key_id, statement, signature)
//
// The table is made when a first statement is recorded; a database without it has none. The
// highest sequence recorded is the floor a new build's statement may not go below.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "install/install_dir.hpp"

namespace cairnlight::install {

struct AcceptedStatementRow {
  std::string version;
  std::uint64_t sequence = 0;
  std::string key_id;  // 16 lower-case hex digits
  std::string statement;
  std::string signature;
};

// The row of `version`; nothing when none is recorded (or the database cannot say).
std::optional<AcceptedStatementRow> accepted_statement(InstallDir& dir, std::string_view version);
// The row with the highest sequence; nothing when none is recorded.
std::optional<AcceptedStatementRow> highest_accepted_statement(InstallDir& dir);
// Records `row` (replacing one of its version) and drops the rows of versions other than it and
// `keep`, in one transaction. The highest sequence is kept by the caller's check: a row is only
// recorded when it is not lower.
std::expected<void, std::string> record_accepted_statement(InstallDir& dir,
                                                           const AcceptedStatementRow& row,
                                                           std::string_view keep);

}  // namespace cairnlight::install
