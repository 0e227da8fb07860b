#pragma once

// The whole state of the interface, owned by one Store<AppState> (HubApp). Plain values;
// every change is a pure function handed to the store.
//
// What is here today:
//   settings, runtime, account  the persisted document (saved after every change of these
//                               three once the local state has been loaded)
//   catalogue                   the tool manifests of the last successful sync, memory only
//   catalogueSources            what has been accepted from each catalogue address (signed
//                               since, newest generatedAt); kept in a file of its own in the
//                               hub data folder, not in the document (core/catalogue_trust.h)
//   catalogueRefusal            why the last sync's list was refused (signature or age), shown
//                               above the views until a sync succeeds (memory)
//   receipts                    the install receipts of the installed tools, as read from
//                               their folders (memory; the files are the record)
//   keptVersions                the versions updates replaced and kept for going back, with
//                               their receipts and sizes, as read from the tool folders
//                               (memory; the files are the record)
//   localStateLoaded            false until the first load of the local state has ended
//   signInDialog                the sign-in dialog's fields, error text and open state; the
//                               fields are filled from the remembered e-mail and password
//                               when the local state is loaded
//   signInBusy, autoSignInAttempted, signOutConfirmOpen, feedback
//                               the account and feedback client's run-time state
//                               (account/account_state.h; lifted by account_wiring.h)
//   route, selectedToolId, searchText, categoryFilter, statusFilter, openDropdown
//                               the view state the shell shares between views
//                               (app/shell_state.h)
//   libraryGrid                 what the page reports of the library's grid while it
//                               scrolls (a long list draws only the tiles near the screen)

#include <memory>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "app/route.h"
#include "core/catalogue_trust.h"
#include "core/install_receipt.h"
#include "core/local_state.h"
#include "core/manifest.h"
#include "core/records.h"

namespace kl {

using Catalogue = std::shared_ptr<const std::vector<ToolManifest>>;

// An empty catalogue (the state of a run before its first successful sync).
Catalogue emptyCatalogue();

// The part of a scrolling grid the page shows: the visible band in the grid's own CSS pixels
// (from its top edge; the band may start above it or end below it) and the number of columns
// its layout has. No columns: the page has not reported yet.
struct GridViewport {
    int start = 0;
    int end = 0;
    int columns = 0;

    bool operator==(const GridViewport&) const = default;
};

using Receipts = std::shared_ptr<const InstallReceipts>;

// No receipts (the state before the tool folders have been read).
Receipts noReceipts();

// The receipts with the tool's receipt replaced (nullopt: removed).
[[nodiscard]] Receipts withReceipt(const Receipts& receipts, const std::string& toolId,
                                   const std::optional<InstallReceipt>& receipt);

using KeptVersionsRef = std::shared_ptr<const KeptVersions>;

// No kept versions (the state before the tool folders have been read).
KeptVersionsRef noKeptVersions();

// The kept versions with the tool's entry replaced (nullopt: removed).
[[nodiscard]] KeptVersionsRef withKeptVersion(const KeptVersionsRef& kept,
                                              const std::string& toolId,
                                              const std::optional<KeptVersion>& version);

struct AppState {
    HubSettings settings;
    HubRuntimeState runtime;
    AccountState account;
    Catalogue catalogue = emptyCatalogue();  // never null
    CatalogueSources catalogueSources;
    // The message of the last sync whose list was refused as untrusted, until a sync succeeds.
    std::optional<LocalizedText> catalogueRefusal;
    Receipts receipts = noReceipts();                 // never null
    KeptVersionsRef keptVersions = noKeptVersions();  // never null
    bool localStateLoaded = false;
    SignInDialogState signInDialog;
    bool signInBusy = false;
    bool autoSignInAttempted = false;
    bool signOutConfirmOpen = false;
    FeedbackState feedback;

    // The view state of the shell: the view shown, the tool in the inspector (empty: none),
    // the search text shared by the top strip and the library, and the library's filters
    // ("all", a category key; "all", "installed", "updateAvailable", "available").
    Route route;
    std::string selectedToolId;
    std::string searchText;
    std::string categoryFilter{"all"};
    std::string statusFilter{"all"};
    GridViewport libraryGrid;
    // The dropdown whose list of choices is open (its id; empty: none). Only one is open at
    // a time; closing a dialog closes it.
    std::string openDropdown;
};

// The state before the local document has been read: default settings in the initial
// locale, an empty runtime state, the anonymous account with the current device id.
[[nodiscard]] AppState initialAppState(const HubConfig& config, const LocalKeyValues& keyValues,
                                       Random& random);

// The state once the load has ended with `document`: its runtime state with interrupted
// downloads ended (endInterruptedTasks), its settings, `account` (its authorization section
// already normalised), the sign-in fields filled when the password is remembered, and
// localStateLoaded true.
[[nodiscard]] AppState applyLoadedDocument(const AppState& state,
                                           const LocalStateDocument& document, AccountState account,
                                           const Clock& clock);

// The state once the load has ended without a document: only localStateLoaded turns true.
[[nodiscard]] AppState markLocalStateLoaded(const AppState& state);

// What the change from `before` to `after` did to what the local state document holds:
// nothing; only the byte counts of running downloads (their downloaded bytes, percentage and
// time of the last report), which can wait a little before they are saved; or anything else
// (a task started, ended or failed, a setting, the account, the log), which is saved promptly.
enum class PersistedChange { None, DownloadProgress, Other };
[[nodiscard]] PersistedChange persistedChange(const AppState& before, const AppState& after);

}  // namespace kl
