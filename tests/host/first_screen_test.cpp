// The entry page served with the hub's current screen in place of the boot screen.

#include "host/first_screen.h"

#include <gtest/gtest.h>

#include "host/asset_scheme.h"

namespace kl::host {
namespace {

// The fixture holds what the expected page below depends on: an html tag that already has a lang,
// a head that must come through unchanged, and a root div whose boot section sits between line
// breaks.
const std::string kIndex =
    "<!doctype html>\n<html lang=\"zh-CN\">\n<head><style>.boot-screen{}</style>"
    "<link rel=\"stylesheet\" href=\"/assets/app-1.css\" />"
    "<script src=\"/assets/app-1.js\" defer></script></head>\n"
    "<body>\n<div id=\"root\">\n<section class=\"boot-screen\"><div>K</div></section>\n</div>\n"
    "</body>\n</html>\n";

// The lang attribute collides with the one in the page, so the expected result shows it replaced
// rather than written twice. The theme value carries a quote and angle brackets, which must come
// out as &quot;, &gt; and &lt; so they can't end the attribute or the tag.
PageScreen shell() {
    return PageScreen{"<main class=\"shell\">工具</main>",
                      "<symbol id=\"i-home\"></symbol>",
                      {{"lang", "en-US"}, {"data-theme", "dark\"><x"}},
                      "7"};
}

// Comparing the whole page pins the positions too: the icons go directly before the root div, and
// the line breaks inside the old root go away with the boot section.
TEST(FirstScreen, TheScreenReplacesTheBootScreenWithItsIconsAndDocumentAttributes) {
    EXPECT_EQ(entryPageWith(kIndex, shell()),
              "<!doctype html>\n<html lang=\"en-US\" data-theme=\"dark&quot;&gt;&lt;x\">\n"
              "<head><style>.boot-screen{}</style>"
              "<link rel=\"stylesheet\" href=\"/assets/app-1.css\" />"
              "<script src=\"/assets/app-1.js\" defer></script></head>\n<body>\n"
              "<svg id=\"kl-icons\" aria-hidden=\"true\" focusable=\"false\" "
              "style=\"position:absolute;width:0;height:0;overflow:hidden\" "
              "xmlns=\"http://www.w3.org/2000/svg\"><symbol id=\"i-home\"></symbol></svg>"
              "<div id=\"root\" data-kl-served=\"7\"><main class=\"shell\">工具</main></div>\n"
              "</body>\n</html>\n");
}

TEST(FirstScreen, WithoutAScreenOrARootElementThePageIsLeftAsItIs) {
    EXPECT_EQ(entryPageWith(kIndex, std::nullopt), kIndex);
    const std::string noRoot = "<html><body><p>no root</p></body></html>";
    EXPECT_EQ(entryPageWith(noRoot, shell()), noRoot);
}

TEST(FirstScreen, OnlyTheEntryPageIsChangedAndTheSourceIsAskedEachTime) {
    int asked = 0;
    AssetLookup assets = [](std::string_view path) -> std::optional<ServedFile> {
        if (path == "/index.html" || path == "/") {
            return ServedFile{"text/html", kIndex};
        }
        return ServedFile{"text/plain", "other"};
    };
    // The source counts its calls through a reference to the local counter, so the wrapped lookup
    // must not be used after this test's scope ends.
    AssetLookup served = withFirstScreen(assets, [&asked]() -> std::optional<PageScreen> {
        ++asked;
        if (asked == 1) {
            return std::nullopt;  // the local state is not read yet
        }
        return shell();
    });
    // The first request raises the count to 1 and gets no screen, so the stored page comes back.
    // The second, for "/", raises it to 2 and gets the shell. The request for "/other" must leave
    // it at 2.
    EXPECT_EQ(served("/index.html")->body, kIndex);
    EXPECT_NE(served("/")->body.find("<main class=\"shell\">"), std::string::npos);
    EXPECT_EQ(served("/other")->body, "other");
    EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace kl::host
