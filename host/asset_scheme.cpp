#include "host/asset_scheme.h"

#include <memory>

#include <webkit2/webkit2.h>
#include <zlib.h>

#include "host/embedded_assets.h"
#include "host/start_trace.h"

namespace kl::host {

AssetLookup embeddedAssets() {
    return [](std::string_view path) -> std::optional<ServedFile> {
        if (path == "/") {
            path = "/index.html";
        }
        for (const EmbeddedFile& file : embeddedInterfaceFiles()) {
            if (file.path != path) {
                continue;
            }
            ServedFile served{std::string(file.contentType), std::string(file.size, '\0'),
                              std::string(embeddedPagePolicy())};
            // uncompress reads this as the room in the buffer and overwrites it with the number of
            // bytes produced. A result shorter than the recorded size is therefore noticed below,
            // and the file counts as not found rather than being served in part.
            uLongf length = static_cast<uLongf>(file.size);
            int status =
                uncompress(reinterpret_cast<Bytef*>(served.body.data()), &length,
                           file.compressed.data(), static_cast<uLong>(file.compressed.size()));
            if (status != Z_OK || length != file.size) {
                return std::nullopt;
            }
            return served;
        }
        return std::nullopt;
    };
}

// The previews are held by reference and must outlive the returned lookup. A preview path that
// finds nothing does not fall back to the wrapped assets.
AssetLookup withPreviews(AssetLookup assets, const MemoryPreviewResources& previews) {
    return [assets = std::move(assets),
            &previews](std::string_view path) -> std::optional<ServedFile> {
        constexpr std::string_view kPreviews = "/previews/";
        if (path.substr(0, kPreviews.size()) != kPreviews) {
            return assets(path);
        }
        auto preview = previews.lookup(path.substr(kPreviews.size()));
        if (!preview || !preview->bytes) {
            return std::nullopt;
        }
        return ServedFile{preview->mediaType, *preview->bytes, std::string(embeddedPagePolicy())};
    };
}

namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason,
            const std::string& contentType, std::string body, const std::string& policy) {
    // WebKit may read the stream after this function has returned, so the body moves to the heap
    // and is deleted when the last reference to the bytes goes.
    auto* bytes = new std::string(std::move(body));
    gint64 length = static_cast<gint64>(bytes->size());
    GBytes* shared = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(shared);
    g_bytes_unref(shared);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    // Also as a header, so that the page's own requests (fetch) see the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", contentType.c_str());
    if (!policy.empty()) {
        soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
    const AssetLookup& assets = *static_cast<AssetLookup*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (startTraceEnabled()) {
        traceStartStep(std::string("scheme request ") + (path != nullptr ? path : "?"));
    }
    std::optional<ServedFile> file;
    if (uri != nullptr && path != nullptr && isInterfaceUri(uri)) {
        file = assets(path);
    }
    if (!file) {
        finish(request, 404, "Not Found", "text/plain; charset=utf-8", "Not Found",
               kNotFoundPolicy);
        return;
    }
    finish(request, 200, "OK", file->contentType, std::move(file->body),
           file->contentSecurityPolicy);
}

}  // namespace

// The lookup is moved to the heap because requests arrive long after this call; WebKit runs the
// delete function when it no longer needs it.
void registerInterfaceScheme(WebKitWebContext* context, AssetLookup assets) {
    webkit_web_context_register_uri_scheme(
        context, kInterfaceScheme, &answer, new AssetLookup(std::move(assets)),
        [](gpointer data) { delete static_cast<AssetLookup*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kInterfaceScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kInterfaceScheme);
}

}  // namespace kl::host
