// The window's update, download_and_install: the backend's latest-version answer decides the
// path. When it offers the build's index, the update the terminal runs (entry ranges and chunks,
// staged and committed at once, resumed after a cut); otherwise the whole archive, exactly as a
// backend of the three exchanges expects it.
#include "api_client.hpp"
#include "install/install_dir.hpp"
#include "update/range_update.hpp"
#include "update/whole_archive.hpp"

namespace cairnlight {

std::expected<void, std::string> download_and_install(const FrontEnd& app,
                                                      std::string_view access_token,
                                                      std::string_view base_url) {
  auto dir = install::InstallDir::open(app, install::InstallDir::Access::kUpdate, true);
  if (!dir) return std::unexpected(dir.error());
  // The one latest-version exchange of the whole-archive path, its offer read on the way.
  auto latest = api_client::latest_build(access_token, base_url);
  if (!latest) return std::unexpected(latest.error());
  if (latest->index) return update_by_ranges_to(app, *dir, access_token, *latest, {}, base_url);
  return whole_archive::download_and_install(app, access_token, *dir, latest->version, base_url,
                                             latest->archive);
}

}  // namespace cairnlight
