#include "platform/json.hpp"

#include <vector>

namespace cairnlight {

namespace {

// Escapes a member name for use inside a JSON pointer (RFC 6901).
std::string escape_pointer_token(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string member_pointer(std::string_view parent, std::string_view name) {
  return std::string(parent) + "/" + escape_pointer_token(name);
}

std::expected<JsonDocument, std::string> parse_json_document(std::string_view text) {
  // One frame per open container: its pointer, the names seen so far (objects) or the next
  // index (arrays), and the pointer of the member whose value is being read.
  struct Frame {
    std::string pointer;
    bool is_object = false;
    std::set<std::string> names;
    std::size_t next_index = 0;
    std::string pending_member;
  };
  std::vector<Frame> stack;
  std::set<std::string> repeated;

  auto child_pointer = [&]() -> std::string {
    if (stack.empty()) return "";
    Frame& top = stack.back();
    if (top.is_object) return top.pending_member;
    return top.pointer + "/" + std::to_string(top.next_index++);
  };

  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        Frame frame;
        frame.pointer = child_pointer();
        frame.is_object = event == Json::parse_event_t::object_start;
        stack.push_back(std::move(frame));
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        stack.pop_back();
        break;
      case Json::parse_event_t::key: {
        Frame& top = stack.back();
        const auto& name = parsed.get_ref<const std::string&>();
        top.pending_member = member_pointer(top.pointer, name);
        if (!top.names.insert(name).second) repeated.insert(top.pending_member);
        break;
      }
      case Json::parse_event_t::value:
        if (!stack.empty() && !stack.back().is_object) ++stack.back().next_index;
        break;
    }
    return true;
  };

  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    return JsonDocument{std::move(value), std::move(repeated)};
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> dump_compact(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace cairnlight
