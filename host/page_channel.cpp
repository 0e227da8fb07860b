/*
 * Carries text between the hub and its page as WebKit user messages and finds the folder of the
 * module at the other end. Incoming messages pass a name, address and type check before the
 * handler gets them; outgoing text passes an address and UTF-8 check. Both directions share one
 * view pointer, which goes null when the view is destroyed.
 */
#include "host/page_channel.h"

#include <system_error>

#include <webkit2/webkit2.h>

#include "host/page_bridge_protocol.h"

namespace kl::host {

namespace {

// A null view counts as not showing the interface, so callers need no check of their own after the
// view's destruction.
bool showsInterface(WebKitWebView* view) {
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr && isInterfaceUri(uri);
}

}  // namespace

std::optional<std::filesystem::path> installedPageBridgeFolder() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    // For an executable /usr/bin/hub the candidates are /usr/bin/web-extensions, then
    // /usr/lib/kitelane-hub/web-extensions.
    const std::filesystem::path folder = self.parent_path();
    for (const std::filesystem::path& candidate :
         {folder / "web-extensions", folder.parent_path() / "lib/kitelane-hub/web-extensions"}) {
        // With the error argument, a missing folder gives false rather than an exception, and the
        // search goes on.
        if (std::filesystem::is_regular_file(candidate / kPageBridgeModule, error)) {
            return candidate;
        }
    }
    return std::nullopt;
}

void usePageBridge(WebKitWebContext* context, const std::filesystem::path& folder) {
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
}

PageChannel::PageChannel(WebKitWebView* view, MessageHandler onMessage)
    : m_view(view), m_onMessage(std::move(onMessage)) {
    // The window takes the view down when it closes; from then on nothing is delivered.
    m_destroyId = g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                       static_cast<PageChannel*>(data)->m_view = nullptr;
                                   }),
                                   this);
    m_signalId = g_signal_connect(
        view, "user-message-received",
        G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
            // FALSE leaves a message of another name to other handlers; TRUE below claims ours
            // even when it is dropped.
            if (g_strcmp0(webkit_user_message_get_name(message), kToHostMessage) != 0) {
                return FALSE;
            }
            auto* self = static_cast<PageChannel*>(data);
            GVariant* parameters = webkit_user_message_get_parameters(message);
            if (!showsInterface(self->m_view) || parameters == nullptr ||
                !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
                return TRUE;
            }
            gsize length = 0;
            const gchar* text = g_variant_get_string(parameters, &length);
            if (self->m_onMessage) {
                self->m_onMessage(std::string(text, length));
            }
            return TRUE;
        }),
        this);
}

PageChannel::~PageChannel() {
    // A null view was already destroyed, so its handlers are left alone.
    if (m_view != nullptr) {
        g_signal_handler_disconnect(m_view, m_destroyId);
        g_signal_handler_disconnect(m_view, m_signalId);
    }
}

void PageChannel::send(std::string_view jsonText) {
    if (!showsInterface(m_view)) {
        return;
    }
    // A GVariant string is UTF-8 without NUL; the hub's JSON text is both.
    std::string text(jsonText);
    // Given the length, the check also fails on an embedded NUL, so c_str() below cannot cut the
    // text short.
    if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) {
        return;
    }
    webkit_web_view_send_message_to_page(
        m_view, webkit_user_message_new(kToPageMessage, g_variant_new_string(text.c_str())),
        nullptr, nullptr, nullptr);
}

}  // namespace kl::host
