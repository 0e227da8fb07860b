#pragma once

// The interface's entry page with the hub's current screen already in it. The page as built
// holds a boot screen that the first frame replaces once the page has loaded its script,
// announced itself and received the frame; serving the page with the frame's markup in place
// lets the web view draw the shell in its first paint, as it would any static page. The page
// names the screen in its first "ready", and the shell then sends only what changed since.
// Before the local state has been read there is no screen to show yet, and the boot screen is
// served as built.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/asset_scheme.h"

namespace kl::host {

struct PageScreen {
    std::string html;   // the root element, as the first frame carries it
    std::string icons;  // the <symbol> markup
    std::vector<std::pair<std::string, std::string>> documentAttributes;  // of <html>
    // Names the screen; the page announces it in its "ready" (from #root's data-kl-served).
    std::string token;
};

// The screen to serve now, or nullopt to serve the boot screen.
using PageScreenSource = std::function<std::optional<PageScreen>()>;

// `index` (the built entry page) with, when `screen` is given, the screen's markup in place of
// the boot screen and its attributes on <html>. A page without the root element is returned
// as it is. (The style sheet stays linked: the page's Content-Security-Policy names the inline
// style blocks it allows.)
[[nodiscard]] std::string entryPageWith(std::string index, const std::optional<PageScreen>& screen);

// `assets`, with "/" and "/index.html" answered by entryPageWith.
[[nodiscard]] AssetLookup withFirstScreen(AssetLookup assets, PageScreenSource source);

}  // namespace kl::host
