#pragma once

// Developer diagnostics: warnings that go to the standard error stream, never to the user.
// Each warning is a fixed text followed by the error that caused it. Code that warns takes a
// WarningSink so that tests can collect what was said.

#include <functional>
#include <string_view>

namespace kl {

using WarningSink = std::function<void(std::string_view text, std::string_view error)>;

// Writes "{text} {error}" as one line to the standard error stream ("{text}" alone when the
// error is empty).
void warnToStderr(std::string_view text, std::string_view error);

}  // namespace kl
