/*
 * Wraps an asset lookup so that the entry page leaves with a ready-made screen in its HTML. Each
 * request for that page asks the source for a screen, and the text is edited in the served copy's
 * body. Other paths, 404 answers and requests without a screen pass through unchanged.
 */
#include "host/first_screen.h"

#include "ui/render/html.h"

namespace kl::host {

namespace {

constexpr std::string_view kRootOpen = "<div id=\"root\">";
constexpr std::string_view kBodyClose = "</body>";

void setDocumentAttributes(std::string& page, const PageScreen& screen) {
    std::size_t start = page.find("<html");
    std::size_t end = start == std::string::npos ? start : page.find('>', start);
    if (end == std::string::npos) {
        return;
    }
    // The tag is rebuilt from nothing, so attributes that index.html gave it are dropped.
    std::string tag = "<html";
    for (const auto& [name, value] : screen.documentAttributes) {
        // Escaping covers only the value; a name that is not plain is left out.
        if (!ui::isPlainName(name)) {
            continue;
        }
        tag += ' ';
        tag += name;
        tag += "=\"";
        ui::appendEscapedAttribute(value, tag);
        tag += '"';
    }
    tag += '>';
    page.replace(start, end + 1 - start, tag);
}

// Puts the screen in place of #root's content (the boot screen) and the icon symbols first in
// the body, where the page's script keeps them.
void placeScreen(std::string& page, const PageScreen& screen) {
    std::size_t root = page.find(kRootOpen);
    std::size_t body = page.rfind(kBodyClose);
    // The last </div> before </body> is taken as the root's end, so #root must be the last div in
    // the body.
    std::size_t rootClose = body == std::string::npos ? body : page.rfind("</div>", body);
    if (root == std::string::npos || rootClose == std::string::npos || rootClose < root) {
        return;
    }
    std::size_t contentStart = root + kRootOpen.size();
    // Edits run from the back of the page to the front, so offsets found earlier stay valid. With
    // root at 100, the content starts at 115, the attribute goes in at 114, before the '>', and
    // the icons at 100.
    page.replace(contentStart, rootClose - contentStart, screen.html);
    std::string served = " data-kl-served=\"";
    ui::appendEscapedAttribute(screen.token, served);
    served += '"';
    page.insert(root + kRootOpen.size() - 1, served);
    page.insert(root,
                "<svg id=\"kl-icons\" aria-hidden=\"true\" focusable=\"false\" "
                "style=\"position:absolute;width:0;height:0;overflow:hidden\" "
                "xmlns=\"http://www.w3.org/2000/svg\">" +
                    screen.icons + "</svg>");
    // Comes last because it changes the length of the text before root; it searches the page
    // afresh.
    setDocumentAttributes(page, screen);
}

}  // namespace

std::string entryPageWith(std::string index, const std::optional<PageScreen>& screen) {
    if (screen) {
        placeScreen(index, *screen);
    }
    return index;
}

AssetLookup withFirstScreen(AssetLookup assets, PageScreenSource source) {
    return [assets = std::move(assets),
            source = std::move(source)](std::string_view path) -> std::optional<ServedFile> {
        std::optional<ServedFile> file = assets(path);
        if (!file || (path != "/" && path != "/index.html")) {
            return file;
        }
        // An empty source counts as no screen, since calling an empty std::function would throw.
        file->body = entryPageWith(std::move(file->body), source ? source() : std::nullopt);
        return file;
    };
}

}  // namespace kl::host
