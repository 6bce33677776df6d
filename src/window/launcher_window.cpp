/*
 * Runs the launcher's single GTK window and carries calls and events between its web page and the
 * native commands. A page message goes through checks in handle_message(), becomes a PendingCall
 * and is answered through answer(), from whichever thread the command finishes on. Events from
 * emit() and actions from worker threads share one queue, which pump() drains on the main thread,
 * with one script evaluation in flight at a time. Each page load starts a new generation with a
 * new token and no subscriptions, and calls and events carry their generation so that replies to a
 * replaced page are dropped. open() must build the web view and inject the bridge script before it
 * loads the page.
 */
#include "window/launcher_window.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "window/bridge_script.hpp"
#include "window/embedded_files.hpp"
#include "window/event_queue.hpp"
#include "window/page_origin.hpp"

namespace cairnlight::shell {

namespace {

// The page's own dark background colour, painted before the first frame so there is no white flash.
constexpr GdkRGBA kPageBackground{0x0b / 255.0, 0x0e / 255.0, 0x16 / 255.0, 1.0};

// The built-in page needs nothing beyond its own files; no frames, plugins or foreign sources.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Bounds of one evaluation carrying events to the page (measured: ~2,000 keeps gaps < 25 ms).
constexpr std::size_t kMaxBatchEvents = 2000;
// 262,144 bytes. Handed to the queue together with the event count, so that large payloads are
// bounded as well as numerous ones.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

// The free function is part of the type, so the smart pointer stores no function pointer. GCharPtr
// uses void for T because g_free takes a void pointer, to which gchar* converts implicitly.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using GCharPtr = std::unique_ptr<gchar, Deleter<void, g_free>>;

// Builds 32 hex digits of 4 random bits each, 128 bits in all. The digits need no escaping, which
// send_batch() relies on when it puts the token between quotes in a script.
std::string new_page_token() {
  std::random_device device;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += kHex[device() & 15];
  return token;
}

// Turns a result into the JSON text the page receives: a value of 5 gives {"ok":5}, an error "x"
// gives {"err":"x"}. A value that cannot be serialised is reported as an error, so the page still
// gets an answer.
std::string encode_answer(const CommandResult& result) {
  if (result) {
    auto text = dump_compact(*result);
    // The value is already JSON text here, so it is spliced in without being parsed or escaped
    // again.
    if (text) return "{\"ok\":" + *text + "}";
    return Json{{"err", text.error()}}.dump();
  }
  auto text = dump_compact(Json{{"err", result.error()}});
  // The error text may itself fail to serialise; the fixed ASCII message cannot.
  return text ? *text : Json{{"err", "invalid UTF-8 in message"}}.dump();
}

class LauncherWindow;

// One page call awaiting its answer. Whatever thread drops the last reference, the WebKit reply
// is answered (if nobody did) and released on the main thread.
struct PendingCall {
  // Not owned. run_window() never deletes the window, so a call dropped late by a worker can still
  // reach it.
  LauncherWindow* window;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // The page generation the call came from. If it differs from the window's current one, no reply
  // is sent.
  std::uint64_t generation;
  // Set by the first answer; later answers see it and do nothing.
  std::atomic<bool> answered{false};

  // Takes its own references to the reply and the context, because the answer may come long after
  // the signal handler that supplied them has returned. The destructor's action gives both back.
  PendingCall(LauncherWindow* w, WebKitScriptMessageReply* r, JSCContext* c, std::uint64_t g)
      : window(w),
        reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))),
        generation(g) {}
  ~PendingCall();
  // A copy would release the same two references a second time.
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
};

// What commands receive as their link back to the window. It is shared by pointer and holds only a
// reference, so the window must outlive every copy of that pointer.
class WindowAppHandle final : public AppHandle {
 public:
  explicit WindowAppHandle(LauncherWindow& window) : window_(window) {}
  void emit(std::string_view event, const Json& payload) const override;

 private:
  LauncherWindow& window_;
};

class LauncherWindow {
 public:
  // Must run on the GTK thread, since the constructing thread is recorded as the main one. The
  // configuration objects are kept by reference and have to outlive the window; only the command
  // route is moved in.
  LauncherWindow(const AppConfig& config, const WindowConfig& window, const OpenerPlugin& opener,
                 CommandRoute commands)
      : config_(config),
        window_config_(window),
        opener_(opener),
        commands_(std::move(commands)),
        origin_(config.use_dev_server ? origin_of(config.dev_url) : std::string(kAppOrigin)),
        main_thread_(std::this_thread::get_id()),
        queue_(kMaxBatchEvents, kMaxBatchBytes),
        app_(std::make_shared<WindowAppHandle>(*this)) {}

