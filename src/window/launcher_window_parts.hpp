// The launcher window's parts, shared by the files that implement it: window.cpp (the GTK
// window and web view), bridge.cpp (command transport and event delivery, the page's operations
// in one table), opener.cpp (links and the opener plug-in) and scheme.cpp (the built-in files).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/command.hpp"
#include "window/app_config.hpp"
#include "window/event_queue.hpp"
#include "window/page_origin.hpp"
#include "window/subscriptions.hpp"

namespace cairnlight::window {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using GCharPtr = std::unique_ptr<gchar, Deleter<void, g_free>>;

// The answer to one page call as the page's bridge reads it: {"ok": value} or {"err": message}.
std::string encode_answer(const CommandResult& result);

// Bounds of one evaluation carrying events to the page (measured: ~2,000 keeps gaps < 25 ms).
inline constexpr std::size_t kMaxBatchEvents = 2000;
inline constexpr std::size_t kMaxBatchBytes = 256 * 1024;

class LauncherWindow;

// One page call awaiting its answer. Whatever thread drops the last reference, the WebKit reply
// is answered (if nobody did) and released on the main thread.
struct PendingCall {
  LauncherWindow* window;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::uint64_t generation;
  std::atomic<bool> answered{false};

  PendingCall(LauncherWindow* w, WebKitScriptMessageReply* r, JSCContext* c, std::uint64_t g)
      : window(w),
        reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))),
        generation(g) {}
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
};

class WindowFrontEnd final : public FrontEnd {
 public:
  explicit WindowFrontEnd(LauncherWindow& window) : window_(window) {}
  void emit(std::string_view event, const Json& payload) const override;

 private:
  LauncherWindow& window_;
};

class LauncherWindow {
 public:
  LauncherWindow(const AppConfig& config, const WindowConfig& window, const OpenerPlugin& opener,
                 CommandRoute commands)
      : config_(config),
        window_config_(window),
        opener_(opener),
        commands_(std::move(commands)),
        origin_(config.use_dev_server ? origin_of(config.dev_url) : std::string(kAppOrigin)),
        main_thread_(std::this_thread::get_id()),
        queue_(kMaxBatchEvents, kMaxBatchBytes),
        app_(std::make_shared<WindowFrontEnd>(*this)) {}

  std::expected<void, std::string> open();

  // Any thread.
  void emit(std::string_view event, const Json& payload);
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
  // The page's operations (see bridge.cpp's table), each answering `call` once.
  using Message = Json;
  void invoke_op(const Message& message, std::shared_ptr<PendingCall> call);
  void listen_op(const Message& message, std::shared_ptr<PendingCall> call);
  void unlisten_op(const Message& message, std::shared_ptr<PendingCall> call);
  void open_url_op(const Message& message, std::shared_ptr<PendingCall> call);
  void reveal_op(const Message& message, std::shared_ptr<PendingCall> call);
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
    return TRUE;
  }
  static gboolean on_pump(gpointer self) {
    static_cast<LauncherWindow*>(self)->pump();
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
  std::string token_;
  bool batch_in_flight_ = false;

  EventQueue queue_;

  // Read by emit() on worker threads.
  Subscriptions subscriptions_;

  std::shared_ptr<WindowFrontEnd> app_;
};

}  // namespace cairnlight::window
