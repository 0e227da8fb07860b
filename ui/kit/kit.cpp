/*
 * Builds the controls as element trees: a builder reads its options, chains attributes, classes
 * and children onto fresh elements and returns the finished tree by value. No state is kept
 * between calls, so conditions such as open, active or checked come in with the options and go out
 * as classes, ARIA attributes or properties. User input is wired up through bind(), which writes
 * nothing for an empty action, so a control without one carries no attribute for that event. Raw
 * status tones and tool icon keys pass through classToken() or toolKeyClass() before they become
 * class names.
 */
#include "ui/kit/kit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kl::ui::kit {

// Returns the same node so that calls can be nested or chained. An action without arguments leaves
// any data-kl-args from an earlier bind in place.
Element& bind(Element& node, std::string_view kind, const Action& action) {
    if (action.empty()) {
        return node;
    }
    node.setAttr("data-kl-" + std::string(kind), action.name);
    if (action.args.is_null()) {
        return node;
    }
    // A control bound to several actions (a text area that reports its text and its pasted
    // images) carries one argument object: the actions' members side by side, so that each
    // handler finds its own.
    Json args = action.args;
    // The stored text is parsed back and the new members are laid over it, so on a shared name the
    // later action wins: {"a":1} followed by {"a":2,"b":3} gives {"a":2,"b":3}. If either side is
    // not an object, or the stored text does not parse, the new arguments replace the old ones
    // whole.
    if (const std::string* bound = node.attr("data-kl-args");
        bound != nullptr && args.is_object()) {
        if (auto earlier = parseJson(*bound); earlier && earlier.value().is_object()) {
            Json merged = earlier.value();
            for (auto it = args.begin(); it != args.end(); ++it) {
                merged[it.key()] = it.value();
            }
            args = std::move(merged);
        }
    }
    node.setAttr("data-kl-args", toJsonText(args));
    return node;
}

// Works byte by byte and keeps the length: "batch rename" becomes "batch-rename", and a two-byte
// UTF-8 letter becomes two dashes. Different inputs can therefore give the same token, which is
// why toolKeyClass() uses it only as a test.
std::string classToken(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_';
        out += plain ? c : '-';
    }
    return out;
}

std::string toolKeyClass(std::string_view rawIconKey) {
    // A key that classToken() leaves unchanged holds allowed characters only. The empty key needs
    // its own test, because it would also come back unchanged and give a class that ends in a bare
    // dash.
    const bool plain = !rawIconKey.empty() && classToken(rawIconKey) == rawIconKey;
    return "kl-tool-key-" + std::string(plain ? rawIconKey : "tool");
}