  std::expected<void, std::string> open();

  // Any thread.
  void emit(std::string_view event, const Json& payload);
  // Runs the action at once when already on the main thread, otherwise queues it for pump().
  void on_main(EventQueue::Action action);
  void answer(const std::shared_ptr<PendingCall>& call, std::string text);

  // Main thread.
  void answer_now(PendingCall& call, const std::string& text);
  std::uint64_t generation() const { return generation_; }

 private:
  static std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    auto path = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    return path == std::string::npos ? url : url.substr(0, path);
  }
  std::string start_uri() const {
    if (config_.use_dev_server) return config_.dev_url;
    return std::string(kAppOrigin) + "/" + window_config_.start_page;
  }

  void new_page_generation();
  void wake();
  void pump();
  void send_batch(EventQueue::Batch batch);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void reply_error(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text);
  void open_external(const std::string& uri, std::shared_ptr<PendingCall> call);
  void reveal(const std::string& path, std::shared_ptr<PendingCall> call);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void serve(WebKitURISchemeRequest* request);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<LauncherWindow*>(self)->serve(request);
  }
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<LauncherWindow*>(self)->handle_message(value, reply);
    // Marks the message as handled. The reply itself may follow later, as PendingCall keeps a
    // reference to it.
    return TRUE;
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<LauncherWindow*>(self)->decide_policy(decision, type);
  }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    // Reports the menu as handled, so none is shown. open() connects this only when the built-in
    // page is used.
    return TRUE;
  }
  static gboolean on_pump(gpointer self) {
    static_cast<LauncherWindow*>(self)->pump();
    // Each wake() adds a one-shot source; further rounds come from a new wake() or from a finished
    // batch.
    return G_SOURCE_REMOVE;
  }

  const AppConfig& config_;
  const WindowConfig& window_config_;
  const OpenerPlugin& opener_;
  const CommandRoute commands_;
  const std::string origin_;
  const std::thread::id main_thread_;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;

  // Main thread only.
  std::uint64_t generation_ = 0;
  // Changes together with generation_. A message that carries another token is refused.
  std::string token_;
  // True from send_batch() until the page has run the script. pump() takes nothing from the queue
  // meanwhile, so queued actions wait too.
  bool batch_in_flight_ = false;

  EventQueue queue_;

  // Subscriptions of the current page; read by emit() on worker threads.
  std::mutex subscriptions_mutex_;
  // A copy of generation_ guarded by the mutex, because emit() may not read the main-thread field
  // from a worker.
  std::uint64_t subscriptions_generation_ = 0;
  // Maps the listener id chosen by the page to its event name, so that unlisten needs only the id.
  std::map<std::int64_t, std::string> subscriptions_;
  // Number of listeners per event name. A count that drops to zero keeps its entry, which is why
  // emit() tests for both a missing entry and zero.
  std::unordered_map<std::string, int> subscribed_events_;

  std::shared_ptr<WindowAppHandle> app_;
};

void WindowAppHandle::emit(std::string_view event, const Json& payload) const {
  window_.emit(event, payload);
}

