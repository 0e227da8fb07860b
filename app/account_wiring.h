#pragma once

// Ties the account and feedback client to the app state: lifts its pure functions over the
// whole state, starts the automatic sign-in when its checks first hold (right after the local
// state has been loaded, or later in the run when its inputs change), loads the feedback list
// when the feedback view asks for it (feedbackListDue), closes the sign-in dialog once the
// user is signed in (by the automatic sign-in, say), keeps the previews of pending images in
// step with the drafts, and offers the account and feedback operations as actions for the
// views.
//
// Requests go through a scope of their own: when the wiring is destroyed, every request it
// started is cancelled, opened attachments are deleted and previews released, so nothing
// arrives after the app is gone.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "account/attachment_files.h"
#include "account/feedback.h"
#include "account/scoped_http_client.h"
#include "account/session.h"
#include "app/app_state.h"
#include "base/lifetime.h"
#include "base/store.h"

namespace kl {

class HttpClient;
class ImageViewer;
class PreviewResources;

struct AccountWiringPorts {
    Loop& loop;
    const Clock& clock;
    Random& random;
    const LocalKeyValues& keyValues;
    HttpClient* http = nullptr;            // null: every request fails as unanswered
    ImageViewer* imageViewer = nullptr;    // null: opened attachments cannot be shown
    PreviewResources* previews = nullptr;  // null: no previews are kept
    // Where opened attachments' private folder is made; empty: the runtime folder.
    std::filesystem::path attachmentFolder{};
};

// Whether the feedback list is due to be loaded after the change from `before` to `after`:
// each time the feedback view is shown, and while it is shown whenever being signed in, the
// locale, the service's address or the token changes.
[[nodiscard]] bool feedbackListDue(const AppState& before, const AppState& after);

// The account and feedback members of the app state as one slice, and back.
[[nodiscard]] AccountSlice accountSliceOf(const AppState& state);
[[nodiscard]] AppState withAccountSlice(const AppState& state, AccountSlice slice);

class AccountWiring {
public:
    AccountWiring(Store<AppState>& store, AccountWiringPorts ports);
    ~AccountWiring();
    AccountWiring(const AccountWiring&) = delete;
    AccountWiring& operator=(const AccountWiring&) = delete;

    // --- sign-in dialog and session
    void openSignInDialog();
    void closeSignInDialog();
    void editSignInEmail(std::string email);
    void editSignInPassword(std::string password);
    // The dialog's sign-in (Login, also the Enter key) and register actions; nothing happens
    // unless canSubmitSignIn holds. Answers whether an attempt started.
    bool submitSignIn(SignInMode mode);
    void setRememberPassword(bool on);
    void setAutoLogin(bool on);
    // The sign-out confirmation; signOut() is what confirming it does.
    void askToSignOut();
    void cancelSignOut();
    void signOut();

    // --- feedback
    void loadFeedbackTickets();
    bool submitFeedbackTicket();
    bool sendFeedbackReply();
    void addAttachments(std::vector<AttachmentFile> files, AttachmentTarget target);
    // Answers whether the paste was taken as images (the usual paste must then not happen).
    bool pasteAttachments(std::vector<PastedItem> items, AttachmentTarget target);
    void removeAttachment(const std::string& localId, AttachmentTarget target);
    void openFeedbackAttachment(const FeedbackAttachment& attachment);
    // The view's own changes: opening, choosing and closing, editing the drafts.
    void updateFeedback(std::function<FeedbackState(const FeedbackState&)> change);

    // The interface closed: the previews of unsent images are released at once.
    void closeInterface();

    // The start's launch work may begin (HubApp::start): from now on the automatic sign-in
    // starts as soon as it is due, and at once when it is due already.
    void startLaunchWork();

    // The private folder of opened attachments (for tests and diagnostics).
    const AttachmentViewer* attachmentViewer() const { return m_viewer.get(); }

private:
    void observe(const AppState& before, const AppState& after);
    void startAutoSignInWhenDue(const AppState& state);
    void apply(AccountUpdater updater);
    ApplyAccountUpdate applier();
    AccountPorts accountPorts();

    Store<AppState>& m_store;
    AccountWiringPorts m_ports;
    LifetimeGuard m_lifetime;
    bool m_launchWorkStarted = false;
    bool m_autoSignInStarted = false;
    std::unique_ptr<HttpClient> m_offline;  // stands in when there is no HTTP client
    std::unique_ptr<AttachmentPreviewKeeper> m_previews;
    std::unique_ptr<ImageViewer> m_noViewer;  // stands in when there is no image viewer
    std::unique_ptr<AttachmentViewer> m_viewer;
    // Last, so that it is destroyed first: no request outlives the members above.
    std::unique_ptr<ScopedHttpClient> m_http;
    Store<AppState>::ObserverId m_observer = 0;
};

}  // namespace kl