std::string_view variantName(ButtonVariant variant) {
    switch (variant) {
        case ButtonVariant::primary:
            return "primary";
        case ButtonVariant::secondary:
            return "secondary";
        case ButtonVariant::danger:
            return "danger";
        case ButtonVariant::text:
            return "text";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so that
    // compilers can warn when a new variant is not handled. The fallback matches the default in
    // ButtonOptions.
    return "secondary";
}

std::string_view toneName(BadgeTone tone) {
    switch (tone) {
        case BadgeTone::accent:
            return "accent";
        case BadgeTone::neutral:
            return "neutral";
        case BadgeTone::quiet:
            return "quiet";
        case BadgeTone::warning:
            return "warning";
        case BadgeTone::danger:
            return "danger";
    }
    // As in variantName(), this covers values outside the enumerators.
    return "neutral";
}

Element button(const ButtonOptions& o) {
    Element b = el("button")
                    .setAttr("type", "button")
                    .cls("kl-button")
                    .cls("kl-button--" + std::string(variantName(o.variant)))
                    .cls(o.extraClass)
                    .flag("disabled", o.disabled);
    if (!o.ariaLabel.empty()) {
        b.setAttr("aria-label", o.ariaLabel);
    }
    if (!o.title.empty()) {
        b.setAttr("title", o.title);
    }
    // With an empty action the button gets no data-kl-click, which filePickerButton() relies on.
    bind(b, "click", o.action);
    // The icon sits in a span hidden from assistive technology, so the accessible name comes from
    // the label text or from aria-label.
    if (!o.iconKey.empty()) {
        b.add(el("span")
                  .cls("kl-button-icon")
                  .setAttr("aria-hidden", "true")
                  .add(icon(o.iconKey, 14, o.iconStroke)));
    }
    b.add(el("span").cls("kl-button-label").addText(o.label));
    return b;
}

namespace {

// Writes only the limits that are set: a missing attribute stands for no limit, so a zero is left
// out rather than written as "0". Used for both file inputs and fields that accept pasted images.
Element& setFileLimits(Element& node, const FileLimits& limits) {
    if (!limits.accept.empty()) {
        node.setAttr("data-kl-accept", limits.accept);
    }
    if (limits.maxBytes > 0) {
        node.setAttr("data-kl-max-bytes", std::to_string(limits.maxBytes));
    }
    if (limits.maxFiles > 0) {
        node.setAttr("data-kl-max-files", std::to_string(limits.maxFiles));
    }
    return node;
}

}  // namespace

Element filePickerButton(const FilePickerOptions& o) {
    // The options are copied so that the action can be taken off the button and given to the file
    // input instead. If it stayed on the button, the same action would also be reported on the
    // click, before any file was chosen.
    ButtonOptions plain = o.button;
    Action chosen = plain.action;
    plain.action = {};
    Element b = button(plain);
    b.setAttr("data-kl-pick", "");
    // The input is hidden and out of the tab order, so that keyboard users meet one control and
    // not two. The disabled state goes on both elements.
    Element input = el("input")
                        .setAttr("type", "file")
                        .cls("kl-file-input")
                        .flag("hidden")
                        .setAttr("tabindex", "-1")
                        .flag("multiple", o.multiple)
                        .flag("disabled", o.button.disabled);
    // The accept attribute filters what the platform's chooser offers, which is only a hint to the
    // browser. setFileLimits() states the same list again as data for the page script, together
    // with the size and count limits.
    if (!o.limits.accept.empty()) {
        input.setAttr("accept", o.limits.accept);
    }
    setFileLimits(input, o.limits);
    bind(input, "files", chosen);
    return el("span").cls("kl-file-picker").add(std::move(b)).add(std::move(input));
}

// The icon is hidden from assistive technology and there is no visible text, so aria-label is the
// only dependable name. An empty label would leave the button unnamed.
Element iconButton(const IconButtonOptions& o) {
    Element b = el("button")
                    .setAttr("type", "button")
                    .cls("kl-icon-button")
                    .cls(o.extraClass)
                    .setAttr("aria-label", o.label)
                    .setAttr("title", o.label)
                    .flag("disabled", o.disabled);
    bind(b, "click", o.action);
    b.add(icon(o.iconKey, o.iconSize, o.iconStroke));
    return b;
}

Element dockItem(const DockItemOptions& o) {
    Element b = el("button")
                    .setAttr("type", "button")
                    .cls("kl-dock-item")
                    .cls("is-active", o.active)
                    .cls(o.extraClass)
                    .setAttr("aria-label", o.label)
                    .setAttr("title", o.label);
    // aria-current is written for the active item only; the inactive items go without it.
    if (o.active) {
        b.setAttr("aria-current", "page");
    }
    bind(b, "click", o.action);
    b.add(icon(o.iconKey, 18, 2, "kl-dock-icon"));
    b.add(el("span").cls("kl-dock-label").addText(o.label));
    return b;
}

// Does not enforce a single choice: whichever options are marked active are shown as pressed, so
// the caller must keep them exclusive if that is wanted.
Element segmentControl(const SegmentControlOptions& o) {
    Element group = el("div")
                        .cls("kl-segment-control")
                        .cls(o.extraClass)
                        .setAttr("role", "group")
                        .setAttr("aria-label", o.groupLabel);
    for (const SegmentOption& option : o.options) {
        Element b = el("button")
                        .setKey(option.value)
                        .setAttr("type", "button")
                        .cls("kl-segment-option")
                        .cls(o.optionClass)
                        .cls("is-active", option.active)
                        .setAttr("aria-pressed", option.active ? "true" : "false")
                        .flag("disabled", option.disabled);
        // An option with the value "grid" reports the group's action with {"value": "grid"}. All
        // options share the action name and differ only in this argument.
        bind(b, "click", Action{o.action, Json{{"value", option.value}}});
        b.addText(option.label);
        group.add(std::move(b));
    }
    return group;
}

Element textField(const TextFieldOptions& o) {
    // The row count alone picks the element: 0 or less gives a single-line input with the given
    // type, 3 gives a text area with three rows and no type attribute.
    const bool multiline = o.rows > 0;
    Element input = el(multiline ? "textarea" : "input").cls("kl-input");
    if (multiline) {
        input.cls("kl-textarea").setAttr("rows", std::to_string(o.rows));
    } else {
        input.setAttr("type", o.type);
    }
    if (!o.id.empty()) {
        input.setAttr("id", o.id);
    }
    if (!o.placeholder.empty()) {
        input.setAttr("placeholder", o.placeholder);
    }
    if (!o.autocomplete.empty()) {
        input.setAttr("autocomplete", o.autocomplete);
    }
    if (o.invalid) {
        input.setAttr("aria-invalid", "true");
    }
    if (!o.describedBy.empty()) {
        input.setAttr("aria-describedby", o.describedBy);
    }
    input.flag("disabled", o.disabled).flag("readonly", o.readOnly);
    bind(input, "input", o.input);
    // In a text area Enter inserts a line break, so the enter action is bound for single-line
    // fields only. The input, enter and paste actions share one node, so bind() merges their
    // arguments; members with the same name would overwrite each other.
    if (!multiline) {
        bind(input, "enter", o.enter);
    }
    bind(input, "paste", o.paste);
    if (!o.paste.empty()) {
        setFileLimits(input, o.pasteLimits);
    }
    // Set as a property and not as an attribute: a text area has no value attribute, and on an
    // input the attribute gives only the initial value, which stops showing once the user has
    // edited the field.
    input.setProp("value", o.value);

    // The label element wraps the input, which ties the two together even when no id is given.
    return el("label")
        .cls("kl-field")
        .cls(o.extraClass)
        .cls("has-error", o.invalid)
        .add(el("span").cls("kl-field-label").addText(o.label))
        .add(std::move(input));
}

Element searchField(const SearchFieldOptions& o) {
    // Unlike in the other builders, extraClass here replaces the default class instead of being
    // added to it, so a caller that wants both must name both.
    Element box = el("div").cls(o.extraClass.empty() ? "kl-search-field" : o.extraClass);
    if (o.leading) {
        box.add(*o.leading);
    }
    // The label stands beside the input and does not wrap it, so the for attribute and the input's
    // id are what tie them together. Both are written only when an id is given.
    Element label = el("label").cls("kl-search-label").cls("visually-hidden", o.labelHidden);
    if (!o.id.empty()) {
        label.setAttr("for", o.id);
    }
    label.addText(o.label);
    box.add(std::move(label));
    Element input = el("input").setAttr("type", "search").cls(o.inputClass);
    if (!o.id.empty()) {
        input.setAttr("id", o.id);
    }
    if (!o.placeholder.empty()) {
        input.setAttr("placeholder", o.placeholder);
    }
    input.setAttr("autocomplete", "off").setAttr("spellcheck", "false");
    bind(input, "input", o.input);
    input.setProp("value", o.value);
    box.add(std::move(input));
    return box;
}

Element dropdown(const DropdownOptions& o) {
    // The id must be unique in the page, since three more are derived from it: "lang" gives
    // "lang-label", "lang-value" and "lang-menu".
    const std::string labelId = o.id + "-label";
    const std::string valueId = o.id + "-value";
    const std::string menuId = o.id + "-menu";
    // Points into the caller's options and stays null when no option has the value, in which case
    // the placeholder is shown. The first match wins.
    const DropdownOption* chosen = nullptr;
    for (const DropdownOption& option : o.options) {
        if (option.value == o.value) {
            chosen = &option;
            break;
        }
    }

    Element trigger = el("button")
                          .setAttr("type", "button")
                          .cls("kl-dropdown-trigger")
                          .cls("is-open", o.open)
                          .setAttr("aria-haspopup", "listbox")
                          .setAttr("aria-expanded", o.open ? "true" : "false")
                          .setAttr("aria-labelledby", labelId + " " + valueId)
                          .flag("disabled", o.disabled);
    // The menu element exists only while the dropdown is open, so aria-controls is left out
    // otherwise; it would name an id that is not in the page.
    if (o.open) {
        trigger.setAttr("aria-controls", menuId);
    }
    bind(trigger, "click", o.toggle);
    trigger.add(el("span")
                    .setAttr("id", valueId)
                    .cls("kl-dropdown-value")
                    .cls("is-placeholder", chosen == nullptr)
                    .addText(chosen != nullptr ? chosen->label : o.placeholder));
    trigger.add(icon("chevron-down", 16, 2, "kl-dropdown-caret"));

    Element field = el("div").cls("kl-dropdown-field").cls(o.extraClass).cls("is-open", o.open);
    // The dismiss action is bound to the whole field, trigger included, and only while open, so a
    // closed dropdown does not report it.
    if (o.open) {
        bind(field, "dismiss", o.dismiss);
    }
    field.add(el("span").setAttr("id", labelId).cls("kl-field-label").addText(o.label));
    field.add(std::move(trigger));
    if (o.open) {
        Element menu = el("div")
                           .setAttr("id", menuId)
                           .cls("kl-dropdown-menu")
                           .setAttr("role", "listbox")
                           .setAttr("aria-labelledby", labelId);
        for (const DropdownOption& option : o.options) {
            // Compares addresses and not values, so at most one option is marked selected even
            // when two carry the same value. The loop must keep iterating by reference for this to
            // work.
            const bool selected = chosen == &option;
            Element item = el("button")
                               .setKey(option.value)
                               .setAttr("type", "button")
                               .setAttr("role", "option")
                               .cls("kl-dropdown-option")
                               .cls("is-selected", selected)
                               .setAttr("aria-selected", selected ? "true" : "false");
            bind(item, "click", Action{o.choose, Json{{"value", option.value}}});
            item.addText(option.label);
            menu.add(std::move(item));
        }
        field.add(el("div").cls("kl-dropdown-popover").add(std::move(menu)));
    }
    return field;
}

Element checkbox(const CheckboxOptions& o) {
    Element input = el("input")
                        .setAttr("type", "checkbox")
                        .cls("kl-checkbox-input")
                        .flag("disabled", o.disabled);
    bind(input, "change", o.change);
    // The checked attribute would set only the initial state, so the current state goes in as a
    // property. The check icon below is built in both states; only this property and the
    // is-checked class differ.
    input.setProp("checked", o.checked);
    return el("label")
        .cls("kl-checkbox-field")
        .cls(o.extraClass)
        .cls("is-checked", o.checked)
        .add(std::move(input))
        .add(el("span")
                 .cls("kl-checkbox-box")
                 .setAttr("aria-hidden", "true")
                 .add(icon("check", 12, 2.5)))
        .add(el("span").cls("kl-checkbox-label").addText(o.label));
}

// The tone shows up only as a class, so the text has to carry the meaning for assistive
// technology. An empty text adds no node, since Element::add() drops it.
Element statusBadge(BadgeTone tone, std::string_view text, std::string_view iconKey,
                    std::string_view extraClass) {
    Element badge = el("span")
                        .cls("kl-status-badge")
                        .cls("kl-status-badge--" + std::string(toneName(tone)))
                        .cls(extraClass);
    if (!iconKey.empty()) {
        badge.add(el("span")
                      .cls("kl-status-badge-icon")
                      .setAttr("aria-hidden", "true")
                      .add(icon(iconKey, 14, 2)));
    }
    badge.addText(text);
    return badge;
}

namespace {

// A percentage for style and ARIA values: whole numbers without decimals, others with up to
// two ("42", "42.5").
std::string percentText(double value) {
    char text[32];
    if (value == std::floor(value)) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.2f", value);
        std::string s = text;
        while (!s.empty() && s.back() == '0') {
            s.pop_back();
        }
        return s;
    }
    return text;
}

}  // namespace

