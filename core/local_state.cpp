/*
 * Turns stored JSON into typed state and back, without touching files or the host. On the way in,
 * sanitizeLocalState rebuilds the settings on top of configuration defaults and leaves the account
 * section as raw JSON; normalizeAccountState later makes an AccountState of it, and
 * endInterruptedTasks repairs the restored task and tool lists. On the way out, composeLocalState
 * gathers the live state and localStateText serializes it, with the secrets blanked in toJson. The
 * functions keep no state of their own between calls: the device id and the early locale live in
 * the key/value store, reached through LocalKeyValues.
 */
#include "core/local_state.h"

#include <algorithm>
#include <cctype>

#include "base/time.h"
#include "platform/clock.h"
#include "platform/key_value_store.h"
#include "platform/random.h"

namespace kl {

bool isSupportedLocale(std::string_view locale) {
    return locale == kLocaleZhCN || locale == kLocaleEnUS;
}

// ---------------------------------------------------------------------------------------
// Settings

HubSettings defaultSettings(const HubConfig& config, std::string_view locale) {
    // Fields not assigned below keep their HubSettings initialisers: no remembered e-mail,
    // password or token, both login flags false, 2 parallel downloads and a speed limit of 0.
    // sanitizeLocalState counts on this, because it fills the login fields only when the user
    // asked to be remembered.
    HubSettings settings;
    settings.autoUpdateOnLaunch = config.autoUpdateOnLaunch;
    settings.authorizationSourceMode = config.authorizationSourceMode;
    settings.locale = std::string(locale);
    settings.logLevel = config.logLevel;
    settings.manifestSourceMode = config.manifestSourceMode;
    settings.releaseChannel = config.releaseChannel;
    settings.remoteAuthorizationBaseUrl = config.remoteAuthorizationBaseUrl;
    settings.remoteManifestUrl = config.remoteManifestUrl;
    settings.signatureVerificationMode = config.signatureVerificationMode;
    settings.themeMode = std::string(kThemeLight);
    settings.trustedSignaturePublicKeyPem = config.trustedSignaturePublicKeyPem;
    return settings;
}

Json toJson(const HubSettings& settings) {
    Json object = Json::object();
    object["autoUpdateOnLaunch"] = settings.autoUpdateOnLaunch;
    object["authorizationSourceMode"] = settings.authorizationSourceMode;
    object["locale"] = settings.locale;
    object["logLevel"] = settings.logLevel;
    object["manifestSourceMode"] = settings.manifestSourceMode;
    object["releaseChannel"] = settings.releaseChannel;
    object["rememberedLoginEmail"] = settings.rememberedLoginEmail;
    // A document saved from here reads back without a password, so after a restart the password
    // has to come in through the protectedPassword argument of sanitizeLocalState. The fallback
    // there to this member finds text only in a document that was written some other way.
    object["rememberedLoginPassword"] = "";
    object["remoteAuthorizationAccessToken"] = "";
    object["remoteAuthorizationBaseUrl"] = settings.remoteAuthorizationBaseUrl;
    object["remoteManifestUrl"] = settings.remoteManifestUrl;
    object["rememberLoginPassword"] = settings.rememberLoginPassword;
    object["autoLoginEnabled"] = settings.autoLoginEnabled;
    object["signatureVerificationMode"] = settings.signatureVerificationMode;
    object["themeMode"] = settings.themeMode;
    object["trustedSignaturePublicKeyPem"] = settings.trustedSignaturePublicKeyPem;
    object["maxParallelDownloads"] = settings.maxParallelDownloads;
    object["downloadSpeedLimitBytesPerSecond"] = settings.downloadSpeedLimitBytesPerSecond;
    return object;
}

// ---------------------------------------------------------------------------------------
// Account state

AccountState anonymousAccountState(std::string deviceId) {
    AccountState account;
    account.auth.deviceId = std::move(deviceId);
    return account;
}

Json toJson(const AccountState& account) {
    Json auth = Json::object();
    auth["deviceId"] = account.auth.deviceId;
    auth["status"] = account.auth.status;
    // An absent label is left out rather than written as null. normalizeAccountState takes a label
    // only from an object, so the absence reads back as an empty optional.
    if (account.auth.accountLabel) {
        auth["accountLabel"] = toJson(*account.auth.accountLabel);
    }
    Json object = Json::object();
    object["apiMode"] = account.apiMode;
    object["auth"] = std::move(auth);
    return object;
}

// ---------------------------------------------------------------------------------------
// The document

Json toJson(const LocalStateDocument& document) {
    Json object = Json::object();
    object["authorization"] = document.authorization;
    object["runtime"] = toJson(document.runtime);
    object["settings"] = toJson(document.settings);
    object["updatedAt"] = document.updatedAt;
    object["version"] = document.version;
    return object;
}

std::string localStateText(const LocalStateDocument& document) {
    return toJsonText(toJson(document));
}

// LocalStatePersistence::finishLoad asks this before it looks up the password. sanitizeLocalState
// tests the same flag again, so the two must agree: otherwise a password would be fetched and
// dropped, or needed and not fetched.
bool documentRemembersPassword(const Json& parsed) {
    const Json* settings = jsonMember(parsed, "settings");
    return settings != nullptr && jsonBool(*settings, "rememberLoginPassword") == true;
}

bool isUsableLocalState(const Json& parsed) {
    if (!parsed.is_object()) {
        return false;
    }
    const Json* version = jsonMember(parsed, "version");
    // The type is tested before get, and the comparison is made as a double, so 1 and 1.0 both
    // pass while the string "1" does not.
    if (version == nullptr || !version->is_number() || version->get<double>() != 1.0) {
        return false;
    }
    const Json* stored = jsonMember(parsed, "settings");
    // The pointer can still be null here, because the object test comes in the next statement.
    std::optional<std::string> locale =
        stored != nullptr ? jsonString(*stored, "locale") : std::nullopt;
    if (!jsonIsObject(stored) || !locale || !isSupportedLocale(*locale)) {
        return false;
    }
    // Only the kind of these two sections is checked. Odd entries inside them do not reject the
    // document; runtimeStateFromJson and normalizeAccountState deal with those.
    return jsonIsObject(jsonMember(parsed, "runtime")) &&
           jsonIsObject(jsonMember(parsed, "authorization"));
}

bool writtenAfter(const Json& candidate, const Json& other) {
    auto instant = [](const Json& document) -> std::optional<std::int64_t> {
        std::optional<std::string> text = jsonString(document, "updatedAt");
        return text ? parseIsoInstant(*text) : std::nullopt;
    };
    std::optional<std::int64_t> candidateTime = instant(candidate);
    std::optional<std::int64_t> otherTime = instant(other);
    // The comparison is strict, and a missing or unreadable time on either side gives false. For
    // instants 5000 and 5000 the answer is false, for 5001 against 5000 it is true.
    return candidateTime && otherTime && *candidateTime > *otherTime;
}

std::optional<LocalStateDocument> sanitizeLocalState(
    const Json& parsed, const HubConfig& config, const Clock& clock,
    const std::optional<std::string>& protectedPassword, bool protectedUnreadable) {
    // This test is what makes the dereferences below valid: after it, the three sections exist as
    // objects and the locale is a supported string. It has to stay ahead of them even when the
    // caller has already checked the document.
    if (!isUsableLocalState(parsed)) {
        return std::nullopt;
    }
    const Json* stored = jsonMember(parsed, "settings");
    const std::string locale = *jsonString(*stored, "locale");
    const Json* runtime = jsonMember(parsed, "runtime");
    const Json* authorization = jsonMember(parsed, "authorization");

    LocalStateDocument document;
    HubSettings& settings = document.settings;
    // The assignment replaces the whole section, so the user's choices have to be copied in after
    // it. A setting that no later line overwrites has the configured value, whatever the document
    // says.
    settings = defaultSettings(config, locale);
    bool remember = jsonBool(*stored, "rememberLoginPassword") == true;
    settings.rememberLoginPassword = remember;
    if (remember) {
        settings.rememberedLoginEmail = jsonString(*stored, "rememberedLoginEmail").value_or("");
        // An empty protected value is treated like a missing one, so both fall through to the text
        // in the document.
        if (protectedPassword && !protectedPassword->empty()) {
            settings.rememberedLoginPassword = *protectedPassword;
        } else {
            settings.rememberedLoginPassword =
                jsonString(*stored, "rememberedLoginPassword").value_or("");
        }
        // A password that protected storage could not be asked for is not a missing one.
        bool passwordKnownOrKept = !settings.rememberedLoginPassword.empty() || protectedUnreadable;
        // With the flag stored as true, an e-mail of blanks gives false. A real e-mail with an
        // empty password also gives false, unless protectedUnreadable is set, in which case the
        // choice survives. When remembering is off, this block is skipped and the default false
        // stays.
        settings.autoLoginEnabled = jsonBool(*stored, "autoLoginEnabled") == true &&
                                    !trimWhiteSpace(settings.rememberedLoginEmail).empty() &&
                                    passwordKnownOrKept;
    }
    std::optional<std::string> theme = jsonString(*stored, "themeMode");
    settings.themeMode = theme && (*theme == kThemeLight || *theme == kThemeSystem)
                             ? *theme
                             : std::string(kThemeLight);
    // An out-of-range number falls back to the default instead of moving to the nearest bound: 5
    // stays 5, while 0 and 6 both become 2. The range is tested on the 64-bit value, so the cast
    // to int cannot cut anything off.
    std::optional<std::int64_t> parallel = jsonInteger(*stored, "maxParallelDownloads");
    settings.maxParallelDownloads = parallel && *parallel >= 1 && *parallel <= kMaxParallelDownloads
                                        ? static_cast<int>(*parallel)
                                        : kDefaultParallelDownloads;
    // The comparison is signed, so a negative number counts as too small instead of wrapping to a
    // huge unsigned one. 16384 is kept; 16383 becomes 0, which lifts the cap rather than raising
    // it to the minimum.
    std::optional<std::int64_t> cap = jsonInteger(*stored, "downloadSpeedLimitBytesPerSecond");
    settings.downloadSpeedLimitBytesPerSecond =
        cap && *cap >= static_cast<std::int64_t>(kMinDownloadSpeedLimit)
            ? static_cast<std::uint64_t>(*cap)
            : 0;

    document.runtime = runtimeStateFromJson(*runtime);
    document.authorization = *authorization;
    std::optional<std::string> updatedAt = jsonString(parsed, "updatedAt");
    document.updatedAt = updatedAt ? *updatedAt : isoTimestamp(clock.nowMs());
    document.version = kLocalStateVersion;
    return document;
}

LocalStateDocument composeLocalState(const AccountState& account, const HubRuntimeState& runtime,
                                     const HubSettings& settings, const Clock& clock) {
    LocalStateDocument document;
    document.authorization = toJson(account);
    document.runtime = runtime;
    document.settings = settings;
    // This clears the copy; the caller's settings keep their token and the current sign-in goes
    // on.
    document.settings.remoteAuthorizationAccessToken.clear();
    document.updatedAt = isoTimestamp(clock.nowMs());
    document.version = kLocalStateVersion;
    return document;
}

// ---------------------------------------------------------------------------------------
// Key/value store

LocalKeyValues::LocalKeyValues(KeyValueStore* store, WarningSink warn)
    : m_store(store), m_warn(std::move(warn)) {}

std::optional<std::string> LocalKeyValues::read(std::string_view key) const {
    if (m_store == nullptr) {
        return std::nullopt;
    }
    return m_store->read(key);
}

// A null store is turned into the same kind of error as a refused write, so both take the one path
// that logs and returns false. The sink may be empty, and then the failure shows only in the
// result.
bool LocalKeyValues::write(std::string_view key, std::string_view value) const {
    Status<std::string> written =
        m_store != nullptr ? m_store->write(key, value)
                           : Status<std::string>(fail(std::string("no key/value store")));
    if (!written && m_warn) {
        m_warn(kWarnKeyValueWriteFailed, written.error());
    }
    return written.ok();
}

std::string initialLocale(const LocalKeyValues& keyValues) {
    if (std::optional<std::string> text = keyValues.read(kLocalStateKey)) {
        Result<Json, std::string> parsed = parseJson(*text);
        if (parsed) {
            // The locale is read without the checks of isUsableLocalState, so a document that is
            // later rejected, for instance because of its version, can still supply the language.
            // Text that does not parse is passed over without a warning.
            const Json* settings = jsonMember(*parsed, "settings");
            std::optional<std::string> locale =
                settings != nullptr ? jsonString(*settings, "locale") : std::nullopt;
            if (locale && isSupportedLocale(*locale)) {
                return *locale;
            }
        }
    }
    // LocalStatePersistence::save keeps this key up to date even when the document itself goes to
    // the host, so it answers when the store holds no copy of the document.
    if (std::optional<std::string> locale = keyValues.read(kLocaleKey)) {
        if (isSupportedLocale(*locale)) {
            return *locale;
        }
    }
    return std::string(kLocaleZhCN);
}

// ---------------------------------------------------------------------------------------
// Device id

bool isValidDeviceId(std::string_view id) {
    // The limits are 11 and 51 characters with the prefix counted: "KL-ABCDEFGH" has 11 and
    // passes, "KL-ABCDEFG" has 10 and fails. The length is tested first, so the later substr(3) is
    // within range.
    if (id.size() < 3 + 8 || id.size() > 3 + 40 || id.substr(0, 3) != "KL-") {
        return false;
    }
    for (char c : id.substr(3)) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

std::string newDeviceId(Random& random) {
    std::string id = "KL-WIN-";
    // The hyphens of the UUID are skipped and copying stops at 23 characters, 7 of prefix and 16
    // of digits. A UUID starting 123e4567-e89b-42d3 gives KL-WIN-123E4567E89B42D3, which
    // isValidDeviceId accepts.
    for (char c : uuidV4(random)) {
        // The cast is needed because std::isalnum and std::toupper are undefined for negative
        // values other than EOF, and a plain char may be negative.
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (id.size() == 7 + 16) {
                break;
            }
        }
    }
    return id;
}

std::string currentDeviceId(const LocalKeyValues& keyValues, Random& random) {
    std::optional<std::string> stored = keyValues.read(kDeviceIdKey);
    if (stored && isValidDeviceId(*stored)) {
        return *stored;
    }
    std::string id = newDeviceId(random);
    // The result is not checked: the id is returned even when it could not be kept. With a null
    // store, each call therefore makes a new id.
    keyValues.write(kDeviceIdKey, id);
    return id;
}

std::string adoptDeviceId(const LocalKeyValues& keyValues, Random& random,
                          std::optional<std::string_view> candidate) {
    // A valid candidate wins over a different id already in the store. An invalid one, such as an
    // id in lower case, is dropped and not corrected.
    if (candidate && isValidDeviceId(*candidate)) {
        // Written only when it differs, so a restart with the same id does not rewrite it.
        if (keyValues.read(kDeviceIdKey) != std::optional<std::string>(*candidate)) {
            keyValues.write(kDeviceIdKey, *candidate);
        }
        return std::string(*candidate);
    }
    return currentDeviceId(keyValues, random);
}

AccountState normalizeAccountState(const Json& section, AccountOrigin origin,
                                   const LocalKeyValues& keyValues, Random& random) {
    // `auth` is a reference, so the fallback needs an object that outlives the expression. With
    // it, a section without a usable auth member goes through the same lookups and finds nothing.
    static const Json kEmpty = Json::object();
    const Json* authMember = jsonMember(section, "auth");
    const Json& auth = jsonIsObject(authMember) ? *authMember : kEmpty;

    std::optional<std::string> candidate = jsonString(auth, "deviceId");
    // The device id is settled before the status is judged, so both returns below carry it, and a
    // valid id from a section that ends up anonymous is still kept in the store.
    std::string deviceId = adoptDeviceId(
        keyValues, random, candidate ? std::optional<std::string_view>(*candidate) : std::nullopt);

    std::optional<std::string> status = jsonString(auth, "status");
    // A missing apiMode compares unequal and also ends up anonymous. A stored "expired" passes and
    // keeps its label; a stored "remote-authenticated" loses both status and label, while the same
    // status in a service reply is kept.
    if (jsonString(section, "apiMode") != kApiModeRemote ||
        (origin == AccountOrigin::StoredDocument && status == kAuthRemoteAuthenticated)) {
        return anonymousAccountState(std::move(deviceId));
    }
    AccountState account = anonymousAccountState(std::move(deviceId));
    if (status) {
        account.auth.status = *status;
    }
    const Json* label = jsonMember(auth, "accountLabel");
    if (jsonIsObject(label)) {
        account.auth.accountLabel = localizedTextFromJson(*label);
    }
    return account;
}

// ---------------------------------------------------------------------------------------
// Interrupted downloads

HubRuntimeState endInterruptedTasks(const HubRuntimeState& runtime, const Clock& clock) {
    // The lists are scanned before anything is copied, so a state with nothing to repair is
    // returned without reading the clock or touching a timestamp.
    bool anyActive = false;
    for (const DownloadTask& task : runtime.downloadTasks) {
        anyActive = anyActive || isActiveTaskStatus(task.status);
    }
    bool anyDownloading = false;
    for (const ToolLifecycleState& state : runtime.lifecycleStates) {
        anyDownloading = anyDownloading || state.status == ToolStatusKind::Downloading;
    }
    // Only paused tasks and their tools: nothing was cut short.
    if (!anyActive && anyDownloading) {
        // The first scan counted every downloading tool; this one leaves out those with a paused
        // task of their own. If tool A is downloading and its task is paused, the flag stays
        // false; a downloading tool B without any task sets it.
        anyDownloading = false;
        for (const ToolLifecycleState& state : runtime.lifecycleStates) {
            bool held = std::any_of(runtime.downloadTasks.begin(), runtime.downloadTasks.end(),
                                    [&state](const DownloadTask& task) {
                                        return task.toolId == state.toolId &&
                                               isPausedTaskStatus(task.status);
                                    });
            anyDownloading =
                anyDownloading || (state.status == ToolStatusKind::Downloading && !held);
        }
    }
    if (!anyActive && !anyDownloading) {
        return runtime;
    }

    HubRuntimeState next = runtime;
    // One reading of the clock serves all tasks ended here, so they share the same updatedAt.
    std::string now = isoTimestamp(clock.nowMs());
    for (DownloadTask& task : next.downloadTasks) {
        if (isActiveTaskStatus(task.status)) {
            task.status = TaskStatusKind::Failed;
            task.errorMessage = LocalizedText::of(std::string(kInterruptedDownloadZh),
                                                  std::string(kInterruptedDownloadEn));
            task.updatedAt = now;
        }
    }
    // No task is active any more, so no tool can still be downloading. A tool with a version in
    // place keeps it; a first install failed like any other failed download, so its tool
    // offers Retry.
    std::vector<std::string_view> paused;
    // The views refer to ids inside next.downloadTasks, so that list must not change while
    // `paused` is in use.
    for (const DownloadTask& task : next.downloadTasks) {
        if (isPausedTaskStatus(task.status)) {
            paused.push_back(task.toolId);
        }
    }
    // A tool with one task that just failed and another that is paused stays downloading, because
    // the paused one is enough to hold it.
    for (ToolLifecycleState& state : next.lifecycleStates) {
        // A paused download waits for the user, so its tool stays downloading.
        if (state.status == ToolStatusKind::Downloading &&
            std::find(paused.begin(), paused.end(), state.toolId) == paused.end()) {
            state.status =
                state.installedVersion ? ToolStatusKind::Installed : ToolStatusKind::Failed;
        }
    }
    return next;
}

}  // namespace kl
