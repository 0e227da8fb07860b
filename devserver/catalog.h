#pragma once

// The catalogue the devserver serves: the manifest list files of devserver/catalog/ and
// generated catalogues of any size.

#include <cstddef>
#include <string>
#include <string_view>

namespace kl::devserver {

// Replaces every "{{origin}}" in `text` by `origin` (scheme, host and port of the server),
// so that catalogue files can name package addresses on a server whose port is chosen at
// start.
std::string withOrigin(std::string_view text, std::string_view origin);

// A manifest list document of `count` valid tools of `channel`, always the same for the
// same arguments. Tool ids are tool-00001, tool-00002, …; categories and icon keys rotate
// through the ones the hub knows plus one it does not.
std::string generateCatalogue(std::size_t count, std::string_view channel, std::string_view origin);

}  // namespace kl::devserver
