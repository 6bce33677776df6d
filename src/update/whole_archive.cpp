/*
 * Fetches the complete build archive into a file in the temporary directory, unpacks it into the
 * game folder and records the result in the caller's InstallDir. With pinned keys, the archive's
 * size and digest must first be accepted against the signed statement; without them, the finished
 * download goes straight to the unpack. Both routes end in the same install step, which runs
 * between begin_in_place and finish_in_place, and an error on the way is returned as a string.
 */
#include "update/whole_archive.hpp"

#include <utility>

#include "cairnlight/brand.hpp"
#include "install/install.hpp"
#include "install/manifest.hpp"
#include "install/staging.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "update/build_trust.hpp"

namespace cairnlight {

namespace {

// "quillrun-update.zip", or a studio's own (CAIRNLIGHT_ARCHIVE_NAME).
constexpr std::string_view kArchiveFileName = brand::kArchiveFileName;

}  // namespace

namespace whole_archive {

api_client::RoomCheck room_check() {
  return [](const std::filesystem::path& folder, std::uint64_t bytes) {
    return install::check_free_space(folder, bytes);
  };
}

namespace {

// With keys pinned: the archive hashed as it arrives, then held against the build's signed
// statement before the unpack starts.
std::expected<void, std::string> signed_download_and_install(
    const FrontEnd& app, std::string_view access_token, install::InstallDir& dir,
    const std::string& version, std::string_view base_url, const std::filesystem::path& archive,
    const std::optional<api_client::PublishedArchive>& expected,
    const build_trust::PinnedKeys& keys, api_client::Partial partial) {
  // One session serves both the download and the acceptance below; final_request reads it after
  // the exchange, so the download has to come first.
  http::Session session;
  const http::Request request = api_client::download_request(access_token, base_url);
  chunks::SignedDigest arrived;
  if (partial == api_client::Partial::kKeep) {
    // Part of the archive may come from an earlier run: it is hashed from the file.
    if (auto downloaded = api_client::download_build_resuming(app, session, request, archive,
                                                              room_check(), expected);
        !downloaded)
      return std::unexpected(downloaded.error());
    // Read only once the download has succeeded, so the digest covers the bytes kept from before
    // as well as the new ones.
    auto digest = build_trust::digest_of_file(archive.string());
    if (!digest) return std::unexpected(digest.error());
    arrived = *digest;
  } else {
    // The hashing handler wraps the download's own handler, so the download must be declared first
    // and outlive it.
    api_client::BuildDownload download(app, archive, room_check(), expected);
    build_trust::HashingHandler hashing(download.handler());
    if (auto downloaded = download.finish(session.exchange(request, hashing)); !downloaded)
      return std::unexpected(downloaded.error());
    // Braces evaluate left to right, so size() is read before finish() closes the hash.
    arrived = {hashing.size(), hashing.finish()};
  }
  // A refusal returns before install() runs, so begin_in_place is not called and nothing is
  // unpacked.
  auto accepted = build_trust::accept_whole_archive(
      session, build_trust::final_request(session, request), keys, dir, version, arrived);
  if (!accepted) return std::unexpected(accepted.error());
  return install(archive, dir, version, &*accepted);
}

}  // namespace

// The file name is fixed, which lets a later run with Partial::kKeep find what an earlier one
// left.
std::expected<std::filesystem::path, std::string> archive_path() {
  auto temp_dir = platform::temp_dir();
  if (!temp_dir) return std::unexpected(temp_dir.error());
  return *temp_dir / kArchiveFileName;
}

// A null signed_build skips both the statement record and the signed hashes; the rest is the same
// for either route.
std::expected<void, std::string> install(const std::filesystem::path& archive,
                                         install::InstallDir& dir, const std::string& version,
                                         const build_trust::SignedBuild* signed_build) {
  // Must precede the first write to the game folder: a failure further down returns without
  // finish_in_place, so a half-unpacked build is not recorded as finished.
  if (auto begun = dir.begin_in_place(version); !begun) return begun;
  // Beside the mark, so that the floor for the next statement is never lost with the manifest.
  if (signed_build)
    if (auto recorded = build_trust::record(dir, signed_build->accepted); !recorded)
      return recorded;
  if (auto extracted = install::extract_zip(archive, dir.game()); !extracted)
    return std::unexpected(extracted.error());
  // Only speeds up later checks, so it never fails the install: without it the install is
  // unknown and gets checked byte by byte.
  if (auto files = install::list_archive_files(archive)) {
    // The order of the operands matters: record_files runs for unsigned builds too, and signed
    // hashes are added only to a manifest that was recorded.
    if (dir.record_files(version, *files) && signed_build)
      (void)build_trust::add_signed_hashes(dir, version, signed_build->hashes);
  }
  // Removed only after the unpack and the listing have read it; a file that cannot be deleted does
  // not fail the install.
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);
  return dir.finish_in_place(version);
}

std::expected<void, std::string> download_and_install(
    const FrontEnd& app, std::string_view access_token, install::InstallDir& dir,
    const std::string& version, std::string_view base_url,
    const std::optional<api_client::PublishedArchive>& expected, api_client::Partial partial) {
  auto archive = archive_path();
  if (!archive) return std::unexpected(archive.error());
  // A failure to read the keys ends the update; treating it as "no keys" would skip the signature
  // check.
  auto keys = build_trust::pinned_keys();
  if (!keys) return std::unexpected(keys.error());
  if (keys->any())
    return signed_download_and_install(app, access_token, dir, version, base_url, *archive,
                                       expected, *keys, partial);
  if (partial == api_client::Partial::kKeep) {
    http::Session session;
    if (auto downloaded = api_client::download_build_resuming(
            app, session, api_client::download_request(access_token, base_url), *archive,
            room_check(), expected);
        !downloaded)
      return std::unexpected(downloaded.error());
  } else if (auto downloaded = api_client::download_build_to_file(
                 app, access_token, *archive, base_url, {}, room_check(), expected);
             !downloaded) {
    return std::unexpected(downloaded.error());
  }
  return install(*archive, dir, version);
}

}  // namespace whole_archive

}  // namespace cairnlight
