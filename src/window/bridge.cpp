// The command transport between the page and the command route, and event delivery.
#include "window/launcher_window_parts.hpp"

#include <optional>
#include <random>
#include <utility>

#include "window/bridge_script.hpp"
#include "window/page_origin.hpp"

namespace cairnlight::window {

namespace {

// Takes the low four bits of each of 32 draws as one hex digit, giving 128 random bits. Hex digits
// need no escaping where bridge_script() and send_batch() paste the token into JavaScript string
// literals.
std::string new_page_token() {
  std::random_device device;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += kHex[device() & 15];
  return token;
}

}  // namespace

// Builds the JSON text the page's send() parses: an "ok" member resolves the promise, otherwise
// "err" rejects it. A result that cannot be serialised becomes an "err" answer, and an error
// message that cannot be serialised is replaced by a fixed one, so the promise still settles.
std::string encode_answer(const CommandResult& result) {
  if (result) {
    auto text = dump_compact(*result);
    if (text) return "{\"ok\":" + *text + "}";
    return Json{{"err", text.error()}}.dump();
  }
  auto text = dump_compact(Json{{"err", result.error()}});
  return text ? *text : Json{{"err", "invalid UTF-8 in message"}}.dump();
}

void WindowFrontEnd::emit(std::string_view event, const Json& payload) const {
  window_.emit(event, payload);
}

// Runs wherever the last reference is dropped, possibly on a worker, so the handles are copied
// into an action for the main thread; the object itself is gone by the time a queued action runs.
// A queued answer holds its own reference to the call, so this release cannot come before it.
PendingCall::~PendingCall() {
  window->on_main([window = window, reply = reply, context = context, generation = generation,
                   answered = answered.load()] {
    if (!answered && generation == window->generation()) {
      JSCValue* value = jsc_value_new_string(
          context,
          encode_answer(std::unexpected(std::string("The command ended without an answer")))
              .c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void LauncherWindow::emit(std::string_view event, const Json& payload) {
  // Checked before anything is serialised, so an event without a listener costs little. The
  // generation returned is stored with the entry, and EventQueue::take() drops the entry if the
  // page has been replaced by then.
  auto heard = subscriptions_.heard(event);
  if (!heard) return;
  const std::uint64_t generation = *heard;
  auto name = dump_compact(Json(std::string(event)));
  auto body = dump_compact(payload);
  if (!name || !body) return;
  std::string entry;
  // The 3 covers two brackets and a comma: event progress with payload 5 becomes ["progress",5],
  // which is 10 + 1 + 3 = 14 characters.
  entry.reserve(name->size() + body->size() + 3);
  entry += '[';
  entry += *name;
  entry += ',';
  entry += *body;
  entry += ']';
  if (queue_.push_event(generation, std::move(entry))) wake();
}

// On the main thread the action runs before this returns, ahead of anything still queued; from
// other threads it waits its turn in pump().
void LauncherWindow::on_main(EventQueue::Action action) {
  if (std::this_thread::get_id() == main_thread_) {
    action();
    return;
  }
  // Through the event queue, so an answer never overtakes events emitted before it.
  if (queue_.push_action(std::move(action))) wake();
}

void LauncherWindow::answer(const std::shared_ptr<PendingCall>& call, std::string text) {
  // The exchange lets the first answer win, whichever thread it comes from; later ones are
  // ignored. The lambda below keeps the call, and with it the reply handle, alive until the answer
  // is delivered.
  if (call->answered.exchange(true)) return;
  on_main([call, text = std::move(text)] { call->window->answer_now(*call, text); });
}

void LauncherWindow::answer_now(PendingCall& call, const std::string& text) {
  // An answer for a page that has since been replaced would land in the wrong page's promise.
  if (call.generation != generation_) return;
  JSCValue* value = jsc_value_new_string(call.context, text.c_str());
  webkit_script_message_reply_return_value(call.reply, value);
  g_object_unref(value);
}

// May be called from any thread: GLib runs on_pump from the default main context. The push
// functions return true only when the queue was idle, so a busy queue does not pile up idle
// sources.
void LauncherWindow::wake() {
  g_idle_add_full(G_PRIORITY_DEFAULT, on_pump, this, nullptr);
}

void LauncherWindow::pump() {
  // A wake-up during a batch does nothing here, and nothing is lost: the batch's completion
  // callback clears the flag and pumps again. Actions run in this loop without waiting for the
  // page.
  while (!batch_in_flight_) {
    auto next = queue_.take(generation_);
    if (std::holds_alternative<EventQueue::Idle>(next)) return;
    if (auto* action = std::get_if<EventQueue::Action>(&next)) {
      (*action)();
      continue;
    }
    send_batch(std::move(std::get<EventQueue::Batch>(next)));
  }
}

void LauncherWindow::send_batch(EventQueue::Batch batch) {
  std::string script;
  // The 64 covers the text around the entries: 19 characters of function name, 32 of token and 8
  // of punctuation make 59. Each entry adds one for its comma.
  std::size_t size = 64;
  for (const auto& entry : batch.entries) size += entry.size() + 1;
  script.reserve(size);
  script += kDeliverFunction;
  script += "(\"";
  script += token_;
  script += "\",[";
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    if (i) script += ',';
    script += batch.entries[i];
  }
  script += "]);";
  batch_in_flight_ = true;
  // The next batch goes out only once the page has run this one, so the main loop stays free.
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer self) {
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        // The value is null when the script failed. The flag is cleared and pumping goes on
        // regardless, otherwise one failed batch would stop all later events and queued answers.
        if (value) g_object_unref(value);
        auto* window = static_cast<LauncherWindow*>(self);
        window->batch_in_flight_ = false;
        window->pump();
      },
      this);
}

// Cuts off the previous page load: its queued events no longer match the generation, its pending
// answers are dropped in answer_now(), and its messages fail the token check. The script must be
// in place before the new document starts, as that is when it is injected.
void LauncherWindow::new_page_generation() {
  ++generation_;
  token_ = new_page_token();
  subscriptions_.reset(generation_);
  std::string allow = origin_ + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string source = bridge_script(token_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  // Without this the previous script would run first and define window.cairnlight with the old
  // token, and the new script would then return early.
  webkit_user_content_manager_remove_all_scripts(content_);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

// For messages refused before a PendingCall exists; it replies at once, without the queue or the
// generation check.
void LauncherWindow::reply_error(WebKitScriptMessageReply* reply, JSCContext* context,
                                 const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, encode_answer(std::unexpected(text)).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void LauncherWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // Script messages carry no origin: only a view showing our own page may use the bridge.
  const gchar* uri = webkit_web_view_get_uri(view_);
  if (!uri || !is_same_origin(uri, origin_)) {
    reply_error(reply, context, "This page may not use the launcher");
    return;
  }
  if (!jsc_value_is_string(value)) {
    reply_error(reply, context, "malformed bridge message");
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  // Parsing with exceptions off yields a discarded value for bad JSON, which the is_object() test
  // below then refuses.
  Json message = Json::parse(text.get(), nullptr, false);
  if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
      !message.contains("op") || !message["op"].is_string()) {
    reply_error(reply, context, "malformed bridge message");
    return;
  }
  if (message["token"].get<std::string>() != token_) {
    reply_error(reply, context, "The page has been reloaded");
    return;
  }
  // From here the call owns the reply: an operation that drops it unanswered still gets an error
  // sent by the destructor.
  auto call = std::make_shared<PendingCall>(this, reply, context, generation_);
  using Op = void (LauncherWindow::*)(const Message&, std::shared_ptr<PendingCall>);
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"invoke", &LauncherWindow::invoke_op},     {"listen", &LauncherWindow::listen_op},
      {"unlisten", &LauncherWindow::unlisten_op}, {"open_url", &LauncherWindow::open_url_op},
      {"reveal", &LauncherWindow::reveal_op},
  };
  const std::string op = message["op"].get<std::string>();
  for (const auto& [name, run] : kOps) {
    if (name == op) {
      (this->*run)(message, std::move(call));
      return;
    }
  }
  // Reached only for an unknown op; `call` is still valid because the loop moves it only on the
  // path that returns.
  answer(call, encode_answer(std::unexpected(std::string("malformed bridge message"))));
}

namespace {

// A missing or non-string member reads as an empty string, so callers cannot tell it from one sent
// empty.
std::string string_member(const Json& message, const char* key) {
  auto found = message.find(key);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The subscription id of a listen or unlisten message.
std::optional<std::int64_t> subscription_id(const Json& message) {
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

}  // namespace

void LauncherWindow::invoke_op(const Message& message, std::shared_ptr<PendingCall> call) {
  const std::string name = string_member(message, "command");
  // The arguments are JSON text inside the JSON message, so they are parsed separately here.
  auto args = parse_json_document(string_member(message, "args"));
  if (!args) {
    answer(call, encode_answer(std::unexpected(args.error())));
    return;
  }
  CommandReply done = [call](CommandResult result) {
    call->window->answer(call, encode_answer(result));
  };
  // A false return means no such command. `done` holds the call, so a command may answer later
  // from any thread.
  if (!commands_(app_, name, *args, done))
    answer(call, encode_answer(std::unexpected(command_not_found(name))));
}

void LauncherWindow::listen_op(const Message& message, std::shared_ptr<PendingCall> call) {
  auto id = subscription_id(message);
  if (!id) {
    answer(call, encode_answer(std::unexpected(std::string("malformed bridge message"))));
    return;
  }
  // Subscribed before answering, so the page's listen() promise settles only once events can reach
  // it.
  subscriptions_.listen(*id, string_member(message, "event"));
  answer(call, encode_answer(Json(nullptr)));
}

void LauncherWindow::unlisten_op(const Message& message, std::shared_ptr<PendingCall> call) {
  auto id = subscription_id(message);
  if (!id) {
    answer(call, encode_answer(std::unexpected(std::string("malformed bridge message"))));
    return;
  }
  subscriptions_.unlisten(*id);
  answer(call, encode_answer(Json(nullptr)));
}

void LauncherWindow::open_url_op(const Message& message, std::shared_ptr<PendingCall> call) {
  // The call is handed over along with the duty to answer it, as in reveal_op().
  open_external(string_member(message, "url"), std::move(call));
}

void LauncherWindow::reveal_op(const Message& message, std::shared_ptr<PendingCall> call) {
  reveal(string_member(message, "path"), std::move(call));
}

}  // namespace cairnlight::window
