// Writes a static copy of the hub's home screen as it stands once the local state of a fresh
// home has been read: the shell's view of that state as HTML, the icon symbols and the style
// sheets inline, in one self-contained file. The floor program (floor_window) shows it.
//
//   home_snapshot OUT.html [STYLE.css…]
//
// Without style sheets it inlines the hub's own, in the order the hub joins them.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "ui/kit/icons.h"
#include "ui/render/html.h"
#include "ui/shell/shell_view.h"

namespace {

// The style sheets the hub joins, in its order.
std::vector<std::string> hubStyleSheets() {
    std::vector<std::string> sheets;
    std::string_view list = KL_SNAPSHOT_STYLES;
    while (!list.empty()) {
        std::size_t bar = list.find('|');
        sheets.emplace_back(list.substr(0, bar));
        list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
    }
    return sheets;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: home_snapshot OUT.html [STYLE.css...]\n");
        return 2;
    }
    std::vector<std::string> sheets(argv + 2, argv + argc);
    if (sheets.empty()) {
        sheets = hubStyleSheets();
    }
    std::string styles;
    for (const std::string& sheet : sheets) {
        std::ifstream in(sheet, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "home_snapshot: cannot read %s\n", sheet.c_str());
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        styles += text.str();
        styles += '\n';
    }

    kl::AppState state;
    state.localStateLoaded = true;
    state.route = kl::Route{kl::RouteName::home, {}};
    kl::ShellViewCache cache;
    kl::ui::Screen screen = kl::shellScreen(state, cache);

    std::string html = "<!doctype html>\n<html";
    for (const auto& [name, value] : screen.documentAttributes) {
        if (!kl::ui::isPlainName(name)) {
            continue;
        }
        html += ' ' + name + "=\"";
        kl::ui::appendEscapedAttribute(value, html);
        html += '"';
    }
    html += ">\n<head>\n<meta charset=\"utf-8\" />\n<title>Kitelane</title>\n<style>\n";
    html += styles;
    html += "</style>\n</head>\n<body>\n";
    // As the page keeps them: a hidden SVG of symbols first in the body, the view in #root.
    html +=
        "<svg id=\"kl-icons\" aria-hidden=\"true\" focusable=\"false\" "
        "style=\"position:absolute;width:0;height:0;overflow:hidden\" "
        "xmlns=\"http://www.w3.org/2000/svg\">";
    html += kl::ui::kit::iconSymbols();
    html += "</svg>\n<div id=\"root\">";
    html += kl::ui::toHtml(screen.root);
    html += "</div>\n</body>\n</html>\n";

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << html;
    out.close();
    if (!out) {
        std::fprintf(stderr, "home_snapshot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
