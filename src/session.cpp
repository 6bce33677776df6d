/*
 * Keeps one token pair as a JSON file between runs. Load, save and clear each resolve the path
 * first, which also creates the directory. Save writes the pair as compact JSON, and load passes
 * the file's text through the matching record reader. Load turns a failure at any step into an
 * empty result, while save and clear hand the error text back.
 */
#include "session.hpp"

#include "platform/fs.hpp"

namespace cairnlight::session {

namespace {
constexpr std::string_view kSessionFileName = "launcher_session.json";
// Two tokens; anything above this is not a session file.
constexpr std::size_t kMaxSessionFileSize = std::size_t(1) << 20;
constexpr std::string_view kTooLargeToKeep =
    "the session is too large to remember: its tokens take more than 1 MiB";
}  // namespace

std::expected<std::filesystem::path, std::string> launcher_session_path(const FrontEnd& app) {
  auto dir = app.app_local_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto created = platform::create_directories(*dir); !created)
    return std::unexpected(created.error());
  return *dir / kSessionFileName;
}

std::optional<AuthTokens> load_launcher_session(const FrontEnd& app) {
  auto path = launcher_session_path(app);
  if (!path) return std::nullopt;
  auto text = platform::read_own_file(*path, kMaxSessionFileSize);
  if (!text) return std::nullopt;
  auto document = parse_json_document(*text);
  if (!document) return std::nullopt;
  auto tokens = auth_tokens_from_json(*document, document->value, "");
  if (!tokens) return std::nullopt;
  return *tokens;
}

std::expected<void, std::string> save_launcher_session(const FrontEnd& app,
                                                       const AuthTokens& tokens) {
  auto path = launcher_session_path(app);
  if (!path) return std::unexpected(path.error());
  // The limit below applies to this serialized text, so member names and punctuation count too,
  // not just the tokens.
  auto bytes = dump_compact(to_json(tokens));
  if (!bytes) return std::unexpected(bytes.error());
  // A file load would refuse is never written: the player would be remembered in name only.
  if (bytes->size() > kMaxSessionFileSize) return std::unexpected(std::string(kTooLargeToKeep));
  // The tokens are written as plain text, so the file is opened to its owner alone.
  return platform::write_file(*path, *bytes, platform::FileAccess::kOwnerOnly);
}

std::expected<void, std::string> clear_launcher_session(const FrontEnd& app) {
  auto path = launcher_session_path(app);
  if (!path) return std::unexpected(path.error());
  return platform::remove_file(*path);
}

}  // namespace cairnlight::session
