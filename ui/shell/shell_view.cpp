/*
 * Builds the element tree of the whole interface from the application state: the dock, the top
 * strip and the workspace with the current route's view, then the dialogs. The state is only read
 * here. Controls carry action names that come back as page events, and the state those events
 * change leads to the next build. shellScreen() is the outer entry, which picks the texts for the
 * state and pairs the tree with the language and theme attributes. The view cache is passed in by
 * the caller and handed on to the routed view.
 */
#include "ui/shell/shell_view.h"

#include <algorithm>
#include <array>

#include "account/session.h"
#include "app/shell_state.h"
#include "core/lifecycle_actions.h"
#include "ui/kit/icons.h"
#include "ui/kit/kit.h"
#include "ui/views/view_parts.h"

namespace kl {

namespace {

using ui::el;
using ui::Element;
using ui::Texts;
using views::routeArgs;
using views::str;
namespace kit = ui::kit;

// Holds a text key instead of the text, so the label is looked up on each build and follows a
// change of language.
struct DockEntry {
    RouteName route;
    std::string_view label;  // key in the nav section
};

// The array order is the order of the items in the dock.
constexpr std::array<DockEntry, 5> kDockEntries{{
    {RouteName::home, "nav.home"},
    {RouteName::library, "nav.library"},
    {RouteName::downloads, "nav.downloads"},
    {RouteName::feedback, "nav.feedback"},
    {RouteName::settings, "nav.settings"},
}};

// The detail view has no dock item of its own, so the library's item stays active while a tool's
// details are open.
bool dockItemActive(RouteName item, const Route& current) {
    return current.name == item ||
           (item == RouteName::library && current.name == RouteName::toolDetail);
}

// --- Dock --------------------------------------------------------------------------------

Element brand(const Texts& t) {
    // The mark is decoration beside the written product name, so it is hidden from assistive
    // technology and its alt text is empty.
    return el("div")
        .cls("dock-brand")
        .add(el("span")
                 .cls("dock-mark")
                 .setAttr("aria-hidden", "true")
                 .add(el("img").setAttr("src", "/favicon.svg").setAttr("alt", "")))
        .add(el("span")
                 .cls("dock-brand-copy")
                 .add(el("strong").cls("dock-product").addText(t["app.productName"]))
                 .add(el("span").cls("dock-scope").addText(t["shell.scope"])));
}

// The first character of a text (a whole UTF-8 sequence; a lower-case ASCII letter in upper
// case), or "".
std::string firstCharacter(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto lead = static_cast<unsigned char>(text.front());
    // The lead byte gives the length: "é" starts with C3 and takes 2 bytes, "登" starts with E7 and
    // takes 3. The min keeps a text that ends in the middle of a character within its bounds.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::string first(text.substr(0, std::min(length, text.size())));
    // Only a one-byte result is changed: "user" gives "U", while a leading "é" stays as it is.
    if (first.size() == 1 && first[0] >= 'a' && first[0] <= 'z') {
        first[0] = static_cast<char>(first[0] - 'a' + 'A');
    }
    return first;
}

// The account entry. Signed out it opens the sign-in dialog; signed in it shows the welcome
// line and the account and does nothing when pressed. In the compact dock only its mark
// shows: "登录" / "Sign in", or signed in the first character of the account's label.
Element accountEntry(const AppState& state, const Texts& t) {
    Element entry = el("button").setAttr("type", "button").cls("account-entry");
    if (!isSignedIn(state.settings, state.account)) {
        // The click is bound in this branch alone, which is why the signed-in button has no
        // effect.
        kit::bind(entry, "click", kit::Action{str(account_action::kOpenSignIn)});
        entry.add(el("span")
                      .cls("account-entry-compact-mark")
                      .setAttr("aria-hidden", "true")
                      .addText(t["shell.accountEntryCompactSignIn"]));
        entry.add(el("span").cls("account-entry-status").addText(t["shell.accountEntryLabel"]));
        entry.add(el("span").cls("account-entry-account").addText(t["shell.accountSignedOut"]));
        return entry;
    }
    // The account may have no label, or one that comes out empty in the current locale. Both cases
    // fall back to the anonymous text before firstCharacter() takes the compact mark from it.
    std::string label;
    if (state.account.auth.accountLabel) {
        label = localize(*state.account.auth.accountLabel, state.settings.locale);
    }
    if (label.empty()) {
        label = str(t["account.anonymousAccount"]);
    }
    entry.cls("is-signed-in");
    entry.add(el("span")
                  .cls("account-entry-compact-mark")
                  .setAttr("aria-hidden", "true")
                  .addText(firstCharacter(label)));
    entry.add(el("span")
                  .cls("account-entry-status")
                  .addText(t["account.authStatuses.remote-authenticated"]));
    entry.add(
        el("span")
            .cls("account-entry-account")
            .add(el("span").cls("account-entry-account-prefix").addText(t["shell.accountPrefix"]))
            .add(el("span").cls("account-entry-account-value").addText(label)));
    return entry;
}

Element dock(const AppState& state, const Texts& t) {
    Element nav = el("nav").cls("dock-nav");
    for (const DockEntry& entry : kDockEntries) {
        std::string label = str(t[entry.label]);
        // The route name serves as the icon key and as the element key. It does not depend on the
        // language, so an item keeps its key when its label changes.
        nav.add(kit::dockItem(
                    {
                        .label = label,
                        .iconKey = str(routeNameText(entry.route)),
                        .active = dockItemActive(entry.route, state.route),
                        .action = {str(shell_action::kNavigate), routeArgs(Route{entry.route, {}})},
                    })
                    .setKey(str(routeNameText(entry.route))));
    }
    Element aside = el("aside")
                        .cls("mini-dock")
                        .setAttr("aria-label", str(t["nav.label"]))
                        .add(brand(t))
                        .add(accountEntry(state, t))
                        .add(std::move(nav));
    // The button requests the sign-out confirmation and does not sign out by itself. It depends on
    // the same isSignedIn() test as the account entry, so the two agree within one build.
    if (isSignedIn(state.settings, state.account)) {
        std::string label = str(t["actions.signOut"]);
        aside.add(el("div")
                      .cls("dock-footer")
                      .add(kit::button({
                          .label = label,
                          .variant = kit::ButtonVariant::secondary,
                          .iconKey = "logout",
                          .iconStroke = 2.1,
                          .action = {str(account_action::kOpenSignOut)},
                          .extraClass = "dock-logout-button",
                          .ariaLabel = label,
                          .title = label,
                      })));
    }
    return aside;
}

// --- Top strip ---------------------------------------------------------------------------

Element topStrip(const AppState& state, const Texts& t) {
    // The field shows the text held in the state: an input event carries what was typed to
    // HubShell, which stores it as the search text, and the next build puts it back here.
    Element search = kit::searchField({
        .id = str(kCommandSearchId),
        .label = str(t["shell.searchLabel"]),
        .labelHidden = true,
        .value = state.searchText,
        .placeholder = str(t["shell.searchPlaceholder"]),
        .leading = kit::icon("search", 15, 2, "command-search-icon"),
        .input = {str(shell_action::kSearch)},
        .extraClass = "command-search",
        .inputClass = "command-search-input",
    });
    Element status = el("div")
                         .cls("status-cluster")
                         .add(kit::iconButton({
                             .label = str(t["shell.sync"]),
                             .iconKey = "refresh",
                             .iconSize = 16,
                             .iconStroke = 2.2,
                             .action = {str(shell_action::kSync)},
                             .extraClass = "sync-button",
                         }))
                         .add(views::languageSwitch(state, t));
    return el("header")
        .cls("top-strip")
        .add(el("div")
                 .cls("title-cluster")
                 .add(el("span").cls("eyebrow").addText(t["shell.scope"]))
                 .add(el("h1").addText(t["app.productName"])))
        .add(std::move(search))
        .add(std::move(status));
}

// Why the last sync's tool list was refused (a signature missing or not valid, or a list
// older than one already accepted); the shown list is the one before. Gone once a sync
// succeeds.
Element catalogueRefusalNotice(const LocalizedText& message, const std::string& locale) {
    // The message is kept in the state in localizable form and resolved here, so it changes
    // language with the rest of the view. The alert role asks screen readers to announce it when
    // it appears.
    return el("div")
        .cls("catalogue-refusal")
        .setAttr("role", "alert")
        .add(kit::icon("danger", 16, 2.1, "catalogue-refusal-icon"))
        .add(el("span").addText(localize(message, locale)));
}

Element workspace(const AppState& state, const Texts& t, ShellViewCache& cache) {
    // One lookup decides both the has-inspector class and whether the inspector is added, so the
    // layout and its content cannot disagree. Without a selected entry there is neither.
    std::optional<CatalogueEntry> selected = selectedEntry(state);
    Element panel = el("div").cls("workspace-panel").cls("has-inspector", selected.has_value());
    Element main = el("main").cls("workspace-main");
    // Comes before the routed view in the main area and does not depend on the route, so the
    // refusal can be seen from any view.
    if (state.catalogueRefusal) {
        main.add(catalogueRefusalNotice(*state.catalogueRefusal, state.settings.locale));
    }
    panel.add(std::move(main.add(routeView(state, t, cache))));
    if (selected) {
        panel.add(inspector(state, *selected, t));
    }
    return panel;
}

}  // namespace

ui::Element shellView(const AppState& state, const ui::Texts& texts, ShellViewCache& cache) {
    Element shell = el("div")
                        .cls("app-shell")
                        .add(dock(state, texts))
                        .add(el("div")
                                 .cls("hub-surface")
                                 .add(topStrip(state, texts))
                                 .add(workspace(state, texts, cache)));
    // The dialogs come last, above everything. The sign-in dialog is never shown while
    // signed in, nor the sign-out confirmation while signed out.
    const bool signedIn = isSignedIn(state.settings, state.account);
    shell.add(feedbackDialogs(state, texts));
    if (state.signInDialog.open && !signedIn) {
        shell.add(dialogs::signInDialog(state, texts));
    }
    if (state.signOutConfirmOpen && signedIn) {
        shell.add(dialogs::signOutDialog(texts));
    }
    // Runs after the tree has been built, because routeView() is given the cache during the build.
    cache.sweep(state.catalogue);
    return shell;
}

ui::Screen shellScreen(const AppState& state, ShellViewCache& cache) {
    // The texts and the lang attribute come from the same state, so the declared language goes
    // with the words shown. Both attributes travel beside the element tree and not on an element
    // in it.
    return ui::Screen{shellView(state, textsFor(state), cache),
                      {{"lang", state.settings.locale}, {"data-theme", state.settings.themeMode}}};
}

}  // namespace kl
