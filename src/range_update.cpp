#include "range_update.hpp"

#include "lib.hpp"

namespace cairnlight {

std::expected<void, std::string> update_by_ranges(const AppHandle& app,
                                                  std::string_view access_token,
                                                  std::span<const std::string> refetch) {
  // The whole archive rewrites every file, the ones to refetch included.
  (void)refetch;
  return download_and_install(app, access_token);
}

}  // namespace cairnlight
