// The page bridge: the web process's end of the page channel (host/page_channel.h). WebKit
// loads this module into the web process of the hub's view, and only there.
//
// Why a module of its own: the channel used to be a script message handler and scripts run
// from the hub's process. WebKit hands both to the hub's process as JavaScript values, so that
// process started a JavaScript engine of its own for them (3.5 MiB more memory, and its start
// on the window's thread) only to read strings. Here the strings cross as plain user messages,
// and the only JavaScript engine is the web process's, which runs the page anyway.
//
// In the top frame of a page of the interface origin, and in a script world of the bridge's
// own that the page's scripts cannot reach, the bridge
//   - listens for 'kitelane:send' on the document and sends a string detail to the hub;
//   - dispatches each string the hub sends as 'kitelane:receive' on the document.
// Other pages and frames get nothing, and the hub checks the view's address again for every
// message. Nothing is queued: a message that finds no interface page is dropped.

#include <webkit2/webkit-web-extension.h>

#include "host/page_bridge_protocol.h"

namespace {

using namespace kl::host;

// Set up when the module is loaded; lives as long as the web process.
WebKitWebExtension* g_extension = nullptr;
WebKitScriptWorld* g_world = nullptr;

// The page's dispatcher of 'kitelane:receive', a function of the bridge's world, kept on the
// WebKitWebPage while it shows an interface page (and taken off when it shows anything else).
constexpr char kDispatcherKey[] = "kitelane-page-bridge-dispatcher";

// Runs in the bridge's world of the top frame before the page's own scripts. Takes the
// native sender and returns the dispatcher.
constexpr char kSetUp[] = R"JS((send) => {
  document.addEventListener('kitelane:send', (event) => {
    if (typeof event.detail === 'string') send(event.detail);
  });
  return (detail) => document.dispatchEvent(new CustomEvent('kitelane:receive', {detail}));
})JS";

// The native sender: the page that set it up is found again by its id, so a sender that
// outlives its page sends nothing.
void sendToHost(const char* text, gpointer pageId) {
    if (text == nullptr || !g_utf8_validate(text, -1, nullptr)) {
        return;
    }
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(pageId));
    const char* uri = page != nullptr ? webkit_web_page_get_uri(page) : nullptr;
    if (uri == nullptr || !isInterfaceUri(uri)) {
        return;
    }
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(kToHostMessage, g_variant_new_string(text)), nullptr, nullptr,
        nullptr);
}

void windowObjectCleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) {
        return;
    }
    // A new document in the top frame: whatever was set up for the one before goes.
    g_object_set_data(G_OBJECT(page), kDispatcherKey, nullptr);
    const char* uri = webkit_frame_get_uri(frame);
    if (uri == nullptr || !isInterfaceUri(uri)) {
        return;
    }
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_world);
    JSCValue* setUp = jsc_context_evaluate(context, kSetUp, -1);
    if (!jsc_value_is_function(setUp)) {
        g_object_unref(setUp);
        g_object_unref(context);
        return;
    }
    JSCValue* sender =
        jsc_value_new_function(context, nullptr, G_CALLBACK(sendToHost),
                               GSIZE_TO_POINTER(static_cast<gsize>(webkit_web_page_get_id(page))),
                               nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    JSCValue* dispatcher = jsc_value_function_call(setUp, JSC_TYPE_VALUE, sender, G_TYPE_NONE);
    if (dispatcher != nullptr && jsc_value_is_function(dispatcher)) {
        g_object_set_data_full(G_OBJECT(page), kDispatcherKey, g_object_ref(dispatcher),
                               g_object_unref);
    }
    g_clear_object(&dispatcher);
    g_object_unref(sender);
    g_object_unref(setUp);
    g_object_unref(context);
}

gboolean messageFromHost(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), kToPageMessage) != 0) {
        return FALSE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
    auto* dispatcher = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kDispatcherKey));
    const char* uri = webkit_web_page_get_uri(page);
    if (dispatcher == nullptr || parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) || uri == nullptr ||
        !isInterfaceUri(uri)) {
        return TRUE;
    }
    JSCValue* result = jsc_value_function_call(
        dispatcher, G_TYPE_STRING, g_variant_get_string(parameters, nullptr), G_TYPE_NONE);
    g_clear_object(&result);
    return TRUE;
}

void pageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(messageFromHost), nullptr);
}

}  // namespace

// WebKit looks the entry point up by this name when it loads the module.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension);

void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_extension = extension;
    g_world = webkit_script_world_new_with_name("kitelane-page-bridge");
    // Emitted for the page's own world whenever a frame starts a new document, before any of
    // the document's scripts run.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(windowObjectCleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
}
