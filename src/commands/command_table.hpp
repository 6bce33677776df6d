// The command table: every front end routes the interface's commands through it. It decodes a
// call's arguments, runs the command's body (on a worker for the ones that block) and answers
// exactly once; the bodies themselves live in update/, install/ and the session.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "platform/tasks.hpp"

namespace cairnlight {

class CommandHandler {
 public:
  // Asynchronous commands run on `pool`, never on the calling thread.
  explicit CommandHandler(platform::TaskPool& pool) : pool_(pool) {}

  // Routes one call. Returns false, without answering, when `name` is not one of the seven
  // commands. Otherwise `reply` is called exactly once: before returning for the direct
  // commands, later from a worker thread for the asynchronous ones.
  bool handle(std::shared_ptr<const FrontEnd> app, std::string_view name, const JsonDocument& args,
              CommandReply reply);

 private:
  platform::TaskPool& pool_;
};

}  // namespace cairnlight
