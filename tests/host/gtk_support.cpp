/*
 * Lets straight-line test code await what GTK and WebKit deliver asynchronously, by turning the
 * default GLib main context until a condition holds. runUntil is where the waiting happens:
 * callInPage sits in it until a script has answered, and LoadCounter::waitBeyond until the load
 * signal has raised the count. GTK itself is initialised by a global test environment before the
 * first test runs.
 */
#include "gtk_support.h"

#include <memory>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kl::host::testing {

namespace {

class GtkSetUp : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display";
    }
};

// Registered during static initialisation, ahead of RUN_ALL_TESTS; GoogleTest owns the object from
// then on and deletes it.
[[maybe_unused]] const auto* gtkSetUp = ::testing::AddGlobalTestEnvironment(new GtkSetUp);

}  // namespace

std::filesystem::path pageBridgeFolder() {
    return KL_TEST_PAGE_BRIDGE_DIR;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    bool expired = false;
    // Besides setting the flag, the timer wakes the blocking iteration below, which could
    // otherwise sleep on when no other source becomes ready.
    guint deadline = g_timeout_add(
        static_cast<guint>(timeout.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // A timer that fired has already removed itself. One still pending must go, because it points
    // at a local variable.
    if (!expired) {
        g_source_remove(deadline);
    }
    return done();
}

std::string callInPage(WebKitWebView* view, const std::string& body) {
    struct Call {
        bool finished = false;
        std::string result;
    };
    // Shared with the callback, which may come after this function gave up waiting.
    auto call = std::make_shared<Call>();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes over the heap-allocated shared_ptr given as user data, so the callback's share
            // of the Call is released on return.
            std::unique_ptr<std::shared_ptr<Call>> owner(static_cast<std::shared_ptr<Call>*>(data));
            Call& out = **owner;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                out.result = std::string("error: ") + (error ? error->message : "unknown");
                g_clear_error(&error);
            } else {
                gchar* text = jsc_value_to_string(value);
                out.result = text ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            out.finished = true;
        },
        new std::shared_ptr<Call>(call));
    if (!runUntil([&] { return call->finished; })) {
        return "error: no answer";
    }
    return call->result;
}

LoadCounter::LoadCounter(WebKitWebView* view) : m_view(view) {
    m_handler = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED) {
                ++static_cast<LoadCounter*>(data)->m_finished;
            }
        }),
        this);
}

// The handler holds a raw pointer to this counter, so it must not outlive it; the view has to
// exist until here.
LoadCounter::~LoadCounter() {
    g_signal_handler_disconnect(m_view, m_handler);
}

bool LoadCounter::waitBeyond(int count) {
    return runUntil([&] { return m_finished > count; });
}

}  // namespace kl::host::testing
