#pragma once

// An enumeration whose values are texts on disk and that keeps texts it does not know.
//
// Stored documents may hold any text where a status is expected (an older or newer build
// wrote it, or someone edited the file). Such a value must survive a load and a save
// unchanged, and the views treat it as "any other" status. OpenEnum<Kind> holds one of the
// known values of Kind, or Kind::Other together with the original text.
//
// A Kind is an enum class whose enumerators are the known values, numbered from 0 in the
// order of EnumTexts<Kind>::kTexts, followed by one last enumerator `Other`. Enumerations
// with a closed set of values use the same text table without `Other` (enumText,
// enumFromText).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// Specialise for every Kind: static constexpr std::array<std::string_view, N> kTexts.
template <class Kind>
struct EnumTexts;

// The text of a known value; the empty text for Kind::Other.
template <class Kind>
std::string_view enumText(Kind kind) {
    const auto& texts = EnumTexts<Kind>::kTexts;
    auto index = static_cast<std::size_t>(kind);
    return index < texts.size() ? texts[index] : std::string_view();
}

// The value a text names, for an enumeration with a closed set of values; nullopt for any
// other text (compared exactly, case-sensitive).
template <class Kind>
std::optional<Kind> enumFromText(std::string_view text) {
    const auto& texts = EnumTexts<Kind>::kTexts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) {
            return static_cast<Kind>(i);
        }
    }
    return std::nullopt;
}

template <class Kind>
class OpenEnum {
public:
    // The first known value.
    OpenEnum() = default;
    // A known value (implicit, so that `status = ToolStatusKind::Running` reads naturally).
    // Kind::Other made this way has the empty text.
    OpenEnum(Kind kind) : m_kind(kind) {}

    // The value a text stands for: the known value when the text is one of the known texts
    // (compared exactly, case-sensitive), else Other keeping the text.
    static OpenEnum fromText(std::string_view text) {
        if (auto known = enumFromText<Kind>(text)) {
            return OpenEnum(*known);
        }
        OpenEnum result(Kind::Other);
        result.m_other = std::string(text);
        return result;
    }

    Kind kind() const { return m_kind; }
    bool isKnown() const { return m_kind != Kind::Other; }

    // The text written to disk: the known text, or the kept text of an unknown value.
    std::string_view text() const {
        return isKnown() ? enumText(m_kind) : std::string_view(m_other);
    }

    // Two values are equal when their texts are.
    friend bool operator==(const OpenEnum& a, const OpenEnum& b) { return a.text() == b.text(); }
    // `status == Kind::Other` holds for every unknown text.
    friend bool operator==(const OpenEnum& a, Kind b) { return a.m_kind == b; }

private:
    Kind m_kind{};
    std::string m_other;
};

}  // namespace kl
