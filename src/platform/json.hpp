// JSON reading and writing shared by the core: the strict document parse that also reports
// repeated member names (nlohmann keeps the last one silently), and the compact writer.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace cairnlight {

// Member order is kept as inserted, so records are written in their declared order.
using Json = nlohmann::ordered_json;

// Nesting deeper than this fails the parse. Real answers and records nest a few levels; the cap
// keeps the parse, and every walk over its result, well inside the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The member names that appeared more than once in their object, kept as a tree of the
// containers on the way to them, so memory stays linear in the input however deep and long the
// names on the way are.
class RepeatedMembers {
 public:
  // Whether the member at JSON `pointer` ("/tokens/access") was repeated.
  bool contains(std::string_view pointer) const;

  // Building, by the parse: the node of the container reached from `parent` by `token` (the
  // unescaped member name or array index); 0 is the document itself.
  std::size_t child(std::size_t parent, const std::string& token);
  void add(std::size_t object, const std::string& name);

 private:
  std::map<std::pair<std::size_t, std::string>, std::size_t> children_;
  std::set<std::pair<std::size_t, std::string>> names_;
};

struct JsonDocument {
  Json value;
  // Every member name that appeared more than once in its object. The parsed value holds the
  // last occurrence.
  RepeatedMembers repeated_members;

  bool is_repeated(const std::string& pointer) const { return repeated_members.contains(pointer); }
};

// Parses exactly one JSON value; white space may surround it, anything else after it fails.
// Invalid UTF-8 inside strings fails too, and so does nesting deeper than kMaxJsonDepth. Memory
// stays linear in the text. The error is the reader's description.
std::expected<JsonDocument, std::string> parse_json_document(std::string_view text);

// Compact form: no white space, non-ASCII written as UTF-8, control characters escaped.
// Fails with the writer's message only for strings that are not valid UTF-8.
std::expected<std::string, std::string> dump_compact(const Json& value);

// JSON pointer of member `name` inside the object at `parent` ("" is the document itself).
std::string member_pointer(std::string_view parent, std::string_view name);

// The reader's word for a value's type, as used in "invalid type" messages.
std::string describe_json_value(const Json& value);

}  // namespace cairnlight
