/*
 * Builds the one GTK window around a WebKit web view and runs it until it is closed. run_window
 * creates the LauncherWindow, calls open and then enters the main loop. open works from the
 * outside in: web context, settings and script channel first, then the view made from them, its
 * signal handlers, the window, and the page load near the end. After that on_load_changed starts a
 * new page generation whenever a document begins to load.
 */
#include "window/launcher_window.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "window/bridge_script.hpp"
#include "window/icon.hpp"
#include "window/launcher_window_parts.hpp"
#include "window/page_origin.hpp"

namespace cairnlight::window {

namespace {

// The page's own dark background colour, painted before the first frame so there is no white flash.
constexpr GdkRGBA kPageBackground{0x0b / 255.0, 0x0e / 255.0, 0x16 / 255.0, 1.0};

}  // namespace

void LauncherWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<LauncherWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new document: earlier answers and events belong to the page it replaces.
    window->new_page_generation();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // Enabled by a value that starts with '1'. The time is wall-clock seconds since the epoch, so
    // it can be compared with a time taken in another process.
    if (const char* bench = std::getenv("CAIRNLIGHT_BENCH"); bench && *bench == '1') {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      std::fprintf(stderr, "cairnlight-bench load-finished %.6f\n",
                   std::chrono::duration<double>(now).count());
    }
  }
}

// Call once, on the main thread. The callbacks receive a raw `this`, so the object must outlive
// the view and the window. The one failure reported is a command channel that cannot be
// registered, and it comes before any window exists.
std::expected<void, std::string> LauncherWindow::open() {
  // Before the first window is realised, which takes its class from the program name.
  if (!config_.identifier.empty()) g_set_prgname(config_.identifier.c_str());
  if (!config_.product_name.empty()) g_set_application_name(config_.product_name.c_str());
  const WebViewTuning& tuning = config_.web_view;
  // A persistent data manager in development builds: console messages then reach stdout.
  WebKitWebContext* context = tuning.ephemeral_data && !config_.use_dev_server
                                  ? webkit_web_context_new_ephemeral()
                                  : webkit_web_context_new();
  // Before the first web process starts.
  webkit_web_context_set_sandbox_enabled(context, tuning.sandbox);
  // A value other than the two named here falls through to the web-browser model.
  webkit_web_context_set_cache_model(
      context, tuning.cache_model == WebViewTuning::CacheModel::DocumentViewer
                   ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
               : tuning.cache_model == WebViewTuning::CacheModel::DocumentBrowser
                   ? WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER
                   : WEBKIT_CACHE_MODEL_WEB_BROWSER);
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
  // Developer tools come with the development server only; the same flag decides further down
  // whether on_context_menu is connected.
  webkit_settings_set_enable_developer_extras(settings, config_.use_dev_server);

  content_ = webkit_user_content_manager_new();
  std::string channel(kBridgeChannel);
  // The null world name selects the page's own script world, where the interface code runs.
  // Registration fails if the name is already taken.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_, channel.c_str(), nullptr))
    return std::unexpected(std::string("cannot register the command bridge"));
  // The part after "::" is a signal detail that limits the handler to messages on this channel, so
  // it must equal the registered name.
  std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);

  // The context and the content manager can be set only while the view is constructed, so both
  // must be ready by now.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                       settings, "user-content-manager", content_, nullptr));
  // The view holds its own references to both, so only the local ones end here. `content_` is kept
  // as a member and is not released.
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
  window::set_window_icon(GTK_WINDOW(window_));
  gtk_window_set_default_size(GTK_WINDOW(window_), window_config_.width, window_config_.height);
  // GTK sizes a non-resizable window by what its content requests and not by the default size, so
  // the view asks for the configured size too. In a resizable window this also acts as the
  // minimum.
  gtk_widget_set_size_request(GTK_WIDGET(view_), window_config_.width, window_config_.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), window_config_.resizable);
  if (window_config_.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // The window shows before the web view's first frame: paint it in the page's colour too.
  GtkCssProvider* css = gtk_css_provider_new();
  // The same colour as kPageBackground (0x0b, 0x0e, 0x16); change both together or the colour will
  // jump when the view first paints.
  gtk_css_provider_load_from_data(css, "window { background-color: #0b0e16; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing the one window ends the application.
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // Gives the window a generation before the page can send or receive anything; the load-started
  // event then begins another.
  new_page_generation();
  // Comes after the handlers are connected, so the first navigation also passes through
  // decide-policy and is held to the origin test.
  webkit_web_view_load_uri(view_, start_uri().c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

// Opens the first configured window and blocks until it is closed. An error is returned only from
// before the main loop; a normal close returns success.
std::expected<void, std::string> run_window(const AppConfig& config, const OpenerPlugin& opener,
                                            CommandRoute commands) {
  // front() on an empty list is undefined, so this check must come first.
  if (config.windows.empty()) return std::unexpected(std::string("no window configured"));
  // Lives until the process ends: workers may still hold its front-end handle.
  auto* window = new LauncherWindow(config, config.windows.front(), opener, std::move(commands));
  if (auto opened = window->open(); !opened) return opened;
  // Returns once the window's "destroy" signal calls gtk_main_quit.
  gtk_main();
  return {};
}

}  // namespace cairnlight::window
