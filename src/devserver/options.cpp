/*
 * Turns the program's arguments into one typed Command, or into an error text that main prints
 * before it exits with status 2. parse_command picks a parser by the first word; that parser
 * gathers the flags with parse_flags into a ParsedArgs, then looks up and checks what it needs.
 * The parsers for publish, rollback and serve also let merge_config_file fill gaps in the
 * ParsedArgs, which has to happen before a setting is looked up, or values from the file would
 * count as missing. The first error ends the parse and travels up as std::unexpected.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "platform/ascii.hpp"
#include "platform/fs.hpp"
#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"

namespace cairnlight::devserver {
namespace {

// Both bounds are inclusive. The error names the flag even when the text came from the config
// file, since by then the two sources are merged.
std::expected<long long, std::string> parse_number(const std::string& name, const std::string& text,
                                                   long long min, long long max) {
  auto parsed = platform::parse_decimal<long long>(text);
  // The 0 only fills in for text that did not parse; the `!parsed` test below still refuses it.
  // Without that test "--port abc" would become 0, which lies within the port's range of 0 to
  // 65535.
  const long long value = parsed.value_or(0);
  if (!parsed || value < min || value > max) {
    return std::unexpected("--" + name + " expects a whole number from " + std::to_string(min) +
                           " to " + std::to_string(max));
  }
  return value;
}

// Drops at most one line break, so a password may itself end in one: "pw\r\n" gives "pw", but
// "pw\n\n" gives "pw\n". An empty file gives an empty string, which parse_one_account refuses.
std::expected<std::string, std::string> read_password_file(const std::string& path) {
  auto read = platform::read_file(path);
  if (!read) return std::unexpected("cannot read password file " + path);
  std::string text = std::move(*read);
  // Editors and `echo` end the file with a line break that is not part of the password.
  if (text.ends_with('\n')) text.pop_back();
  // Comes after the '\n' test because in a "\r\n" ending the '\r' only becomes the last character
  // once the '\n' is gone. It also applies without a '\n', so "pw\r" gives "pw".
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

}  // namespace

// Sits outside the unnamed namespace because add_user in main.cpp applies the same test to a
// password read from the terminal.
bool is_utf8(std::string_view s) {
  return platform::is_utf8(s);
}

namespace {

// `--name value` or `--name=value` flags from a fixed list, each at most once, plus a fixed
// number of positional arguments.
struct ParsedArgs {
  // Keyed by the name without its leading dashes. Values are kept as raw text; ranges and
  // emptiness are checked by the parser that looks them up.
  std::map<std::string, std::string> flags;
  std::map<std::string, std::vector<std::string>> lists;  // flags that may be given again
  std::vector<std::string> positional;

  // Returns a copy and leaves the entry in place, despite the name, so a flag can be looked up
  // again, as parse_one_account does. No value means the flag was not given; an empty string means
  // it was given as "--name=", and callers report the two differently.
  std::optional<std::string> take(const std::string& name) const {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  }
};

// `first` is 1 when args[0] is a subcommand and 0 for the form without one. On success
// `positional` holds exactly `positional_count` entries, which is why callers that pass 1 read
// positional[0] without a check.
std::expected<ParsedArgs, std::string> parse_flags(const std::vector<std::string>& args,
                                                   std::size_t first,
                                                   const std::vector<std::string_view>& known,
                                                   std::size_t positional_count) {
  ParsedArgs parsed;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare "--" counts as a positional argument here, not as the end of the options, and so does
    // a word with a single dash.
    if (!arg.starts_with("--") || arg == "--") {
      parsed.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // The next word is the value whatever it looks like, even if it starts with dashes. The
      // increment keeps the loop from reading that word again as an argument of its own.
      value = args[++i];
    } else {
      return std::unexpected("--" + name + " needs a value");
    }
    // Runs after the value was found, so an unknown flag that ends the command line is reported as
    // needing a value rather than as unknown.
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return std::unexpected("unknown option: --" + name);
    }
    // The one flag that may be repeated. Each use adds its whole text as one entry; commas and
    // spaces are not split here, unlike in the config file.
    if (name == "trusted-proxy") {
      parsed.lists[name].push_back(value);
      continue;
    }
    // emplace inserts nothing when the name is already there and reports that in `second`, so a
    // repeated flag is an error instead of one value silently winning.
    if (!parsed.flags.emplace(name, value).second) {
      return std::unexpected("--" + name + " given twice");
    }
  }
  // positional_count is also the index of the first argument too many: with a count of 1 and the
  // words "a b", the message names "b".
  if (parsed.positional.size() > positional_count) {
    return std::unexpected("unexpected argument: " + parsed.positional[positional_count]);
  }
  if (parsed.positional.size() < positional_count) {
    return std::unexpected("missing argument");
  }
  return parsed;
}

// Treats a flag given with an empty value like one not given at all. After a config merge it
// accepts a value from either source.
std::expected<std::string, std::string> required(const ParsedArgs& parsed, const char* name) {
  auto v = parsed.take(name);
  if (!v || v->empty()) return std::unexpected(std::string("--") + name + " is required");
  return *v;
}

// Host, port, token lifetime and download base, shared by both forms of `serve`.
std::expected<void, std::string> parse_listen_flags(const ParsedArgs& parsed, ServeOptions& o) {
  // Here and below, a flag that was not given leaves the field of `o` untouched, so the default
  // set in ServeOptions stays in force.
  if (auto v = parsed.take("host")) {
    if (v->empty()) return std::unexpected("--host must not be empty");
    o.host = *v;
  }
  if (auto v = parsed.take("port")) {
    // 0 is allowed: serve in main.cpp then binds to a free port of the system's choice and prints
    // the one it got.
    auto n = parse_number("port", *v, 0, 65535);
    if (!n) return std::unexpected(n.error());
    o.port = static_cast<int>(*n);
  }
  if (auto v = parsed.take("token-ttl")) {
    // The upper bound is ten years of 365 days, 315,360,000 seconds.
    auto n = parse_number("token-ttl", *v, 1, 10LL * 365 * 24 * 3600);
    if (!n) return std::unexpected(n.error());
    o.token_ttl = std::chrono::seconds(*n);
  }
  if (auto v = parsed.take("download-base")) {
    // The redirect target is an absolute URL the launcher can follow.
    if (!(v->starts_with("http://") || v->starts_with("https://")) ||
        v->find_first_of(" \t\r\n") != std::string::npos) {
      return std::unexpected("--download-base expects an http:// or https:// URL");
    }
    while (v->ends_with('/')) v->pop_back();
    o.download_base = *v;
  }
  if (auto v = parsed.take("token-key")) {
    if (v->empty()) return std::unexpected("--token-key must not be empty");
    o.token_key_path = *v;
  }
  // The entries are passed on as text. Whether each is a valid address or range is not checked
  // here; serve in main.cpp gives the list to TrustedProxies::parse.
  if (auto it = parsed.lists.find("trusted-proxy"); it != parsed.lists.end()) {
    o.trusted_proxies = it->second;
  }
  // At most 1 << 20, that is 1,048,576. This is a wish rather than a promise: serve in main.cpp
  // lowers it when the limit on open files cannot be raised far enough.
  if (auto v = parsed.take("max-connections")) {
    auto n = parse_number("max-connections", *v, 1, 1 << 20);
    if (!n) return std::unexpected(n.error());
    o.max_connections = static_cast<std::size_t>(*n);
  }
  if (auto v = parsed.take("max-connections-per-address")) {
    auto n = parse_number("max-connections-per-address", *v, 1, 1 << 20);
    if (!n) return std::unexpected(n.error());
    o.max_connections_per_address = static_cast<std::size_t>(*n);
  }
  return {};
}

// --database, --accounts or both.
std::expected<AccountsLocation, std::string> accounts_location(const ParsedArgs& parsed) {
  AccountsLocation location;
  // Pairs each flag with a pointer to the field it fills, so that one loop body handles both. The
  // pointers refer to the local `location`, which is returned only after the loop.
  for (auto [name, field] : {std::pair{"database", &location.database},
                             std::pair{"accounts", &location.accounts_file}}) {
    if (auto v = parsed.take(name)) {
      if (v->empty()) return std::unexpected(std::string("--") + name + " must not be empty");
      *field = *v;
    }
  }
  if (!location.database && !location.accounts_file) {
    return std::unexpected(std::string("--database or --accounts is required"));
  }
  return location;
}

// Checks only that one name was given; the rules for the name itself are applied by
// check_account_name in main.cpp before the password is asked for.
std::expected<Command, std::string> parse_add_user(const std::vector<std::string>& args) {
  auto parsed = parse_flags(args, 1, {"accounts", "database"}, 1);
  if (!parsed) return std::unexpected(parsed.error());
  auto accounts = accounts_location(*parsed);
  if (!accounts) return std::unexpected(accounts.error());
  return AddUserOptions{*accounts, parsed->positional[0]};
}

// Shared by list-users and remove-user, which differ only in whether a name is expected. Any first
// word other than "remove-user" is handled as list-users, so parse_command must send nothing but
// these two here.
std::expected<Command, std::string> parse_account_command(const std::vector<std::string>& args) {
  const bool remove = args[0] == "remove-user";
  auto parsed = parse_flags(args, 1, {"accounts", "database"}, remove ? 1 : 0);
  if (!parsed) return std::unexpected(parsed.error());
  auto accounts = accounts_location(*parsed);
  if (!accounts) return std::unexpected(accounts.error());
  if (remove) return RemoveUserOptions{*accounts, parsed->positional[0]};
  return ListUsersOptions{*accounts};
}

// Declared ahead of its definition because the build commands below use it, while its body needs
// kServeSettings, which comes later.
std::expected<void, std::string> merge_config_file(const std::string& path, ParsedArgs& parsed);

// `--signing-key FILE`, from the command line or the config file.
std::expected<std::optional<std::string>, std::string> signing_key_flag(const ParsedArgs& parsed) {
  // Two layers: the outer one fails when the flag was given empty, and the inner one has no value
  // when the flag was not given, which callers pass on as "do not sign".
  auto v = parsed.take("signing-key");
  if (v && v->empty()) return std::unexpected("--signing-key must not be empty");
  return v;
}

// Shared by list-builds and rollback; as with the account commands, any first word other than
// "rollback" is handled as list-builds.
std::expected<Command, std::string> parse_build_command(const std::vector<std::string>& args) {
  const bool rollback = args[0] == "rollback";
  auto parsed = rollback ? parse_flags(args, 1, {"builds", "signing-key", "config"}, 1)
                         : parse_flags(args, 1, {"builds"}, 0);
  if (!parsed) return std::unexpected(parsed.error());
  // For list-builds this finds nothing, because "config" is not in its list of known flags and
  // parse_flags would have refused it. For rollback the merge comes before `required`, so the
  // builds directory may come from the file.
  if (auto config = parsed->take("config")) {
    if (auto merged = merge_config_file(*config, *parsed); !merged)
      return std::unexpected(merged.error());
  }
  auto builds = required(*parsed, "builds");
  if (!builds) return std::unexpected(builds.error());
  if (rollback) {
    auto key = signing_key_flag(*parsed);
    if (!key) return std::unexpected(key.error());
    return RollbackOptions{*builds, parsed->positional[0], *key};
  }
  return ListBuildsOptions{*builds};
}

std::expected<Command, std::string> parse_prune(const std::vector<std::string>& args) {
  auto parsed = parse_flags(args, 1, {"builds", "keep"}, 0);
  if (!parsed) return std::unexpected(parsed.error());
  auto builds = required(*parsed, "builds");
  if (!builds) return std::unexpected(builds.error());
  auto keep_text = required(*parsed, "keep");
  if (!keep_text) return std::unexpected(keep_text.error());
  // The least value is 1, so "--keep 0" is refused here, before prune_builds can be asked to keep
  // nothing.
  auto keep = parse_number("keep", *keep_text, 1, 1000000);
  if (!keep) return std::unexpected(keep.error());
  return PruneOptions{*builds, static_cast<std::size_t>(*keep)};
}

std::expected<Command, std::string> parse_publish(const std::vector<std::string>& args) {
  auto parsed = parse_flags(args, 1, {"builds", "version", "signing-key", "config"}, 1);
  if (!parsed) return std::unexpected(parsed.error());
  // The file may be the one serve uses: settings such as "port" are accepted, land in `parsed` and
  // are not looked at. "version" is not among kServeSettings, so it has to be given on the command
  // line.
  if (auto config = parsed->take("config")) {
    if (auto merged = merge_config_file(*config, *parsed); !merged)
      return std::unexpected(merged.error());
  }
  auto builds = required(*parsed, "builds");
  if (!builds) return std::unexpected(builds.error());
  auto version = required(*parsed, "version");
  if (!version) return std::unexpected(version.error());
  auto key = signing_key_flag(*parsed);
  if (!key) return std::unexpected(key.error());
  return PublishOptions{*builds, *version, parsed->positional[0], *key};
}

std::expected<Command, std::string> parse_keygen(const std::vector<std::string>& args) {
  auto parsed = parse_flags(args, 1, {"out"}, 0);
  if (!parsed) return std::unexpected(parsed.error());
  auto out = required(*parsed, "out");
  if (!out) return std::unexpected(out.error());
  return KeygenOptions{*out};
}

// Settings of `serve` that the command line and the config file share.
// `signing-key` is publish's and rollback's; serve never reads the secret key.
constexpr std::string_view kServeSettings[] = {"accounts",
                                               "database",
                                               "builds",
                                               "host",
                                               "port",
                                               "token-ttl",
                                               "token-key",
                                               "download-base",
                                               "max-connections",
                                               "max-connections-per-address",
                                               "trusted-proxy",
                                               "signing-key"};

// Adds the config file's settings to `parsed` where the command line gave none. One setting a
// line, "name = value", with the names of the flags; blank lines are skipped, and a line whose
// first non-blank character is '#' is a comment. A '#' anywhere else is refused rather than
// read as a trailing comment or as part of the value: "token-key = /k # note" must not name a
// key file "/k # note". Quotes are refused for the same reason (they would become part of a
// path); a value is the bare text after the '=', blanks around it dropped.
std::expected<void, std::string> merge_config_file(const std::string& path, ParsedArgs& parsed) {
  auto text = platform::read_regular_file(path, 64 * 1024);
  if (!text) return std::unexpected("cannot read config file " + path + ": " + text.error().text);
  // Collected apart from `parsed` until the whole file has been checked. An error therefore leaves
  // `parsed` unchanged, and a name that occurs twice in the file can be told from one the command
  // line also gave.
  std::map<std::string, std::string> settings;
  std::string_view rest = *text;
  // The count goes up in the loop header, so blank and comment lines, which `continue` skips, are
  // counted too and the number in an error matches the line an editor shows.
  for (int number = 1; !rest.empty(); ++number) {
    auto eol = rest.find('\n');
    // When the last line has no '\n', `eol` is npos and substr takes everything left; `rest` is
    // then made empty, which ends the loop.
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // Trimming '\r' as well lets files with "\r\n" line ends through; one left inside the line is
    // caught by the control character test below.
    line = platform::trim(line, " \t\r");
    if (line.empty() || line.starts_with('#')) continue;
    auto where = [&] { return "config file " + path + " line " + std::to_string(number) + ": "; };
    // The parameter is unsigned so that the bytes of non-ASCII UTF-8 text, 0x80 and up, do not
    // turn negative where char is signed and pass for control characters. Comment lines were
    // skipped before this test and may hold anything.
    if (std::ranges::any_of(line, [](unsigned char c) { return c < 0x20 && c != '\t'; }))
      return std::unexpected(where() + "control character in the line");
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(where() + "expected name = value");
    std::string name(platform::trim(line.substr(0, eq), " \t"));
    std::string value(platform::trim(line.substr(eq + 1), " \t"));
    // "config" is not in the list, so a config file cannot name another one.
    if (std::ranges::find(kServeSettings, name) == std::end(kServeSettings)) {
      return std::unexpected(where() + "unknown setting " + name);
    }
    if (value.find('#') != std::string::npos) {
      return std::unexpected(where() + "'#' in the value of " + name +
                             " (comments are whole lines starting with '#')");
    }
    if (value.empty()) return std::unexpected(where() + name + " has no value");
    if (value.find_first_of("\"'") != std::string::npos) {
      return std::unexpected(where() + "quotes in the value of " + name +
                             " (values are written bare)");
    }
    // This holds for trusted-proxy too: in the file it may appear on one line only, which lists
    // all the proxies, while the flag may be repeated.
    if (!settings.emplace(name, value).second) {
      return std::unexpected(where() + name + " given twice");
    }
  }
  // The command line wins.
  for (auto& [name, value] : settings) {
    if (name != "trusted-proxy") {
      // emplace leaves an existing entry alone, and that is what makes the command line win: with
      // "--port 9000" and "port = 8080" in the file, 9000 stays.
      parsed.flags.emplace(name, value);
      continue;
    }
    // One line names them all, apart by spaces or commas.
    if (parsed.lists.contains(name)) continue;
    // Reached only when the command line named no proxy, so the file's list is replaced as a whole
    // by the flags and the two are not combined.
    auto& list = parsed.lists[name];
    std::string_view rest = value;
    while (!rest.empty()) {
      auto cut = rest.find_first_of(" \t,");
      // A cut at 0 means a separator directly follows another one or starts the text, and adds no
      // entry. For "a, b" the cuts are 1, which adds "a", then 0, which adds nothing, then npos,
      // which adds "b" and ends the loop.
      if (cut != 0) list.emplace_back(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
  }
  return {};
}

std::expected<Command, std::string> parse_serve(const std::vector<std::string>& args) {
  std::vector<std::string_view> known(std::begin(kServeSettings), std::end(kServeSettings));
  // Known on the command line only. It is added to a local copy, as merge_config_file checks names
  // against kServeSettings itself.
  known.push_back("config");
  auto parsed = parse_flags(args, 1, known, 0);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto config = parsed->take("config")) {
    if (auto merged = merge_config_file(*config, *parsed); !merged) {
      return std::unexpected(merged.error());
    }
  }
  ServeOptions o;
  auto accounts = accounts_location(*parsed);
  if (!accounts) return std::unexpected(accounts.error());
  auto builds = required(*parsed, "builds");
  if (!builds) return std::unexpected(builds.error());
  o.accounts = *accounts;
  o.builds_dir = *builds;
  if (auto listen = parse_listen_flags(*parsed, o); !listen) return std::unexpected(listen.error());
  return o;
}

// Flags start at index 0 because this form has no subcommand. There is no "config" among them, so
// all settings come from the command line, except the password, which is named by file or
// environment variable and not given as an argument.
std::expected<Command, std::string> parse_one_account(const std::vector<std::string>& args) {
  auto parsed = parse_flags(args, 0,
                            {"host", "port", "user", "email", "password-file", "password-env",
                             "build", "version", "token-ttl", "download-base", "token-key",
                             "max-connections", "max-connections-per-address", "trusted-proxy"},
                            0);
  if (!parsed) return std::unexpected(parsed.error());
  ServeOptions o;
  // Only checks that the three are present and not empty. That is what permits the unchecked
  // dereferences of take() below.
  for (const char* name : {"user", "build", "version"}) {
    if (auto v = required(*parsed, name); !v) return std::unexpected(v.error());
  }
  o.user = *parsed->take("user");
  o.build_path = *parsed->take("build");
  o.version = *parsed->take("version");
  if (auto v = parsed->take("email")) {
    if (v->empty()) return std::unexpected("--email must not be empty");
    o.email = *v;
  }
  if (auto listen = parse_listen_flags(*parsed, o); !listen) return std::unexpected(listen.error());

  auto file = parsed->take("password-file");
  auto env = parsed->take("password-env");
  // Equal means both or neither were given; either way it would be unclear which password is
  // meant.
  if (file.has_value() == env.has_value()) {
    return std::unexpected("give exactly one of --password-file and --password-env");
  }
  if (file) {
    auto pw = read_password_file(*file);
    if (!pw) return std::unexpected(pw.error());
    o.password = std::move(*pw);
  } else {
    const char* value = std::getenv(env->c_str());
    // A variable that is not set gives a null pointer, which must not reach the std::string
    // assignment. One that is set but empty passes here and is refused by the empty password test
    // below.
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

}  // namespace

// The literals join into one string with static lifetime, so the caller need not free or copy it.
// The defaults quoted in it, such as port 8080 and 1024 connections, are plain text and have to be
// edited by hand when the real ones change.
const char* usage_text() {
  return "usage: cairnlight-devserver add-user (--database DB | --accounts FILE) NAME\n"
         "       cairnlight-devserver list-users (--database DB | --accounts FILE)\n"
         "       cairnlight-devserver remove-user (--database DB | --accounts FILE) NAME\n"
         "       cairnlight-devserver publish --builds DIR --version VERSION\n"
         "                                    [--signing-key FILE] [--config FILE] FILE.zip\n"
         "       cairnlight-devserver list-builds --builds DIR\n"
         "       cairnlight-devserver rollback --builds DIR [--signing-key FILE] [--config FILE]\n"
         "                                     VERSION\n"
         "       cairnlight-devserver prune --builds DIR --keep N\n"
         "       cairnlight-devserver keygen --out FILE\n"
         "       cairnlight-devserver serve [--config FILE] (--database DB | --accounts FILE)\n"
         "                                  --builds DIR [--host ADDR] [--port N]\n"
         "                                  [--token-ttl SECONDS] [--token-key FILE]\n"
         "                                  [--download-base URL] [--max-connections N]\n"
         "                                  [--max-connections-per-address N]\n"
         "                                  [--trusted-proxy ADDR]...\n"
         "       cairnlight-devserver --user NAME (--password-file FILE | --password-env VAR)\n"
         "                            --build FILE.zip --version TEXT [--email ADDR] [--host "
         "ADDR]\n"
         "                            [--port N] [--token-ttl SECONDS] [--download-base URL]\n"
         "\n"
         "Reference game backend for Cairnlight Launcher.\n"
         "  add-user             add or replace an account; the password is asked on the\n"
         "                       terminal, or read as one line of standard input\n"
         "  list-users           print the account names, one a line\n"
         "  remove-user          remove an account; its tokens stop working at once\n"
         "  publish              copy a build into the builds directory and make it the latest\n"
         "  list-builds          print the published versions with size and sha-256; the\n"
         "                       latest is marked\n"
         "  rollback             make an already published version the latest again\n"
         "  prune                remove all but the N most recently published versions (and\n"
         "                       never the latest) and the chunks no kept version uses\n"
         "  keygen               write a new signing key pair: FILE the secret key (0600; keep\n"
         "                       it offline, not on the serving host), FILE.pub the public key\n"
         "                       to pin in the launcher (CAIRNLIGHT_TRUSTED_KEYS)\n"
         "  --signing-key FILE   sign the build's statement (linux.zip.statement and\n"
         "                       linux.zip.sig beside the archive) with the secret key\n"
         "  serve                answer sign-in, refresh, latest version and download from the\n"
         "                       database and the builds directory, both read per request\n"
         "  (no subcommand)      serve one account and one build, fixed at start-up\n"
         "  --database DB        where accounts, sign-in counts and sessions live: an SQLite\n"
         "                       file (created 0600) or a postgresql:// URL for instances on\n"
         "                       several machines\n"
         "  --accounts FILE      a JSON accounts file of earlier versions: taken over once into\n"
         "                       the database (without --database, FILE's name with .sqlite)\n"
         "  --trusted-proxy ADDR a proxy (address or CIDR range; repeatable) whose\n"
         "                       X-Forwarded-For names the client; ignored from other peers\n"
         "  --host ADDR          address to bind (default 127.0.0.1)\n"
         "  --port N             port to bind (default 8080; 0 picks a free one)\n"
         "  --config FILE        read serve's settings from FILE, one \"name = value\" a line\n"
         "                       named as the flags (database, accounts, builds, host, port,\n"
         "                       token-ttl, token-key, download-base, max-connections,\n"
         "                       max-connections-per-address, trusted-proxy: several apart by\n"
         "                       spaces or commas; signing-key for publish and rollback); a\n"
         "                       line starting with '#' is a comment, a '#' anywhere else an\n"
         "                       error; flags given on the command line win\n"
         "  --token-ttl SECONDS  lifetime of access tokens (default 3600)\n"
         "  --token-key FILE     key that signs the tokens (created 0600 when missing); servers\n"
         "                       sharing it accept each other's tokens, and restarts keep\n"
         "                       players signed in. Without it tokens end with the process\n"
         "  --download-base URL  answer downloads with a redirect to URL/VERSION/linux.zip\n"
         "  --max-connections N  connections open at once (default 1024); more are refused\n"
         "  --max-connections-per-address N\n"
         "                       connections open at once from one client address (default\n"
         "                       32; behind a proxy, its address carries every player's)\n"
         "  --password-file FILE file holding the password (one trailing line break ignored)\n"
         "  --password-env VAR   environment variable holding the password\n";
}

// Looks at every word, including those that would be a flag's value. main calls it before
// parse_command, so help is printed even when the rest of the command line is incomplete or wrong.
bool wants_help(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// The subcommand must come first. A first word starting with "--" selects the one-account form, so
// "--builds DIR serve" is not read as serve but fails there with "unknown option: --builds". The
// test for empty `args` guards the reads of args[0] here and in the parsers that look at it again.
std::expected<Command, std::string> parse_command(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected("a subcommand is required");
  if (args[0] == "add-user") return parse_add_user(args);
  if (args[0] == "publish") return parse_publish(args);
  if (args[0] == "serve") return parse_serve(args);
  if (args[0] == "list-users" || args[0] == "remove-user") return parse_account_command(args);
  if (args[0] == "list-builds" || args[0] == "rollback") return parse_build_command(args);
  if (args[0] == "prune") return parse_prune(args);
  if (args[0] == "keygen") return parse_keygen(args);
  if (!args[0].starts_with("--")) return std::unexpected("unknown subcommand: " + args[0]);
  return parse_one_account(args);
}

}  // namespace cairnlight::devserver
