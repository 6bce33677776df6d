// JSON reading and writing shared by the core: the strict document parse that also reports
// repeated member names (nlohmann keeps the last one silently), and the compact writer.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cairnlight {

// Member order is kept as inserted, so records are written in their declared order.
using Json = nlohmann::ordered_json;

struct JsonDocument {
  Json value;
  // JSON pointers ("/tokens/access") of every member name that appeared more than once in its
  // object. The parsed value holds the last occurrence.
  std::set<std::string> repeated_members;

  bool is_repeated(const std::string& pointer) const { return repeated_members.contains(pointer); }
};

// Parses exactly one JSON value; white space may surround it, anything else after it fails.
// Invalid UTF-8 inside strings fails too. The error is the reader's description.
std::expected<JsonDocument, std::string> parse_json_document(std::string_view text);

// Compact form: no white space, non-ASCII written as UTF-8, control characters escaped.
// Fails with the writer's message only for strings that are not valid UTF-8.
std::expected<std::string, std::string> dump_compact(const Json& value);

// JSON pointer of member `name` inside the object at `parent` ("" is the document itself).
std::string member_pointer(std::string_view parent, std::string_view name);

// The reader's word for a value's type, as used in "invalid type" messages.
std::string describe_json_value(const Json& value);

}  // namespace cairnlight
