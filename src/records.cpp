/*
 * Turns the bridge's records into JSON objects and reads a token pair back from a parsed document.
 * The reader takes either an object or a two-string array and stops at the first problem, whose
 * text becomes the error. For the object form it goes through required_string_member, which needs
 * the document beside the value because it asks there whether a key was repeated.
 */
#include "records.hpp"

namespace cairnlight {

Json to_json(const AuthTokens& tokens) {
  Json json = Json::object();
  json["access"] = tokens.access;
  json["refresh"] = tokens.refresh;
  return json;
}

Json to_json(const UpdateStatus& status) {
  Json json = Json::object();
  json["version"] = status.version;
  json["up_to_date"] = status.up_to_date;
  return json;
}

Json to_json(const DownloadProgress& progress) {
  Json json = Json::object();
  json["downloaded"] = progress.downloaded;
  json["total"] = progress.total;
  return json;
}

namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

}  // namespace

std::expected<std::string, std::string> required_string_member(const JsonDocument& document,
                                                               const Json& object,
                                                               const std::string& pointer,
                                                               const std::string& name) {
  auto found = object.find(name);
  if (found == object.end()) return std::unexpected("missing field `" + name + "`");
  // Asked before the type check, so a key given twice is reported as a duplicate even when its
  // value is also of the wrong type.
  if (document.is_repeated(member_pointer(pointer, name)))
    return std::unexpected("duplicate field `" + name + "`");
  if (!found->is_string()) return std::unexpected(invalid_type(*found, "a string"));
  return found->get<std::string>();
}

std::expected<AuthTokens, std::string> auth_tokens_from_json(const JsonDocument& document,
                                                             const Json& value,
                                                             const std::string& pointer) {
  if (value.is_array()) {
    // The size is settled before the elements are looked at, so value[0] and value[1] below exist.
    // Three elements give "invalid length 3", whatever they hold.
    if (value.size() != 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct AuthTokens with 2 elements");
    for (const Json& element : value)
      if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
    return AuthTokens{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct AuthTokens"));

  // An object lacking both members reports only `access`, the first one read.
  auto access = required_string_member(document, value, pointer, "access");
  if (!access) return std::unexpected(access.error());
  auto refresh = required_string_member(document, value, pointer, "refresh");
  if (!refresh) return std::unexpected(refresh.error());
  return AuthTokens{std::move(*access), std::move(*refresh)};
}

}  // namespace cairnlight