Element progressTrack(double value, std::string_view label, std::string_view className) {
    // NaN reads as 0 as well: a bar must never show garbage.
    double clamped = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 100.0);
    // The same text feeds aria-valuenow and the fill's width, so what is announced and what is
    // drawn agree: 42.5 gives "42.5" and "width: 42.5%".
    std::string percent = percentText(clamped);
    return el("div")
        .cls(className)
        .setAttr("role", "progressbar")
        .setAttr("aria-label", std::string(label))
        .setAttr("aria-valuemin", "0")
        .setAttr("aria-valuemax", "100")
        .setAttr("aria-valuenow", percent)
        .add(el("div").cls("kl-progress-fill").setAttr("style", "width: " + percent + "%"));
}

Element progressRow(const ProgressRowOptions& o) {
    Element title = el("strong").cls("kl-progress-title");
    if (!o.iconKey.empty()) {
        title.add(icon(o.iconKey, 14, 2, "kl-progress-title-icon"));
    }
    title.add(el("span").cls("kl-progress-title-text").addText(o.title));
    Element copy = el("div").cls("kl-progress-copy").add(std::move(title));
    if (!o.description.empty()) {
        copy.add(el("span").cls("kl-progress-description").addText(o.description));
    }
    Element row = el("div")
                      .cls("kl-progress-row")
                      .cls("is-idle", !o.value.has_value())
                      .cls(o.extraClass)
                      .add(std::move(copy));
    // Tests whether there is a value, not what it is: a value of 0 draws an empty bar, while no
    // value draws none and marks the row idle.
    if (o.value) {
        row.add(progressTrack(*o.value, o.progressLabel));
    }
    Element status = el("span").cls("kl-progress-status").addText(o.status);
    // Without an action the status is a direct child of the row; with one, both go into a shared
    // end box. The action is copied, as the options are const.
    if (!o.action) {
        row.add(std::move(status));
        return row;
    }
    row.add(el("div").cls("kl-progress-end").add(std::move(status)).add(*o.action));
    return row;
}

