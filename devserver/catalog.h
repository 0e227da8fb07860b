#pragma once

// The catalogue the devserver serves: the manifest list files of devserver/catalog/ and
// generated catalogues of any size.

#include <cstddef>
#include <string>
#include <string_view>

#include "devserver/faults.h"

namespace kl::devserver {

// Replaces every "{{origin}}" in `text` by `origin` (scheme, host and port of the server),
// so that catalogue files can name package addresses on a server whose port is chosen at
// start.
std::string withOrigin(std::string_view text, std::string_view origin);

// A manifest list document of `count` valid tools of `channel`, always the same for the
// same arguments. Tool ids are tool-00001, tool-00002, …; categories and icon keys rotate
// through the ones the hub knows plus one it does not.
std::string generateCatalogue(std::size_t count, std::string_view channel, std::string_view origin);

// The catalogue text with the plan's document faults applied: generated-at, swap-package and
// entry-command (faults.h). Text without such faults, or that is not a manifest list, comes
// back unchanged.
std::string withDocumentFaults(std::string_view catalogue, const FaultPlan& plan);

// The text with bit 0 of one byte flipped: the first digit after the first "version" member
// name, or the first byte when there is none. Still the same length; for a list with a version
// still JSON.
std::string withOneByteFlipped(std::string_view text);

// Another document of the same catalogue: its generatedAt a month earlier (or, for text that
// is not a manifest list object, the text with a line break appended).
std::string earlierDocument(std::string_view catalogue);

}  // namespace kl::devserver
