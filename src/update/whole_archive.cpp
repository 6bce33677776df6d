#include "update/whole_archive.hpp"

#include <utility>

#include "install/install.hpp"
#include "install/manifest.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace cairnlight {

namespace {

constexpr std::string_view kArchiveFileName = "quillrun-update.zip";

}  // namespace

namespace whole_archive {

std::expected<std::filesystem::path, std::string> archive_path() {
  auto temp_dir = platform::temp_dir();
  if (!temp_dir) return std::unexpected(temp_dir.error());
  return *temp_dir / kArchiveFileName;
}

std::expected<void, std::string> install(const std::filesystem::path& archive,
                                         install::InstallDir& dir, const std::string& version) {
  if (auto begun = dir.begin_in_place(version); !begun) return begun;
  if (auto extracted = install::extract_zip(archive, dir.game()); !extracted)
    return std::unexpected(extracted.error());
  // Only speeds up later checks, so it never fails the install: without it the install is
  // unknown and gets checked byte by byte.
  if (auto files = install::list_archive_files(archive)) (void)dir.record_files(version, *files);
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);
  return dir.finish_in_place(version);
}

std::expected<void, std::string> download_and_install(const FrontEnd& app,
                                                      std::string_view access_token,
                                                      install::InstallDir& dir,
                                                      const std::string& version,
                                                      std::string_view base_url) {
  auto archive = archive_path();
  if (!archive) return std::unexpected(archive.error());
  if (auto downloaded = api_client::download_build_to_file(app, access_token, *archive, base_url);
      !downloaded)
    return std::unexpected(downloaded.error());
  return install(*archive, dir, version);
}

}  // namespace whole_archive

std::expected<void, std::string> download_and_install(const FrontEnd& app,
                                                      std::string_view access_token,
                                                      std::string_view base_url) {
  auto dir = install::InstallDir::open(app, install::InstallDir::Access::kUpdate, true);
  if (!dir) return std::unexpected(dir.error());
  auto version = api_client::latest_version(access_token, base_url);
  if (!version) return std::unexpected(version.error());
  return whole_archive::download_and_install(app, access_token, *dir, *version, base_url);
}

}  // namespace cairnlight
