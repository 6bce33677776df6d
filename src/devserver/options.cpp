#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

namespace cairnlight::devserver {
namespace {

std::expected<long long, std::string> parse_number(const std::string& name, const std::string& text,
                                                   long long min, long long max) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return std::unexpected("--" + name + " expects a whole number from " + std::to_string(min) +
                           " to " + std::to_string(max));
  }
  return value;
}

std::expected<std::string, std::string> read_password_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read password file " + path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected("cannot read password file " + path);
  // Editors and `echo` end the file with a line break that is not part of the password.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

// Sign-in requests and answers are JSON, which carries only UTF-8 text: anything else could
// never be matched or sent.
bool is_utf8(std::string_view s) {
  static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (len > s.size() - i) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

const char* usage_text() {
  return "usage: cairnlight-devserver [--host ADDR] [--port N] --user NAME\n"
         "                            (--password-file FILE | --password-env VAR)\n"
         "                            --build FILE.zip --version TEXT\n"
         "                            [--email ADDR] [--token-ttl SECONDS]\n"
         "\n"
         "Reference game backend for Cairnlight Launcher. Serves one account and one build.\n"
         "  --host ADDR          address to bind (default 127.0.0.1)\n"
         "  --port N             port to bind (default 8080; 0 picks a free one)\n"
         "  --user NAME          the account's user name\n"
         "  --email ADDR         the account's e-mail address, also accepted at sign-in\n"
         "  --password-file FILE file holding the password (one trailing line break ignored)\n"
         "  --password-env VAR   environment variable holding the password\n"
         "  --build FILE.zip     the game build served by /client/download\n"
         "  --version TEXT       the version named by /client/latest\n"
         "  --token-ttl SECONDS  lifetime of access tokens (default 3600)\n";
}

bool wants_help(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  static const char* const known[] = {"host",  "port",          "user",
                                      "email", "password-file", "password-env",
                                      "build", "version",       "token-ttl"};
  std::map<std::string, std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) return std::unexpected("unexpected argument: " + arg);
    std::string name = arg.substr(2);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected("--" + name + " needs a value");
    }
    if (std::find(std::begin(known), std::end(known), name) == std::end(known)) {
      return std::unexpected("unknown option: --" + name);
    }
    if (!given.emplace(name, value).second) return std::unexpected("--" + name + " given twice");
  }

  Options o;
  auto take = [&](const char* name) -> std::optional<std::string> {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return it->second;
  };
  for (const char* required : {"user", "build", "version"}) {
    auto v = take(required);
    if (!v || v->empty()) return std::unexpected(std::string("--") + required + " is required");
  }
  o.user = *take("user");
  o.build_path = *take("build");
  o.version = *take("version");
  if (auto v = take("email")) {
    if (v->empty()) return std::unexpected("--email must not be empty");
    o.email = *v;
  }
  if (auto v = take("host")) {
    if (v->empty()) return std::unexpected("--host must not be empty");
    o.host = *v;
  }
  if (auto v = take("port")) {
    auto n = parse_number("port", *v, 0, 65535);
    if (!n) return std::unexpected(n.error());
    o.port = static_cast<int>(*n);
  }
  if (auto v = take("token-ttl")) {
    auto n = parse_number("token-ttl", *v, 1, 10LL * 365 * 24 * 3600);
    if (!n) return std::unexpected(n.error());
    o.token_ttl = std::chrono::seconds(*n);
  }

  auto file = take("password-file");
  auto env = take("password-env");
  if (file.has_value() == env.has_value()) {
    return std::unexpected("give exactly one of --password-file and --password-env");
  }
  if (file) {
    auto pw = read_password_file(*file);
    if (!pw) return std::unexpected(pw.error());
    o.password = std::move(*pw);
  } else {
    const char* value = std::getenv(env->c_str());
    if (value == nullptr) return std::unexpected("environment variable " + *env + " is not set");
    o.password = value;
  }
  if (o.password.empty()) return std::unexpected("the password must not be empty");
  if (!is_utf8(o.password)) return std::unexpected("the password must be UTF-8 text");
  if (!is_utf8(o.user)) return std::unexpected("--user must be UTF-8 text");
  if (o.email && !is_utf8(*o.email)) return std::unexpected("--email must be UTF-8 text");
  if (!is_utf8(o.version)) return std::unexpected("--version must be UTF-8 text");
  return o;
}

}  // namespace cairnlight::devserver
