/*
 * Carries text between the interface page and this process through a script world of its own,
 * separate from the page's scripts. Page to host, a kitelane:send event reaches the relay script,
 * which posts its string to the message handler and so to m_onMessage. Host to page, send runs a
 * script that raises kitelane:receive on the document. Both directions check the view's current
 * address first and drop the message without an error when it is not the interface's.
 */
#include "host/page_channel.h"

#include <webkit2/webkit2.h>

#include "base/json.h"
#include "host/asset_scheme.h"

namespace kl::host {

namespace {

// The relay, the handler registration and the script in send must all name this same world, or the
// relay finds no handler to post to.
constexpr char kWorld[] = "kitelane-host";
// The signal detail in the constructor and messageHandlers in the relay script spell this name out
// again, so the three must change together.
constexpr char kHandler[] = "kitelane";

// Runs in the relay world of the interface's top frame at document start. The checks repeat
// the injection rules, so a mistake in one of them alone does not open the channel.
constexpr char kRelayScript[] = R"JS((() => {
  if (window.top !== window || location.origin !== 'kitelane://app') return;
  const handler = window.webkit.messageHandlers.kitelane;
  document.addEventListener('kitelane:send', (event) => {
    if (typeof event.detail === 'string') handler.postMessage(event.detail);
  });
})();)JS";

}  // namespace

PageChannel::PageChannel(WebKitWebView* view, MessageHandler onMessage)
    : m_view(view),
      m_contentManager(webkit_web_view_get_user_content_manager(view)),
      m_onMessage(std::move(onMessage)) {
    // This reference keeps the content manager usable in the destructor even when the view has
    // already been destroyed.
    g_object_ref(m_contentManager);
    // The window takes the view down when it closes; from then on nothing is delivered.
    m_destroyId = g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                       static_cast<PageChannel*>(data)->m_view = nullptr;
                                   }),
                                   this);
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens.
    m_signalId = g_signal_connect(
        m_contentManager, "script-message-received::kitelane",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            auto* self = static_cast<PageChannel*>(data);
            if (self->m_view == nullptr) {
                return;
            }
            const char* uri = webkit_web_view_get_uri(self->m_view);
            if (uri == nullptr || !isInterfaceUri(uri)) {
                return;
            }
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            if (!jsc_value_is_string(value)) {
                return;
            }
            gchar* text = jsc_value_to_string(value);
            // The copy lets the C string be freed before the callback runs; it ends at the first
            // NUL character, if the text has one.
            std::string message(text);
            g_free(text);
            if (self->m_onMessage) {
                self->m_onMessage(std::move(message));
            }
        }),
        this);
    webkit_user_content_manager_register_script_message_handler_in_world(m_contentManager, kHandler,
                                                                         kWorld);
    const gchar* allowList[] = {"kitelane://app/*", nullptr};
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allowList, nullptr);
    webkit_user_content_manager_add_script(m_contentManager, relay);
    // Keeps the reference from creation: the destructor needs this same pointer to remove the
    // script, and then releases it.
    m_relay = relay;
}

PageChannel::~PageChannel() {
    // A null m_view means the view was destroyed earlier, so its handler must not be touched.
    if (m_view != nullptr) {
        g_signal_handler_disconnect(m_view, m_destroyId);
    }
    webkit_user_content_manager_remove_script(m_contentManager, m_relay);
    webkit_user_script_unref(m_relay);
    webkit_user_content_manager_unregister_script_message_handler_in_world(m_contentManager,
                                                                           kHandler, kWorld);
    g_signal_handler_disconnect(m_contentManager, m_signalId);
    g_object_unref(m_contentManager);
}

void PageChannel::send(std::string_view jsonText) {
    if (m_view == nullptr) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(m_view);
    if (uri == nullptr || !isInterfaceUri(uri)) {
        return;
    }
    // A JSON string literal is a valid script string literal.
    std::string script =
        "if (window.top === window && location.origin === 'kitelane://app') "
        "document.dispatchEvent(new CustomEvent('kitelane:receive', {detail: " +
        toJsonText(Json(std::string(jsonText))) + "}));";
    // The text travels as a string, not as an object: {"a":1} arrives in detail as those seven
    // characters, for the page to parse. The script checks the origin again because it runs later,
    // when the view may have moved on. With no callback given, a failed run goes unreported.
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                        kWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kl::host
