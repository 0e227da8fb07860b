#pragma once

// The component kit: builders for the reusable controls every view is made of. Each
// returns an element tree with the kit's style names (ui/style/kit.css): `kl-` names,
// `--` modifiers and is-/has- state classes.
//
// Controls report the user's input through data attributes that the page script turns into
// events (docs/render-protocol.md): data-kl-click, data-kl-input, data-kl-change,
// data-kl-enter, data-kl-files and data-kl-dismiss name the action, data-kl-args carries
// its arguments as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ui/kit/icons.h"
#include "ui/render/element.h"

namespace kl::ui::kit {

// An action a control reports, with its arguments (null for none).
struct Action {
    std::string name{};
    Json args = nullptr;

    bool empty() const { return name.empty(); }
};

// Sets data-kl-<kind>="name" and, when there are arguments, data-kl-args. Binding a second
// action with arguments to the same node merges its argument members into data-kl-args.
Element& bind(Element& node, std::string_view kind, const Action& action);

// A style-name part made of a raw value from data: characters other than ASCII letters,
// digits, '-' and '_' become '-', so the value stays one class name.
std::string classToken(std::string_view raw);

// The glyph-colour class of a tool: "kl-tool-key-" and the manifest's raw iconKey when that
// is a plain class token (ASCII letters, digits, '-' and '_'), else "kl-tool-key-tool", the
// generic glyph's colours. A key such as "batch rename" must not take another key's colours.
std::string toolKeyClass(std::string_view rawIconKey);

enum class ButtonVariant { primary, secondary, danger, text };
std::string_view variantName(ButtonVariant variant);

struct ButtonOptions {
    std::string label{};
    ButtonVariant variant = ButtonVariant::secondary;
    std::string iconKey{};  // empty: no icon
    double iconStroke = 2;
    bool disabled = false;
    Action action{};
    std::string extraClass{};
    std::string ariaLabel{};  // empty: the label names the button
    std::string title{};
};
Element button(const ButtonOptions& options);

// What the page may read of files chosen or pasted for a control: files whose media type is
// not in `accept` (a comma-separated list; empty: any) or that are larger than `maxBytes`
// (0: no limit) are reported by name, type and size without being read, and so is every file
// after the first `maxFiles` that pass (0: no limit). The hub then refuses them with their
// reason, and a huge file picked by mistake is never loaded into the page.
struct FileLimits {
    std::string accept{};
    std::uint64_t maxBytes = 0;
    int maxFiles = 0;
};

// A button that opens the platform's file chooser, restricted to the media types of
// `limits.accept` and allowing several files when `multiple` holds; the chosen files are
// reported as a "files" event with the button's action. The chooser is a file input kept
// beside the button (hidden; the button opens it), so that automation can set its files.
struct FilePickerOptions {
    ButtonOptions button;
    FileLimits limits{};
    bool multiple = false;
};
Element filePickerButton(const FilePickerOptions& options);

struct IconButtonOptions {
    std::string label{};  // accessible name and tooltip
    std::string iconKey{};
    double iconSize = 16;
    double iconStroke = 2;
    bool disabled = false;
    Action action{};
    std::string extraClass{};
};
Element iconButton(const IconButtonOptions& options);

struct DockItemOptions {
    std::string label{};
    std::string iconKey{};
    bool active = false;
    Action action{};
    std::string extraClass{};
};
Element dockItem(const DockItemOptions& options);

struct SegmentOption {
    std::string value{};
    std::string label{};
    bool active = false;
    bool disabled = false;
};
struct SegmentControlOptions {
    std::string groupLabel{};
    std::vector<SegmentOption> options{};
    // Reported with {"value": <the option's value>} when an option is pressed.
    std::string action{};
    std::string extraClass{};
    std::string optionClass{};
};
Element segmentControl(const SegmentControlOptions& options);

struct TextFieldOptions {
    std::string id{};
    std::string label{};
    std::string value{};
    std::string placeholder{};
    std::string type = "text";  // input type; ignored for text areas
    int rows = 0;               // above 0: a text area with that many rows
    std::string autocomplete{};
    bool invalid = false;
    bool disabled = false;
    bool readOnly = false;
    std::string describedBy{};  // id of the element that describes the field (an error line)
    Action input{};             // reported with the value on every edit
    Action enter{};             // reported when Enter is pressed in a single-line field
    Action paste{};             // reported with pasted images (a text paste is left alone)
    FileLimits pasteLimits{};   // what the page reads of pasted images
    std::string extraClass{};
};
Element textField(const TextFieldOptions& options);

struct SearchFieldOptions {
    std::string id{};
    std::string label{};
    bool labelHidden = false;  // kept for assistive technology, hidden from sight
    std::string value{};
    std::string placeholder{};
    std::optional<Element> leading{};  // drawn before the label (an icon)
    Action input{};
    std::string extraClass{};
    std::string inputClass{};
};
Element searchField(const SearchFieldOptions& options);

struct DropdownOption {
    std::string value{};
    std::string label{};
};
struct DropdownOptions {
    std::string id{};  // base for the ids that tie label, value and menu together
    std::string label{};
    std::vector<DropdownOption> options{};
    std::string value{};
    std::string placeholder{};  // shown while no option has the value
    bool open = false;
    bool disabled = false;
    Action toggle{};       // the trigger was pressed
    std::string choose{};  // an option was chosen: {"value": …}
    Action dismiss{};      // a press outside or Escape while open
    std::string extraClass{};
};
Element dropdown(const DropdownOptions& options);

struct CheckboxOptions {
    std::string label{};
    bool checked = false;
    bool disabled = false;
    Action change{};  // reported with the new checked state
    std::string extraClass{};
};
Element checkbox(const CheckboxOptions& options);

enum class BadgeTone { accent, neutral, quiet, warning, danger };
std::string_view toneName(BadgeTone tone);
Element statusBadge(BadgeTone tone, std::string_view text, std::string_view iconKey = {},
                    std::string_view extraClass = {});

// A bar from 0 to 100, clamped, exposed as a progress indicator named `label`.
Element progressTrack(double value, std::string_view label,
                      std::string_view className = "kl-progress-track");

struct ProgressRowOptions {
    std::string title{};
    std::string iconKey{};  // empty: no title icon
    std::string description{};
    std::optional<double> value{};  // none: idle, no bar
    std::string progressLabel{};
    std::string status{};
    std::string extraClass{};
    // Drawn after the status (a pause or resume button, say).
    std::optional<Element> action{};
};
Element progressRow(const ProgressRowOptions& options);

struct ToolTileOptions {
    std::string name{};
    std::string glyphKey{};    // the icon key drawn in the glyph box
    std::string rawIconKey{};  // the manifest's iconKey, for the kl-tool-key- class
    std::string meta{};
    std::string accessibleName{};
    std::string statusTone{};  // installed, update, busy, failed or available
    bool compact = false;
    bool active = false;
    Action action{};
    std::string extraClass{};
};
Element toolTile(const ToolTileOptions& options);

Element inspectorPanel(std::string_view label, std::vector<Element> children);
struct InspectorHeroOptions {
    std::string glyphKey{};
    std::string rawIconKey{};
    std::string statusTone{};
    std::string statusIconKey{};
    std::string statusLabel{};
    std::string title{};
};
Element inspectorHero(const InspectorHeroOptions& options);
Element inspectorDescription(std::string_view text);
Element inspectorActions(std::vector<Element> buttons);

Element settingRow(std::string_view label, std::string_view description, Element control);

struct EmptyStateOptions {
    std::string title{};
    std::string description{};  // empty: left out
    std::optional<Element> action{};
    std::string extraClass{};
};
Element emptyState(const EmptyStateOptions& options);

}  // namespace kl::ui::kit
