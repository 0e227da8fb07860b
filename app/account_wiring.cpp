#include "app/account_wiring.h"

#include <set>
#include <utility>

#include "platform/http.h"
#include "platform/image_viewer.h"
#include "platform/loop.h"
#include "platform/preview_resources.h"

namespace kl {

namespace {

// Answers every request as unanswered: the hub runs without a network client.
class OfflineHttpClient final : public HttpClient {
public:
    explicit OfflineHttpClient(Loop& loop) : m_loop(loop) {}
    HttpRequestId start(HttpRequest, HttpHandlers handlers) override {
        // Ids start at 1, since the counter is raised before it is used. The answer is posted
        // rather than given here, so the caller holds the id before its handler runs and can still
        // cancel.
        HttpRequestId id = ++m_next;
        // The answer may run after this client is gone; it shares only the cancelled ids.
        m_loop.post([cancelled = m_cancelled, id, done = std::move(handlers.onDone)] {
            // Erasing doubles as the test. After cancel(3) the set holds 3, erase returns 1 and
            // the handler is skipped; without a cancel it returns 0 and the handler gets the
            // failure.
            if (cancelled->erase(id) == 0 && done) {
                done(fail(HttpError{HttpErrorKind::NoResponse, "no network client", 0}));
            }
        });
        return id;
    }
    void cancel(HttpRequestId id) override { m_cancelled->insert(id); }

private:
    Loop& m_loop;
    HttpRequestId m_next = 0;
    std::shared_ptr<std::set<HttpRequestId>> m_cancelled =
        std::make_shared<std::set<HttpRequestId>>();
};

class NoImageViewer final : public ImageViewer {
public:
    Status<std::string> open(const std::filesystem::path&) override {
        return fail(std::string("no image viewer"));
    }
};

}  // namespace

// Entering the view counts as due even when nothing else changed, and leaving it never does. While
// the view stays shown, only the inputs compared below matter: typing in a draft returns false, a
// new locale returns true.
bool feedbackListDue(const AppState& before, const AppState& after) {
    if (after.route.name != RouteName::feedback) {
        return false;
    }
    if (before.route.name != RouteName::feedback) {
        return true;
    }
    return isSignedIn(before.settings, before.account) !=
               isSignedIn(after.settings, after.account) ||
           before.settings.locale != after.settings.locale ||
           before.settings.remoteAuthorizationBaseUrl !=
               after.settings.remoteAuthorizationBaseUrl ||
           before.settings.remoteAuthorizationAccessToken !=
               after.settings.remoteAuthorizationAccessToken;
}

// Copies the members, so the slice stays valid when the state changes later. A member added to
// AccountSlice has to be copied here and, if updaters may change it, written back in
// withAccountSlice.
AccountSlice accountSliceOf(const AppState& state) {
    AccountSlice slice;
    slice.settings = state.settings;
    slice.account = state.account;
    slice.auditLogs = state.runtime.auditLogs;
    slice.localStateLoaded = state.localStateLoaded;
    slice.signInDialog = state.signInDialog;
    slice.signInBusy = state.signInBusy;
    slice.autoSignInAttempted = state.autoSignInAttempted;
    slice.signOutConfirmOpen = state.signOutConfirmOpen;
    slice.feedback = state.feedback;
    return slice;
}

// Starts from a copy of the whole state, so the route, catalogue and other members outside the
// slice survive an account update.
AppState withAccountSlice(const AppState& state, AccountSlice slice) {
    AppState next = state;
    next.settings = std::move(slice.settings);
    next.account = std::move(slice.account);
    next.runtime.auditLogs = std::move(slice.auditLogs);
    // localStateLoaded belongs to the persistence; the slice only reads it.
    next.signInDialog = std::move(slice.signInDialog);
    next.signInBusy = slice.signInBusy;
    next.autoSignInAttempted = slice.autoSignInAttempted;
    next.signOutConfirmOpen = slice.signOutConfirmOpen;
    next.feedback = std::move(slice.feedback);
    return next;
}

AccountWiring::AccountWiring(Store<AppState>& store, AccountWiringPorts ports)
    : m_store(store), m_ports(std::move(ports)) {
    HttpClient* http = m_ports.http;
    if (http == nullptr) {
        m_offline = std::make_unique<OfflineHttpClient>(m_ports.loop);
        http = m_offline.get();
    }
    ImageViewer* viewer = m_ports.imageViewer;
    if (viewer == nullptr) {
        m_noViewer = std::make_unique<NoImageViewer>();
        viewer = m_noViewer.get();
    }
    if (m_ports.previews != nullptr) {
        m_previews = std::make_unique<AttachmentPreviewKeeper>(*m_ports.previews);
    }
    m_viewer = std::make_unique<AttachmentViewer>(m_ports.loop, *viewer, m_ports.attachmentFolder);
    m_http = std::make_unique<ScopedHttpClient>(*http);
    // Registered last, because observe uses m_http and the viewer and they must exist by the first
    // change.
    m_observer = m_store.observe(
        [this](const AppState& before, const AppState& after) { observe(before, after); });
}

// With the observer gone and the guard ended first, nothing that happens while the requests are
// dropped comes back into this object.
AccountWiring::~AccountWiring() {
    m_store.unobserve(m_observer);
    m_lifetime.end();
    // Requests first, so that none of their handlers can reach the viewer or the previews.
    m_http.reset();
}

// Made anew for each call and holds references, including one to m_http, so it must not be used
// once the destructor has reset that.
AccountPorts AccountWiring::accountPorts() {
    return AccountPorts{m_ports.loop, *m_http, m_ports.clock, m_ports.random, m_ports.keyValues};
}

// The slice is cut from the state the store passes in, not from one captured when a request
// started, so a late answer does not undo changes made meanwhile.
void AccountWiring::apply(AccountUpdater updater) {
    m_store.update([updater = std::move(updater)](const AppState& state) {
        return withAccountSlice(state, updater(accountSliceOf(state)));
    });
}

ApplyAccountUpdate AccountWiring::applier() {
    return m_lifetime.guard([this](AccountUpdater updater) { apply(std::move(updater)); });
}

// The null pointer also tells observe to stop syncing, so later draft changes create no new
// previews.
void AccountWiring::closeInterface() {
    m_previews.reset();
}

void AccountWiring::startLaunchWork() {
    m_launchWorkStarted = true;
    startAutoSignInWhenDue(m_store.state());
}

void AccountWiring::startAutoSignInWhenDue(const AppState& state) {
    // At most once per run, even when the update that marks it attempted is still queued
    // behind other updates.
    if (m_launchWorkStarted && !m_autoSignInStarted &&
        autoSignInDue(state.localStateLoaded, state.autoSignInAttempted, state.settings,
                      state.account)) {
        m_autoSignInStarted = true;
        startAutoSignIn(accountPorts(), accountSliceOf(state), applier());
    }
}

void AccountWiring::observe(const AppState& before, const AppState& after) {
    if (m_previews && (before.feedback.draft.attachments != after.feedback.draft.attachments ||
                       before.feedback.reply.attachments != after.feedback.reply.attachments)) {
        m_previews->sync(after.feedback);
    }
    startAutoSignInWhenDue(after);
    // The dialog is never open while signed in: an automatic sign-in that succeeds while the
    // user has it open closes it as the dialog's own success would.
    if (after.signInDialog.open && isSignedIn(after.settings, after.account)) {
        closeSignInDialog();
    }
    if (feedbackListDue(before, after)) {
        loadFeedbackTickets();
    }
}

// ---------------------------------------------------------------------------------------
// Sign-in and session

void AccountWiring::openSignInDialog() {
    // The kl:: prefix selects the free function; the bare name would find this method instead.
    m_store.update(updateMember(&AppState::signInDialog, kl::openSignInDialog));
}

void AccountWiring::closeSignInDialog() {
    m_store.update(updateMember(&AppState::signInDialog, kl::closeSignInDialog));
}

void AccountWiring::editSignInEmail(std::string email) {
    m_store.update(updateMember(&AppState::signInDialog,
                                [email = std::move(email)](const SignInDialogState& dialog) {
                                    return kl::editSignInEmail(dialog, email);
                                }));
}

void AccountWiring::editSignInPassword(std::string password) {
    m_store.update(updateMember(&AppState::signInDialog,
                                [password = std::move(password)](const SignInDialogState& dialog) {
                                    return kl::editSignInPassword(dialog, password);
                                }));
}

// Judges and starts the attempt from the state as it is now; what follows arrives through the
// applier.
bool AccountWiring::submitSignIn(SignInMode mode) {
    return submitSignInDialog(accountPorts(), accountSliceOf(m_store.state()), mode, applier());
}

void AccountWiring::setRememberPassword(bool on) {
    m_store.update(updateMember(&AppState::settings, [on](const HubSettings& settings) {
        return kl::setRememberPassword(settings, on);
    }));
}

void AccountWiring::setAutoLogin(bool on) {
    m_store.update(updateMember(&AppState::settings, [on](const HubSettings& settings) {
        return kl::setAutoLogin(settings, on);
    }));
}

void AccountWiring::askToSignOut() {
    m_store.update(updateMember(&AppState::signOutConfirmOpen, [](bool) { return true; }));
}

void AccountWiring::cancelSignOut() {
    m_store.update(updateMember(&AppState::signOutConfirmOpen, [](bool) { return false; }));
}

// Takes the whole slice, as kl::signOut does, so its changes reach the store in a single update.
// The clock and random source are captured by reference and must outlive that update.
void AccountWiring::signOut() {
    apply([&clock = m_ports.clock, &random = m_ports.random](const AccountSlice& slice) {
        return kl::signOut(slice, clock, random);
    });
}

// ---------------------------------------------------------------------------------------
// Feedback

void AccountWiring::loadFeedbackTickets() {
    kl::loadFeedbackTickets(accountPorts(), accountSliceOf(m_store.state()), applier());
}

bool AccountWiring::submitFeedbackTicket() {
    return kl::submitFeedbackTicket(accountPorts(), accountSliceOf(m_store.state()), applier());
}

bool AccountWiring::sendFeedbackReply() {
    return kl::sendFeedbackReply(accountPorts(), accountSliceOf(m_store.state()), applier());
}

// Changes only the feedback but needs the locale from the settings as well, so it updates the
// whole state instead of using updateMember. The locale is the one in force when the update runs.
void AccountWiring::addAttachments(std::vector<AttachmentFile> files, AttachmentTarget target) {
    m_store.update([files = std::move(files), target, &clock = m_ports.clock,
                    &random = m_ports.random](const AppState& state) {
        AppState next = state;
        next.feedback =
            kl::addAttachments(state.feedback, files, target, state.settings.locale, clock, random);
        return next;
    });
}

bool AccountWiring::pasteAttachments(std::vector<PastedItem> items, AttachmentTarget target) {
    // Whether the paste is taken depends only on the items, so it is known before the update.
    if (!pasteHoldsImages(items)) {
        return false;
    }
    m_store.update([items = std::move(items), target, &clock = m_ports.clock,
                    &random = m_ports.random](const AppState& state) {
        AppState next = state;
        // Only the new state is kept from the result; the caller's answer was already settled by
        // pasteHoldsImages.
        next.feedback = kl::pasteAttachments(state.feedback, items, target, state.settings.locale,
                                             clock, random)
                            .state;
        return next;
    });
    return true;
}

// The id is copied into the closure, so the update does not depend on the caller's string still
// existing.
void AccountWiring::removeAttachment(const std::string& localId, AttachmentTarget target) {
    m_store.update(
        updateMember(&AppState::feedback, [localId, target](const FeedbackState& feedback) {
            return kl::removeAttachment(feedback, localId, target);
        }));
}

// Hands over the long-lived viewer owned here, so opened files stay under its care until the
// wiring is destroyed.
void AccountWiring::openFeedbackAttachment(const FeedbackAttachment& attachment) {
    kl::openFeedbackAttachment(accountPorts(), accountSliceOf(m_store.state()), attachment,
                               *m_viewer, applier());
}

// The change receives the feedback current at the update and returns its replacement; it should
// build on that argument, not on a copy taken earlier.
void AccountWiring::updateFeedback(std::function<FeedbackState(const FeedbackState&)> change) {
    m_store.update(updateMember(&AppState::feedback, std::move(change)));
}

}  // namespace kl
