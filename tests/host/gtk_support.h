#pragma once

// Helpers for tests that drive a real web view: GTK is set up once per test process, and the
// helpers iterate the GLib main loop until an event has happened or a deadline has passed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace kl::host::testing {

// Iterates the default main context until `done` holds or `timeout` has passed. Answers
// whether `done` held.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The folder of the page bridge module of this build, for web views that carry the page
// channel (MainWindowOptions::pageBridgeFolder, usePageBridge).
std::filesystem::path pageBridgeFolder();

// Runs `body` as the body of an async function in the page's main world and answers the
// awaited result as text ("error: …" when it threw or the call failed).
std::string callInPage(WebKitWebView* view, const std::string& body);

// Counts the loads of `view` that finished, from the moment it is attached.
class LoadCounter {
public:
    explicit LoadCounter(WebKitWebView* view);
    ~LoadCounter();
    int finished() const { return m_finished; }
    // Waits until more than `count` loads have finished.
    bool waitBeyond(int count);

private:
    WebKitWebView* m_view;
    unsigned long m_handler;
    int m_finished = 0;
};

}  // namespace kl::host::testing
