/*
 * Turns a request path into the ordinary path behind it and a FaultPlan of what to do to the
 * answer. parseFaultPath cuts off the prefix, splits the list at commas and hands each item to
 * applyFault, which writes into one shared plan. The first bad item ends the parse with an error
 * message and the half-filled plan is dropped. Strings are copied into the result, so it may
 * outlive the path it was parsed from.
 */
#include "devserver/faults.h"

#include <charconv>

namespace kl::devserver {

namespace {

// "A~B" with both sides non-empty and one tilde, as its two sides.
std::optional<std::pair<std::string, std::string>> tildePair(
    std::optional<std::string_view> value) {
    // An absent value is treated like one without a tilde, so a fault written with no "=" fails
    // here too. "a~1.0" gives ("a", "1.0"), while "a~1~0" is refused.
    size_t tilde = value ? value->find('~') : std::string_view::npos;
    if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == value->size() ||
        value->find('~', tilde + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(value->substr(0, tilde)), std::string(value->substr(tilde + 1))};
}

// The closing slash is part of the match: "/_fault" alone and "/_faults/x" are ordinary paths.
constexpr std::string_view kPrefix = "/_fault/";

// Accepts plain decimal digits from 0 to `max` and nothing else. from_chars takes no sign or
// leading space for an unsigned type and reports overflow as an error; comparing `end` with the
// end of the text refuses leftovers such as "12x".
std::optional<std::uint64_t> parseCount(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Applies one "name" or "name=value" item to the plan. Repeating a single-valued fault overwrites
// the earlier value ("status=503,status=404" leaves 404), while the faults about a tool id append
// to their lists.
Status<std::string> applyFault(std::string_view item, FaultPlan& plan) {
    // Only the first "=" splits, so "package-faults=a~status=404" keeps "a~status=404" whole as
    // its value.
    size_t equals = item.find('=');
    std::string_view name = item.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) {
        value = item.substr(equals + 1);
    }
    // "stall=" is refused as well, because an empty value still counts as a value.
    auto flag = [&](bool& field) -> Status<std::string> {
        if (value) {
            return fail("fault \"" + std::string(name) + "\" takes no value");
        }
        field = true;
        return Ok{};
    };
    auto number = [&](std::uint64_t max) -> std::optional<std::uint64_t> {
        return value ? parseCount(*value, max) : std::nullopt;
    };
    auto badNumber = [&] {
        return fail("fault \"" + std::string(item) + "\" needs a number in range");
    };

    if (name == "status") {
        auto n = number(599);
        if (!n || *n < 100) {
            return badNumber();
        }
        plan.status = static_cast<int>(*n);
    } else if (name == "not-json") {
        return flag(plan.notJson);
    } else if (name == "stall") {
        return flag(plan.stall);
    } else if (name == "stall-body") {
        return flag(plan.stallBody);
    } else if (name == "cut-body") {
        return flag(plan.cutBody);
    } else if (name == "drop") {
        return flag(plan.drop);
    } else if (name == "slow-body") {
        auto n = number(kMaxSlowBodyMs);
        // Zero is refused here, unlike for generate, pad, times and skip, which accept it.
        if (!n || *n == 0) {
            return badNumber();
        }
        plan.slowBodyMs = static_cast<std::uint32_t>(*n);
    } else if (name == "endless") {
        return flag(plan.endless);
    } else if (name == "no-ranges") {
        return flag(plan.noRanges);
    } else if (name == "changed") {
        return flag(plan.changed);
    } else if (name == "redirect-loop") {
        return flag(plan.redirectLoop);
    } else if (name == "generate") {
        auto n = number(kMaxGeneratedTools);
        if (!n) {
            return badNumber();
        }
        // The field is optional, so generate=0 (a set value of 0) stays distinct from no generate
        // at all.
        plan.generate = static_cast<std::size_t>(*n);
    } else if (name == "pad") {
        auto n = number(kMaxPadBytes);
        if (!n) {
            return badNumber();
        }
        plan.padBytes = static_cast<std::size_t>(*n);
    } else if (name == "times") {
        auto n = number(UINT32_MAX);
        if (!n) {
            return badNumber();
        }
        plan.times = *n;
    } else if (name == "skip") {
        auto n = number(UINT32_MAX);
        if (!n) {
            return badNumber();
        }
        plan.skip = *n;
    } else if (name == "bad-digest" || name == "bad-signature" || name == "empty-signature") {
        if (!value || value->empty()) {
            return fail("fault \"" + std::string(name) + "\" needs a tool id");
        }
        auto& list = name == "bad-digest"      ? plan.badDigest
                     : name == "bad-signature" ? plan.badSignature
                                               : plan.emptySignature;
        list.emplace_back(*value);
    } else if (name == "package-faults") {
        size_t tilde = value ? value->find('~') : std::string_view::npos;
        if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == value->size()) {
            return fail(std::string("fault \"package-faults\" needs ID~FAULT[~FAULT…]"));
        }
        // A copy, because the separators are rewritten in place: "a~status=404~times=2" stores
        // ("a", "status=404,times=2"). The commas can't be written directly, since parseFaultPath
        // would split the outer list at them.
        std::string faults(value->substr(tilde + 1));
        for (char& c : faults) {
            c = c == '~' ? ',' : c;
        }
        // Checked now, so that a typo fails the catalogue request rather than the download.
        FaultPlan check;
        // With `<=`, a trailing separator yields one last empty piece, which is refused:
        // "a~stall~" becomes "stall," and fails at start 6.
        for (size_t start = 0; start <= faults.size();) {
            size_t comma = faults.find(',', start);
            std::string_view inner = std::string_view(faults).substr(
                start, comma == std::string::npos ? std::string::npos : comma - start);
            if (inner.empty()) {
                return fail(std::string("empty fault in package-faults"));
            }
            // The inner faults go into the throwaway `check`, so they don't affect the present
            // request. Recursion stops after one level: no tilde is left in an inner item, so a
            // nested package-faults fails, as do the other faults that need a tilde.
            if (Status<std::string> ok = applyFault(inner, check); !ok) {
                return ok;
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        plan.packageFaults.emplace_back(std::string(value->substr(0, tilde)), std::move(faults));
    } else if (name == "offer-version") {
        auto pair = tildePair(value);
        if (!pair) {
            return fail(std::string("fault \"offer-version\" needs ID~VERSION"));
        }
        plan.offerVersion.push_back(std::move(*pair));
    } else if (name == "swap-package") {
        auto pair = tildePair(value);
        if (!pair) {
            return fail(std::string("fault \"swap-package\" needs ID~OTHER"));
        }
        plan.swapPackage.push_back(std::move(*pair));
    } else if (name == "entry-command") {
        std::vector<std::string> parts;
        // Empty pieces are kept, so "a~run~" gives command "run" with one empty argument. Only the
        // id and the command must be non-empty.
        for (size_t start = 0; value && start <= value->size();) {
            size_t tilde = value->find('~', start);
            parts.emplace_back(value->substr(
                start, tilde == std::string_view::npos ? std::string_view::npos : tilde - start));
            if (tilde == std::string_view::npos) {
                break;
            }
            start = tilde + 1;
        }
        if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) {
            return fail(std::string("fault \"entry-command\" needs ID~COMMAND[~ARG…]"));
        }
        // The id is moved out before the erase, leaving the command first and its arguments after
        // it.
        std::string id = std::move(parts.front());
        parts.erase(parts.begin());
        plan.entryCommand.emplace_back(std::move(id), std::move(parts));
    } else if (name == "generated-at") {
        if (!value || value->empty()) {
            return fail(std::string("fault \"generated-at\" needs a time"));
        }
        plan.generatedAt = std::string(*value);
    } else if (name == "unsigned") {
        return flag(plan.unsignedCatalogue);
    } else if (name == "sig-wrong-key") {
        return flag(plan.signatureWrongKey);
    } else if (name == "sig-stale") {
        return flag(plan.signatureStale);
    } else if (name == "flip-byte") {
        return flag(plan.flipByte);
    } else if (name == "tag") {
        if (!value || value->empty()) {
            return fail(std::string("fault \"tag\" needs a value"));
        }
        plan.tag = std::string(*value);
    } else {
        return fail("unknown fault \"" + std::string(name) + "\"");
    }
    return Ok{};
}

}  // namespace

// A path without the prefix is returned unchanged with a default plan.
Result<FaultedPath, std::string> parseFaultPath(std::string_view path) {
    if (!path.starts_with(kPrefix)) {
        return FaultedPath{std::string(path), FaultPlan{}, false};
    }
    std::string_view rest = path.substr(kPrefix.size());
    // The list ends at the first slash, so a fault value can't contain one. "/_fault/stall" has no
    // slash after the list and stands for "/".
    size_t slash = rest.find('/');
    std::string_view list = rest.substr(0, slash);
    std::string remaining = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (list.empty()) {
        return fail(std::string("empty fault list"));
    }
    FaultPlan plan;
    for (;;) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // Also catches a trailing comma: after "stall," the rest of the list is empty and the next
        // round fails.
        if (item.empty()) {
            return fail(std::string("empty fault in list"));
        }
        if (Status<std::string> applied = applyFault(item, plan); !applied) {
            return fail(std::move(applied).error());
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list = list.substr(comma + 1);
    }
    return FaultedPath{std::move(remaining), std::move(plan), true};
}

}  // namespace kl::devserver
