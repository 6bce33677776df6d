// login and sign-out.
#include <string>

#include "cli/command_groups.hpp"
#include "cli/front_ends.hpp"
#include "cli/output.hpp"
#include "platform/terminal.hpp"
#include "platform/terminal_escape.hpp"
#include "update/player.hpp"

namespace cairnlight::cli {

int login_command(Args positional) {
  const std::string username(positional[0]);
  // As the window, which sends nothing for an empty field: no password asked, no server.
  if (username.empty()) return fail("the user name is empty");
  auto password =
      platform::read_password("Password for " + platform::escape_for_terminal(username) + ": ");
  if (!password) return fail(password.error());
  // An empty answer is a slip of the Enter key: the server is not asked.
  if (password->empty()) return fail("the password is empty");
  QuietFrontEnd app;
  if (auto signed_in = player::sign_in(app, username, *password); !signed_in)
    return fail(signed_in.error());
  say("Signed in as " + username + "; the session is kept until `cairnlight sign-out`.");
  return kDone;
}

int sign_out_command(Args) {
  QuietFrontEnd app;
  if (auto cleared = player::sign_out(app); !cleared) return fail(cleared.error());
  say("Signed out.");
  return kDone;
}

}  // namespace cairnlight::cli