// Copies the members into the action, since this object is gone by the time a queued action runs.
// The main thread then touches the WebKit objects, whichever thread dropped the call.
PendingCall::~PendingCall() {
  window->on_main([window = window, reply = reply, context = context, generation = generation,
                   answered = answered.load()] {
    // Answers only a call nobody answered, and only while its page is still shown; otherwise the
    // references are just released.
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

// Drops events without a listener before paying for serialisation, then queues the rest as
// ready-made script text.
void LauncherWindow::emit(std::string_view event, const Json& payload) {
  std::uint64_t generation;
  {
    // Held only for the lookup. The payload is serialised outside the lock, so a large one does
    // not block other threads or the page's listen calls.
    std::lock_guard lock(subscriptions_mutex_);
    auto found = subscribed_events_.find(std::string(event));
    if (found == subscribed_events_.end() || found->second == 0) return;
    // Read under the same lock as the listener count, so the event is stamped with the generation
    // whose subscriptions matched it.
    generation = subscriptions_generation_;
  }
  auto name = dump_compact(Json(std::string(event)));
  auto body = dump_compact(payload);
  // An event that cannot be serialised is dropped without notice to the caller.
  if (!name || !body) return;
  std::string entry;
  // The 3 covers the brackets and the comma: event "tick" with payload 5 becomes ["tick",5], which
  // is 6 + 1 + 3 = 10 characters.
  entry.reserve(name->size() + body->size() + 3);
  entry += '[';
  entry += *name;
  entry += ',';
  entry += *body;
  entry += ']';
  if (queue_.push_event(generation, std::move(entry))) wake();
}

void LauncherWindow::on_main(EventQueue::Action action) {
  // The action runs ahead of whatever is still queued; only actions from other threads keep their
  // place among the events.
  if (std::this_thread::get_id() == main_thread_) {
    action();
    return;
  }
  // Through the event queue, so an answer never overtakes events emitted before it.
  if (queue_.push_action(std::move(action))) wake();
}

void LauncherWindow::answer(const std::shared_ptr<PendingCall>& call, std::string text) {
  // The atomic exchange lets one caller through even when two threads answer at the same moment.
  if (call->answered.exchange(true)) return;
  // The action holds the shared pointer, so the call and its WebKit reply live until answer_now()
  // has run.
  on_main([call, text = std::move(text)] { call->window->answer_now(*call, text); });
}

void LauncherWindow::answer_now(PendingCall& call, const std::string& text) {
  // An answer for a page that has since been replaced would land in the wrong page's promise.
  if (call.generation != generation_) return;
  // The page receives the JSON as a string, not as an object, and has to parse it itself.
  JSCValue* value = jsc_value_new_string(call.context, text.c_str());
  webkit_script_message_reply_return_value(call.reply, value);
  g_object_unref(value);
}

void LauncherWindow::wake() {
  // GLib allows adding a source from any thread. Default priority is used because the usual idle
  // priority would wait behind all default-priority work.
  g_idle_add_full(G_PRIORITY_DEFAULT, on_pump, this, nullptr);
}

// Takes items in queue order: actions run here and the loop goes on, while a batch sets
// batch_in_flight_ and so ends it. The batch's completion callback calls pump() again for the
// rest.
void LauncherWindow::pump() {
  while (!batch_in_flight_) {
    // The generation is read afresh on each round, since an action that just ran may have changed
    // the window's state.
    auto next = queue_.take(generation_);
    if (std::holds_alternative<EventQueue::Idle>(next)) return;
    if (auto* action = std::get_if<EventQueue::Action>(&next)) {
      (*action)();
      continue;
    }
    send_batch(std::move(std::get<EventQueue::Batch>(next)));
  }
}

// Joins the entries into one call of the page's deliver function, with the token as first argument
// and an array such as [["tick",5],["tick",6]] as second.
void LauncherWindow::send_batch(EventQueue::Batch batch) {
  std::string script;
  // 64 is an allowance for the function name, token and punctuation, and each entry adds one for
  // its comma. It only sizes the reservation; the string still grows if needed.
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
  // Set before the evaluation starts, so that a pump() in between cannot send a second batch.
  batch_in_flight_ = true;
  // The next batch goes out only once the page has run this one, so the main loop stays free.
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer self) {
        // A failed evaluation gives null and is ignored: the flag is cleared either way, or one
        // failing script would stop delivery for good.
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        auto* window = static_cast<LauncherWindow*>(self);
        window->batch_in_flight_ = false;
        window->pump();
      },
      this);
}

// Called by open() before the first load and again whenever a load starts, so the first page
// normally runs as generation 2. Main thread only.
void LauncherWindow::new_page_generation() {
  ++generation_;
  token_ = new_page_token();
  {
    // Generation and subscriptions change under one lock, so emit() cannot pair old listeners with
    // the new generation.
    std::lock_guard lock(subscriptions_mutex_);
    subscriptions_generation_ = generation_;
    subscriptions_.clear();
    subscribed_events_.clear();
  }
  // Limits injection to pages of our own origin; the list has to end with a null pointer.
  std::string allow = origin_ + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string source = bridge_script(token_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  // Without this the scripts of earlier generations would be injected as well, each with an
  // outdated token.
  webkit_user_content_manager_remove_all_scripts(content_);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

// Replies directly for messages refused before a PendingCall exists. It must run inside the
// message handler, while the reply is still held by WebKit.
void LauncherWindow::reply_error(WebKitScriptMessageReply* reply, JSCContext* context,
                                 const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, encode_answer(std::unexpected(text)).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Checks origin, shape and token in that order before acting on the message. Refusals up to that
// point use reply_error(); after it, everything goes through the PendingCall.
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
  // Exceptions are switched off, so malformed text gives a discarded value, which fails the
  // is_object() test below.
  Json message = Json::parse(text.get(), nullptr, false);
  // The order matters: each member is looked up only after the message is known to be an object
  // that contains it.
  if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
      !message.contains("op") || !message["op"].is_string()) {
    reply_error(reply, context, "malformed bridge message");
    return;
  }
  // The sender holds a token from another generation, for instance a document replaced while its
  // message was under way.
  if (message["token"].get<std::string>() != token_) {
    reply_error(reply, context, "The page has been reloaded");
    return;
  }
  // A missing member and one of another type both read as an empty string, which the operation
  // then has to reject or accept.
  auto string_member = [&](const char* key) -> std::string {
    auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  // From here on the page gets an answer even if an operation drops the call, because the last
  // reference replies from the destructor.
  auto call = std::make_shared<PendingCall>(this, reply, context, generation_);
  const std::string op = message["op"].get<std::string>();

  if (op == "invoke") {
    const std::string name = string_member("command");
    // The arguments arrive as JSON text inside the JSON message, hence the second parse.
    auto args = parse_json_document(string_member("args"));
    if (!args) {
      answer(call, encode_answer(std::unexpected(args.error())));
      return;
    }
    // The callback owns a share of the call, so a command may keep it and reply later from another
    // thread.
    CommandReply done = [call](CommandResult result) {
      call->window->answer(call, encode_answer(result));
    };
    // A false return is answered as an unknown command.
    if (!commands_(app_, name, *args, done))
      answer(call, encode_answer(std::unexpected(command_not_found(name))));
  } else if (op == "listen" || op == "unlisten") {
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) {
      answer(call, encode_answer(std::unexpected(std::string("malformed bridge message"))));
      return;
    }
    {
      // Both containers change under one lock, so a worker in emit() sees the listener count
      // either before or after the change.
      std::lock_guard lock(subscriptions_mutex_);
      // An id already in use is removed first, for listen too. If id 7 listened to "tick" and now
      // asks for "done", "tick" goes from 1 to 0 and "done" to 1. Unlisten with an unknown id
      // changes nothing.
      auto existing = subscriptions_.find(id->get<std::int64_t>());
      if (existing != subscriptions_.end()) {
        --subscribed_events_[existing->second];
        subscriptions_.erase(existing);
      }
      if (op == "listen") {
        const std::string event = string_member("event");
        subscriptions_.emplace(id->get<std::int64_t>(), event);
        ++subscribed_events_[event];
      }
    }
    // Sent after the lock is released and the subscription is in place, so events emitted once the
    // page knows of it are not missed.
    answer(call, encode_answer(Json(nullptr)));
  } else if (op == "open_url") {
    open_external(string_member("url"), call);
  } else if (op == "reveal") {
    reveal(string_member("path"), call);
  } else {
    answer(call, encode_answer(std::unexpected(std::string("malformed bridge message"))));
  }
}

// A null call means the user followed a link and no page promise waits; refusals and launch errors
// then go unreported.
void LauncherWindow::open_external(const std::string& uri, std::shared_ptr<PendingCall> call) {
  if (!is_external_scheme(uri)) {
    if (call) answer(call, encode_answer(std::unexpected("Not allowed to open " + uri)));
    return;
  }
  // The C callback takes a single raw pointer, so the shared pointer is moved to the heap to keep
  // the call alive until the launch finishes.
  auto* held = call ? new std::shared_ptr<PendingCall>(std::move(call)) : nullptr;
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        g_app_info_launch_default_for_uri_finish(result, &error);
        // Takes back ownership of the heap copy, so it is freed on return; it is null for links.
        std::unique_ptr<std::shared_ptr<PendingCall>> held(
            static_cast<std::shared_ptr<PendingCall>*>(data));
        if (held) {
          auto& call = *held;
          call->window->answer(
              call,
              encode_answer(error ? CommandResult(std::unexpected(std::string(error->message)))
                                  : CommandResult(Json(nullptr))));
        }
        if (error) g_error_free(error);
      },
      held);
}

