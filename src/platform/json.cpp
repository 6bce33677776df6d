#include "platform/json.hpp"

#include <algorithm>
#include <optional>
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

bool RepeatedMembers::contains(std::string_view pointer) const {
  if (names_.empty() || !pointer.starts_with('/')) return false;
  // Walk the containers named by every token but the last, then look the last one up as a name.
  std::size_t node = 0;
  pointer.remove_prefix(1);
  for (;;) {
    const std::size_t slash = pointer.find('/');
    std::string token;
    for (std::size_t i = 0; i < std::min(slash, pointer.size()); ++i) {
      if (pointer[i] == '~' && i + 1 < pointer.size() &&
          (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    if (slash == std::string_view::npos) return names_.contains({node, token});
    auto found = children_.find({node, token});
    if (found == children_.end()) return false;
    node = found->second;
    pointer.remove_prefix(slash + 1);
  }
}

std::size_t RepeatedMembers::child(std::size_t parent, const std::string& token) {
  return children_.try_emplace({parent, token}, children_.size() + 1).first->second;
}

void RepeatedMembers::add(std::size_t object, const std::string& name) {
  names_.emplace(object, name);
}

namespace {

// Builds the document from the parser's events, one frame per open container. The library's own
// builders will not do: the one with a callback rescans the parent each time an object or array
// ends, and an ordered object looks each new name up by a linear scan, both quadratic in a wide
// document. Here a name is found through its frame's index of the object's members.
class DocumentBuilder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(Json::number_integer_t value) { return place(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
  bool number_float(Json::number_float_t value, const string_t&) { return place(value); }
  bool string(string_t& value) { return place(std::move(value)); }
  bool binary(binary_t& value) { return place(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& top = stack_.back();
    // The members as the vector they are: a name known to be new goes straight on its end.
    auto& members =
        static_cast<Json::object_t::Container&>(top.container->get_ref<Json::object_t&>());
    auto [known, added] = top.members.try_emplace(name, members.size());
    if (added)
      members.emplace_back(name, nullptr);
    else
      repeated_.add(node_of_top(), name);
    top.slot = &members[known->second].second;
    top.pending_name = std::move(name);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    error_ = error.what();
    return false;
  }

  std::expected<JsonDocument, std::string> finish(bool parsed) {
    if (!parsed) return std::unexpected(std::move(error_));
    return JsonDocument{std::move(root_), std::move(repeated_)};
  }

 private:
  struct Frame {
    Json* container;
    std::string token;                           // how the parent names this container
    std::map<std::string, std::size_t> members;  // objects: name -> position
    Json* slot = nullptr;                        // objects: where the current member's value goes
    std::string pending_name;
    std::optional<std::size_t> node;  // among the repeated members, made on the first repeat inside
  };

  // Where the next value goes, and how a container there is named in a pointer.
  Json* place_value(Json&& value, std::string* token) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.container->is_object()) {
      if (token) *token = top.pending_name;
      *top.slot = std::move(value);
      return top.slot;
    }
    auto& elements = top.container->get_ref<Json::array_t&>();
    if (token) *token = std::to_string(elements.size());
    // An open container is always the last element of its parent, which does not grow while it
    // is open: the pointers on the stack stay valid.
    elements.push_back(std::move(value));
    return &elements.back();
  }

  bool place(Json&& value) {
    place_value(std::move(value), nullptr);
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() == kMaxJsonDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    Frame frame;
    frame.container = place_value(std::move(container), &frame.token);
    stack_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t node_of_top() {
    for (std::size_t level = 0; level < stack_.size(); ++level) {
      Frame& frame = stack_[level];
      if (!frame.node)
        frame.node = level == 0 ? 0 : repeated_.child(*stack_[level - 1].node, frame.token);
    }
    return *stack_.back().node;
  }

  Json root_;
  std::vector<Frame> stack_;
  RepeatedMembers repeated_;
  std::string error_;
};

}  // namespace

std::expected<JsonDocument, std::string> parse_json_document(std::string_view text) {
  DocumentBuilder builder;
  try {
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                                        Json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    return builder.finish(parsed);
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
