/*
 * Serves the web view's two custom schemes: app requests are answered from the embedded asset
 * table, inflated whole and sent under the configured content security policy, while preview
 * requests go to the job service's preview logic and are answered from a buffer or by streaming an
 * open file descriptor. Both paths end in finish, which builds the WebKit response, copies the
 * headers and drops the body stream reference. Each handler's data is heap-allocated by
 * register_uri_schemes and freed by the destroy callback the context calls.
 */
#include "shell/gtk/uri_schemes.h"

#include <gio/gunixinputstream.h>

#include "config/embedded_assets.h"
#include "delivery/preview.h"
#include "jobs/job_service.h"

namespace vaxo {

namespace {

// The asset handler's user data; the policy text is copied at registration and sent with every
// successful asset answer.
struct AppSchemeData {
    std::string policy;
};

// Holds the app handle for as long as the scheme is registered, so the handler can read the state
// store on any later request.
struct PreviewSchemeData {
    std::shared_ptr<AppHandle> app;
};

// A Content-Type header, matched case-insensitively, is also passed to the response's own
// content-type setter; every header, that one included, is appended to the soup headers too. After
// finishing, the response and the caller's body reference are released.
void finish(WebKitURISchemeRequest *request, int status, GInputStream *body, gint64 length, const HeaderList &headers) {
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders *soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto &[name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

// The string is copied into GBytes; the memory stream holds its own reference, so ours is dropped
// at once and the data lives as long as the stream. The length is the byte count, e.g. 9 for "not
// found".
void finish_bytes(WebKitURISchemeRequest *request, int status, std::string bytes, const HeaderList &headers) {
    gint64 length = static_cast<gint64>(bytes.size());
    GBytes *data = g_bytes_new(bytes.data(), bytes.size());
    GInputStream *body = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    finish(request, status, body, length, headers);
}

// A null path is read as "/". A missing asset answers 404, a failed inflate answers 500 with the
// inflate error's text, and a found asset answers 200 with its type from its path, the policy and
// no-cache.
void serve_app_asset(WebKitURISchemeRequest *request, gpointer user_data) {
    auto *data = static_cast<AppSchemeData *>(user_data);
    const char *path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset *asset = find_asset(embedded_asset_table(), path ? path : "/");
    if (!asset) {
        finish_bytes(request, 404, "not found", {{"Content-Type", "text/plain; charset=utf-8"}});
        return;
    }
    auto bytes = inflate_asset(*asset);
    if (bytes.is_error()) {
        finish_bytes(request, 500, bytes.error(), {{"Content-Type", "text/plain; charset=utf-8"}});
        return;
    }
    finish_bytes(request, 200, bytes.release_value(),
                 {{"Content-Type", asset_content_type(asset->path)},
                  {"Content-Security-Policy", data->policy},
                  {"Cache-Control", "no-cache"}});
}

// Copies the request's headers in order; when WebKit gives no header object the list stays empty.
HeaderList request_headers(WebKitURISchemeRequest *request) {
    HeaderList headers;
    if (SoupMessageHeaders *soup = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soup);
        const char *name = nullptr;
        const char *value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value))
            headers.emplace_back(name, value);
    }
    return headers;
}

// Until setup has stored the state every preview answers 503; a missing method is treated as GET.
void serve_preview(WebKitURISchemeRequest *request, gpointer user_data) {
    auto *data = static_cast<PreviewSchemeData *>(user_data);
    auto state = data->app->state->get();
    if (!state) {
        finish_bytes(request, 503, "the application state is not ready", {{"Content-Type", "text/plain; charset=utf-8"}});
        return;
    }
    PreviewRequest preview;
    const char *method = webkit_uri_scheme_request_get_http_method(request);
    preview.method = method ? method : "GET";
    preview.uri = webkit_uri_scheme_request_get_uri(request);
    preview.headers = request_headers(request);
    PreviewResponse response = preview_response(*state->job_service, preview);
    if (response.file) {
        // The file is streamed from its descriptor; nothing is read whole on the UI thread.
        gint64 length = static_cast<gint64>(response.file->size());
        // The size is read before release_fd hands the descriptor over; TRUE makes the stream
        // close it when the stream is finalized.
        GInputStream *body = g_unix_input_stream_new(response.file->release_fd(), TRUE);
        finish(request, response.status, body, length, response.headers);
        return;
    }
    finish_bytes(request, response.status, std::move(response.body), response.headers);
}

}  // namespace

void register_uri_schemes(WebKitWebContext *context, const AppConfig &config, std::shared_ptr<AppHandle> app) {
    webkit_web_context_register_uri_scheme(
        context, kAppScheme, serve_app_asset, new AppSchemeData{config.content_security_policy},
        [](gpointer data) { delete static_cast<AppSchemeData *>(data); });
    webkit_web_context_register_uri_scheme(
        context, kPreviewScheme, serve_preview, new PreviewSchemeData{std::move(app)},
        [](gpointer data) { delete static_cast<PreviewSchemeData *>(data); });
    // Both schemes are then marked secure and CORS-enabled on the context's security manager.
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    for (const char *scheme : {kAppScheme, kPreviewScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

bool is_app_origin_uri(const std::string &uri) {
    std::string prefix = std::string(kAppOrigin) + "/";
    return uri.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace vaxo