namespace {

// Bundles what the D-Bus callback needs behind one pointer, including the path for the fallback.
struct RevealJob {
  std::shared_ptr<PendingCall> call;
  std::string path;
};

// Without a file manager service: open the item's folder with the system handler.
void reveal_by_opening_folder(std::unique_ptr<RevealJob> job) {
  // For "/srv/data/a.txt" this gives "/srv/data"; the item itself is not selected in this
  // fallback.
  GCharPtr dir(g_path_get_dirname(job->path.c_str()));
  GCharPtr dir_uri(g_filename_to_uri(dir.get(), nullptr, nullptr));
  GError* error = nullptr;
  // If the folder has no URI the launch is skipped and error stays null, so the message below
  // falls back to its own wording.
  if (!dir_uri || !g_app_info_launch_default_for_uri(dir_uri.get(), nullptr, &error)) {
    std::string message = error ? error->message : "Cannot reveal " + job->path;
    if (error) g_error_free(error);
    job->call->window->answer(job->call, encode_answer(std::unexpected(message)));
    return;
  }
  job->call->window->answer(job->call, encode_answer(Json(nullptr)));
}

}  // namespace

// Asks the file manager over D-Bus to show the item and falls back to opening its folder if there
// is no session bus or the call fails. Every path ends in one answer.
void LauncherWindow::reveal(const std::string& path, std::shared_ptr<PendingCall> call) {
  // A relative path is refused because it would depend on the launcher's working directory.
  if (!g_path_is_absolute(path.c_str()) || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    answer(call, encode_answer(std::unexpected("Cannot reveal " + path + ": no such file")));
    return;
  }
  GCharPtr file_uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!file_uri) {
    answer(call, encode_answer(std::unexpected("Cannot reveal " + path)));
    return;
  }
  auto job = std::make_unique<RevealJob>(RevealJob{std::move(call), path});
  // Returns a reference of our own, which the callback releases through its source argument once
  // the call is done.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    reveal_by_opening_folder(std::move(job));
    return;
  }
  GVariantBuilder items;
  // Needs no cleanup: g_variant_new() consumes the builder, and the message takes over the
  // resulting variant.
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", file_uri.get());
  // The desktop's file manager interface selects the item itself.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the job released to the call. Any error, including no reply within 5000 ms,
        // leads to the folder fallback.
        std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        g_object_unref(source);
        if (!reply) {
          g_error_free(error);
          reveal_by_opening_folder(std::move(job));
          return;
        }
        g_variant_unref(reply);
        job->call->window->answer(job->call, encode_answer(Json(nullptr)));
      },
      job.release());
}

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default.
gboolean LauncherWindow::decide_policy(WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type) {
  // Must come first, because a response decision is not a navigation decision and the cast below
  // would be wrong for it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(request);
  const std::string target = uri ? uri : "";
  const bool link_clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool modified =
      (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;

  // Tested before the origin rule, so an intercepted link opens in the system handler while the
  // page stays where it is.
  if (opener_.intercept_links &&
      is_intercepted_link(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, link_clicked,
                          modified, target)) {
    webkit_policy_decision_ignore(decision);
    open_external(target, nullptr);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Other schemes are left to the web view, which opens no second window (see on_create).
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The window and every frame in it stay on our own origin.
  if (is_same_origin(target, origin_))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null refuses the new web view. An external address is handed to the system handler
// instead, when link interception is on.
GtkWidget* LauncherWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer self) {
  auto* window = static_cast<LauncherWindow*>(self);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (window->opener_.intercept_links && uri && is_external_scheme(uri))
    window->open_external(uri, nullptr);
  return nullptr;
}

void LauncherWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<LauncherWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new document: earlier answers and events belong to the page it replaces.
    window->new_page_generation();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // Only the first character is compared, so "1" and "10" both turn the output on. It prints
    // wall-clock seconds since the epoch, which another process can compare with its own start
    // time.
    if (const char* bench = std::getenv("CAIRNLIGHT_BENCH"); bench && *bench == '1') {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      std::fprintf(stderr, "cairnlight-bench load-finished %.6f\n",
                   std::chrono::duration<double>(now).count());
    }
  }
}

