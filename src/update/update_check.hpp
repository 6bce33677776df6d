// Whether the install holds the latest build: the window's check_update.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api_client.hpp"
#include "front_end.hpp"
#include "install/install_dir.hpp"
#include "records.hpp"

namespace cairnlight {

// Blocking; the command table runs it on a worker. Opens the install for itself. Not up to date
// while an update of the install did not finish (its mark, or a commit still pending). `base_url`
// is only ever another backend in tests.
std::expected<UpdateStatus, std::string> check_update(
    const FrontEnd& app, std::string_view access_token,
    std::string_view base_url = api_client::api_base_url());

// check_update of an install the caller opened; the game folder is created as the window's
// check makes it.
std::expected<UpdateStatus, std::string> check_update(const FrontEnd& app, install::InstallDir& dir,
                                                      std::string_view access_token);

}  // namespace cairnlight
