#include "host/state_store.h"

#include <utility>

#include "base/unicode_text.h"
#include "host/state_file.h"

namespace kl::host {

Result<std::optional<std::string>, std::string> readLocalState(const Environment& env) {
    auto folder = hubDataFolder(env);
    if (!folder) {
        return fail(folder.error());
    }
    auto text = state_file::readWhole(*folder / kLocalStateFileName);
    if (!text) {
        return fail(std::move(text).error());
    }
    if (text->has_value() && !isValidUtf8(**text)) {
        return fail(std::string(kNotUtf8));
    }
    return std::move(text).value();
}

Status<std::string> writeLocalState(std::string_view payload, const Environment& env) {
    if (payload.size() > kLocalStateLimitBytes) {
        return fail(std::string(kLocalStateTooLarge));
    }
    auto folder = hubDataFolder(env);
    if (!folder) {
        return fail(folder.error());
    }
    if (auto created = state_file::createFolders(*folder); !created) {
        return created;
    }
    return state_file::replaceWhole(*folder / kLocalStateFileName, payload);
}

}  // namespace kl::host