// Answers a request for the built-in scheme from the files in the executable. The file stays null
// for another origin or another web view, and the request then fails as not found.
void LauncherWindow::serve(WebKitURISchemeRequest* request) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = nullptr;
  if (uri && is_same_origin(uri, kAppOrigin) &&
      webkit_uri_scheme_request_get_web_view(request) == view_)
    file = find_embedded_file(embedded_ui_files(), path ? path : "");
  // Holds either the unpacked contents or an error text; a file that fails to unpack is also
  // reported with the not-found code.
  std::expected<std::string, std::string> data =
      file ? inflate(*file) : std::unexpected(std::string("Not found"));
  if (!data) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, data.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string_view mime = mime_type_for(file->path);
  // Copies the contents, because WebKit may read the stream after this function and its local
  // string are gone.
  GBytes* bytes = g_bytes_new(data->data(), data->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(data->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  // Makes the page engine rely on the declared type, so mime_type_for() has to know each kind of
  // script and style file that is embedded.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references by now; these three lines drop ours.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Builds context, settings, content manager, view and window in that order, as each is needed by a
// later one. Loading starts only after every signal is connected.
std::expected<void, std::string> LauncherWindow::open() {
  const WebViewTuning& tuning = config_.web_view;
  // A persistent data manager in development builds: console messages then reach stdout.
  WebKitWebContext* context = tuning.ephemeral_data && !config_.use_dev_server
                                  ? webkit_web_context_new_ephemeral()
                                  : webkit_web_context_new();
  // Before the first web process starts.
  webkit_web_context_set_sandbox_enabled(context, tuning.sandbox);
  // Any setting other than the two document models selects the web browser model.
  webkit_web_context_set_cache_model(
      context, tuning.cache_model == WebViewTuning::CacheModel::DocumentViewer
                   ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
               : tuning.cache_model == WebViewTuning::CacheModel::DocumentBrowser
                   ? WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER
                   : WEBKIT_CACHE_MODEL_WEB_BROWSER);
  // The scheme handler keeps a bare pointer to this window for as long as the context lives.
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, not local: module scripts fail the CORS check on local schemes.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, tuning.hardware_acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                             : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, tuning.page_cache);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, config_.use_dev_server);

  content_ = webkit_user_content_manager_new();
  std::string channel(kBridgeChannel);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_, channel.c_str(), nullptr))
    return std::unexpected(std::string("cannot register the command bridge"));
  // The signal detail after "::" restricts the handler to messages of this one channel.
  std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);

  // The context and content manager can be set only while the view is being constructed, hence
  // g_object_new() with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                       settings, "user-content-manager", content_, nullptr));
  // The view keeps its own references to both. content_ keeps ours, since new_page_generation()
  // goes on using it.
  g_object_unref(settings);
  g_object_unref(context);
  webkit_web_view_set_background_color(view_, &kPageBackground);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  if (!config_.use_dev_server)
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), window_config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), window_config_.width, window_config_.height);
  // GTK ignores the default size of a window that is not resizable, so the view requests the size
  // itself. In a resizable window this also acts as the minimum.
  gtk_widget_set_size_request(GTK_WIDGET(view_), window_config_.width, window_config_.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), window_config_.resizable);
  if (window_config_.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // The window shows before the web view's first frame: paint it in the page's colour too.
  GtkCssProvider* css = gtk_css_provider_new();
  // The same colour as kPageBackground, written as hex; change both together.
  gtk_css_provider_load_from_data(css, "window { background-color: #0b0e16; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing the one window ends the application.
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // Needs content_ and must precede the load, so that the bridge script is registered before the
  // first document starts.
  new_page_generation();
  webkit_web_view_load_uri(view_, start_uri().c_str());
  gtk_widget_show_all(window_);
  // Lets keys reach the page without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

}  // namespace

// Uses only the first configured window. The configuration and opener are held by reference, so
// they must stay valid while the window is in use.
std::expected<void, std::string> run_window(const AppConfig& config, const OpenerPlugin& opener,
                                            CommandRoute commands) {
  if (config.windows.empty()) return std::unexpected(std::string("no window configured"));
  // Lives until the process ends: workers may still hold its application handle.
  auto* window = new LauncherWindow(config, config.windows.front(), opener, std::move(commands));
  // The main loop is not entered when opening fails; the caller gets the error text.
  if (auto opened = window->open(); !opened) return opened;
  // Blocks until the window's destroy signal calls gtk_main_quit().
  gtk_main();
  return {};
}

}  // namespace cairnlight::shell
