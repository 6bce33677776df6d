// Placeholder until the HTTP layer lands.
#include "api_client.hpp"

namespace cairnlight::api_client {

std::string_view api_base_url() { return CAIRNLIGHT_API_BASE_URL; }

std::expected<AuthTokens, std::string> login(std::string_view, std::string_view,
                                             std::string_view) {
  return std::unexpected("not implemented");
}

std::expected<std::string, std::string> latest_version(std::string_view, std::string_view) {
  return std::unexpected("not implemented");
}

std::expected<void, std::string> download_build_to_file(const AppHandle&, std::string_view,
                                                        const std::filesystem::path&,
                                                        std::string_view) {
  return std::unexpected("not implemented");
}

}  // namespace cairnlight::api_client