// Takes two icon keys with separate jobs: glyphKey picks the drawing, while rawIconKey picks only
// the colour class.
Element toolTile(const ToolTileOptions& o) {
    Element tile = el("button")
                       .setAttr("type", "button")
                       .cls("kl-tool-tile")
                       .cls(toolKeyClass(o.rawIconKey))
                       .cls("status-" + classToken(o.statusTone))
                       .cls("is-compact", o.compact)
                       .cls("is-active", o.active)
                       .cls(o.extraClass)
                       .setAttr("aria-label", o.accessibleName)
                       .setAttr("aria-pressed", o.active ? "true" : "false");
    bind(tile, "click", o.action);
    tile.add(
        el("span").cls("kl-tool-icon").setAttr("aria-hidden", "true").add(icon(o.glyphKey, 23, 2)));
    tile.add(el("span").cls("kl-tool-name").addText(o.name));
    // A space between the name and the meta line, which the tile's grid does not draw: read
    // as text (by speech input, or a check of the accessible name) the two stay two words.
    tile.addText(" ");
    tile.add(el("span").cls("kl-tool-meta").addText(o.meta));
    tile.add(el("span").cls("kl-status-dot").setAttr("aria-hidden", "true"));
    return tile;
}

Element inspectorPanel(std::string_view label, std::vector<Element> children) {
    return el("aside")
        .cls("kl-inspector-panel")
        .setAttr("aria-label", std::string(label))
        .add(std::move(children));
}

