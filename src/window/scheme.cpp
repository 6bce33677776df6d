// The built-in interface files, served on the app scheme.
#include "window/launcher_window_parts.hpp"

#include "window/embedded_files.hpp"
#include "window/page_origin.hpp"

namespace cairnlight::window {

namespace {

// The built-in page needs nothing beyond its own files; no frames, plugins or foreign sources.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

}  // namespace

// Answers one request for a built-in file. Both paths must finish the request, with an error or
// with a response, or the page would wait for it.
void LauncherWindow::serve(WebKitURISchemeRequest* request) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  // Stays null for a foreign origin, a request from another web view or a path with no file, so
  // these all end as the same "Not found".
  const EmbeddedFile* file = nullptr;
  if (uri && is_same_origin(uri, kAppOrigin) &&
      webkit_uri_scheme_request_get_web_view(request) == view_)
    file = find_embedded_file(embedded_ui_files(), path ? path : "");
  std::expected<std::string, std::string> data =
      file ? inflate(*file) : std::unexpected(std::string("Not found"));
  // Covers a missing file and a failed inflate alike; both reach the page under the NOT_FOUND
  // code, with their own message text.
  if (!data) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, data.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // `file` is not null here: `data` holds a value only when a file was found and inflated.
  const std::string_view mime = mime_type_for(file->path);
  // g_bytes_new copies the data, so the response does not depend on the local string, which dies
  // when this method returns.
  GBytes* bytes = g_bytes_new(data->data(), data->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(data->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Each object holds its own reference to the one it was built from, so these calls drop only the
  // local references. The headers are not among them, as the response already owns them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace cairnlight::window
