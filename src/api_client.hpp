// Every exchange with the game backend. Each call makes its own HTTP client and keeps nothing.
// `base_url` is the compiled-in backend base URL unless a caller (a test) names another; likewise
// `timeouts` are our usual limits on a silent backend unless a caller shortens them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "platform/http/client.hpp"
#include "records.hpp"

namespace cairnlight::api_client {

// The compiled-in backend base URL: scheme, host and port, no trailing slash.
std::string_view api_base_url();

// POST /auth/login.
std::expected<AuthTokens, std::string> login(std::string_view username, std::string_view password,
                                             std::string_view base_url = api_base_url(),
                                             http::Timeouts timeouts = {});

// GET /client/latest: the latest build's version name.
std::expected<std::string, std::string> latest_version(std::string_view access_token,
                                                       std::string_view base_url = api_base_url(),
                                                       http::Timeouts timeouts = {});

// GET /client/download?platform=<platform>, streamed into `archive`, one "download-progress"
// event per received chunk.
std::expected<void, std::string> download_build_to_file(const AppHandle& app,
                                                        std::string_view access_token,
                                                        const std::filesystem::path& archive,
                                                        std::string_view base_url = api_base_url(),
                                                        http::Timeouts timeouts = {});

}  // namespace cairnlight::api_client
