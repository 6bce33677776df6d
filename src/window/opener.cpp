// The opener plug-in: external addresses to the system handler, revealing files, and the
// navigation policy that keeps the window on its own origin.
#include "window/launcher_window_parts.hpp"

#include "window/page_origin.hpp"

namespace cairnlight::window {

// `call` may be null: the link paths in decide_policy and on_create pass nullptr, and then neither
// a refused scheme nor a failed launch is reported. With a call there is one answer, given at once
// for a refused scheme and otherwise from the completion callback.
void LauncherWindow::open_external(const std::string& uri, std::shared_ptr<PendingCall> call) {
  if (!is_external_scheme(uri)) {
    if (call) answer(call, encode_answer(std::unexpected("Not allowed to open " + uri)));
    return;
  }
  // The async API carries a single raw pointer, so the shared_ptr moves into a heap copy that
  // keeps the call alive until the callback runs. `call` is empty from here on.
  auto* held = call ? new std::shared_ptr<PendingCall>(std::move(call)) : nullptr;
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        g_app_info_launch_default_for_uri_finish(result, &error);
        // Takes back what `held` released to the C API; its destructor frees the heap copy when
        // the callback ends. Null data gives an empty pointer, the case without a caller.
        std::unique_ptr<std::shared_ptr<PendingCall>> held(
            static_cast<std::shared_ptr<PendingCall>*>(data));
        if (held) {
          auto& call = *held;
          call->window->answer(
              call,
              encode_answer(error ? CommandResult(std::unexpected(std::string(error->message)))
                                  : CommandResult(Json(nullptr))));
        }
        // Freed only after the answer, which copies error->message into a string.
        if (error) g_error_free(error);
      },
      held);
}

namespace {

// What a reveal carries across the D-Bus call: the call to answer and the path the fallback needs.
// One unique_ptr owns it at a time, except while it travels as the callback's raw user data.
struct RevealJob {
  std::shared_ptr<PendingCall> call;
  std::string path;
};

// Without a file manager service: open the item's folder with the system handler.
void reveal_by_opening_folder(std::unique_ptr<RevealJob> job) {
  // The folder is opened, not the item: "/games/logs/today.txt" opens "/games/logs" with nothing
  // selected.
  GCharPtr dir(g_path_get_dirname(job->path.c_str()));
  GCharPtr dir_uri(g_filename_to_uri(dir.get(), nullptr, nullptr));
  GError* error = nullptr;
  if (!dir_uri || !g_app_info_launch_default_for_uri(dir_uri.get(), nullptr, &error)) {
    // `error` is still null when the URI conversion failed, because the launch was then not
    // attempted; the generic message covers that case.
    std::string message = error ? error->message : "Cannot reveal " + job->path;
    if (error) g_error_free(error);
    job->call->window->answer(job->call, encode_answer(std::unexpected(message)));
    return;
  }
  job->call->window->answer(job->call, encode_answer(Json(nullptr)));
}

}  // namespace

// Unlike open_external this needs a non-null `call`, since its outcomes are reported through it. A
// relative path is refused with the same "no such file" message as a missing one, before anything
// is launched.
void LauncherWindow::reveal(const std::string& path, std::shared_ptr<PendingCall> call) {
  if (!g_path_is_absolute(path.c_str()) || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    answer(call, encode_answer(std::unexpected("Cannot reveal " + path + ": no such file")));
    return;
  }
  GCharPtr file_uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!file_uri) {
    answer(call, encode_answer(std::unexpected("Cannot reveal " + path)));
    return;
  }
  // `call` is moved into the job, so later answers must go through job->call.
  auto job = std::make_unique<RevealJob>(RevealJob{std::move(call), path});
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus there is no file manager to ask; the folder fallback takes the job and
  // gives the answer.
  if (!bus) {
    reveal_by_opening_folder(std::move(job));
    return;
  }
  // ShowItems takes an array of URIs and a startup id, here one URI and an empty id. g_variant_new
  // consumes the builder, so it needs no clearing.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", file_uri.get());
  // The desktop's file manager interface selects the item itself.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership back from job.release(), so the job is freed on both paths below unless
        // the fallback takes it over.
        std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Drops the reference that g_bus_get_sync returned; `source` is that same connection. It
        // must come after the finish call, which still uses it.
        g_object_unref(source);
        // No reply means an error was set, for example because no service has the name or the 5000
        // ms ran out. The error is dropped and not reported, as the fallback may still succeed and
        // gives its own answer.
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

// TRUE tells WebKit that the decision was settled here by use or ignore; FALSE leaves it to
// WebKit's default. Interception comes before the origin test, so a Control-clicked https link
// goes to the system handler, while a plain click on the same link fails the origin test and is
// ignored.
gboolean LauncherWindow::decide_policy(WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type) {
  // A response decision is not a navigation decision, so the cast below would be invalid for it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(request);
  // A missing address becomes an empty string, which matches neither the origin nor an external
  // scheme, so an ordinary navigation to it is ignored.
  const std::string target = uri ? uri : "";
  const bool link_clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool modified =
      (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;

  if (opener_.intercept_links &&
      is_intercepted_link(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, link_clicked,
                          modified, target)) {
    // Ignoring the decision keeps the web view from following the link as well as the system
    // handler.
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

// Handles the web view's request for a new window. No second view is made; an external address
// goes to the system handler when interception is on, and other requests are dropped.
GtkWidget* LauncherWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer self) {
  auto* window = static_cast<LauncherWindow*>(self);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (window->opener_.intercept_links && uri && is_external_scheme(uri))
    window->open_external(uri, nullptr);
  // Null tells WebKit that no new web view was created.
  return nullptr;
}

}  // namespace cairnlight::window