Element inspectorHero(const InspectorHeroOptions& o) {
    return el("div")
        .cls("kl-inspector-hero")
        .add(el("span")
                 .cls("kl-inspector-icon")
                 .cls(toolKeyClass(o.rawIconKey))
                 .setAttr("aria-hidden", "true")
                 .add(icon(o.glyphKey, 26, 2)))
        .add(el("div")
                 .cls("kl-inspector-heading")
                 .add(el("span")
                          .cls("kl-inspector-status")
                          .cls("status-" + classToken(o.statusTone))
                          .add(el("span")
                                   .cls("kl-inspector-status-icon")
                                   .setAttr("aria-hidden", "true")
                                   .add(icon(o.statusIconKey, 14, 2)))
                          .addText(o.statusLabel))
                 .add(el("h2").addText(o.title)));
}

Element inspectorDescription(std::string_view text) {
    return el("p").cls("kl-inspector-description").addText(text);
}

// The buttons keep the order in which they are passed.
Element inspectorActions(std::vector<Element> buttons) {
    return el("div").cls("kl-inspector-actions").add(std::move(buttons));
}

// The label is a plain span that is not tied to the control, so the control has to bring its own
// accessible name.
Element settingRow(std::string_view label, std::string_view description, Element control) {
    Element copy =
        el("div").cls("kl-setting-copy").add(el("span").cls("kl-setting-label").addText(label));
    if (!description.empty()) {
        copy.add(el("span").cls("kl-setting-description").addText(description));
    }
    return el("div").cls("kl-setting-row").add(std::move(copy)).add(std::move(control));
}

Element emptyState(const EmptyStateOptions& o) {
    Element box = el("div").cls("kl-empty-state").cls(o.extraClass);
    box.add(el("span")
                .cls("kl-empty-state-icon")
                .setAttr("aria-hidden", "true")
                .add(icon("empty", 18, 2.1)));
    box.add(el("h3").addText(o.title));
    if (!o.description.empty()) {
        box.add(el("p").addText(o.description));
    }
    // The action is any ready-built element, copied out of the const options and placed last.
    if (o.action) {
        box.add(*o.action);
    }
    return box;
}

}  // namespace kl::ui::kit
