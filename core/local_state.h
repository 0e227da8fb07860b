#pragma once

// The local state document: everything the hub keeps across restarts (settings, runtime state,
// account state) as one JSON text, and the pure functions around it: the default settings, how
// a stored document is checked and cleaned when read, how a document is composed for writing,
// the device id, the account state and the locale chosen before the document is read.
//
// The asynchronous reading and writing through the host and the key/value store is in
// core/local_state_persistence.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/diagnostics.h"
#include "core/hub_config.h"
#include "core/records.h"

namespace kl {

class Clock;
class KeyValueStore;
class Random;

// ---------------------------------------------------------------------------------------
// Keys of the interface's key/value store

inline constexpr std::string_view kLocalStateKey = "kitelane.localState.v1";
inline constexpr std::string_view kLocaleKey = "kitelane.locale";
inline constexpr std::string_view kDeviceIdKey = "kitelane.deviceId.v1";

// ---------------------------------------------------------------------------------------
// Diagnostic warnings (each followed by the error that caused it)

inline constexpr std::string_view kWarnKeyValueWriteFailed = "Kitelane 浏览器存储写入失败。";
inline constexpr std::string_view kWarnHostReadFailed =
    "Kitelane 本地文件状态读取失败，已回退到浏览器存储。";
inline constexpr std::string_view kWarnHostWriteFailed =
    "Kitelane 本地文件状态写入失败，已回退到浏览器存储。";
inline constexpr std::string_view kWarnParseFailed = "Kitelane 本地状态解析失败，已使用默认状态。";
inline constexpr std::string_view kWarnLoadFailed = "Kitelane 本地状态加载失败，已使用默认状态。";
inline constexpr std::string_view kWarnSaveFailed = "Kitelane 本地状态保存失败。";
// The remembered password could not be put into protected storage: it is not remembered.
inline constexpr std::string_view kWarnPasswordNotProtected =
    "Kitelane 无法使用系统受保护存储，记住的密码不会被保存。";
inline constexpr std::string_view kWarnPasswordLookupFailed =
    "Kitelane 无法读取系统受保护存储中记住的密码。";
inline constexpr std::string_view kWarnPasswordClearFailed =
    "Kitelane 无法删除系统受保护存储中记住的密码。";
// A stored document that could not be read or used was moved aside before anything was
// written; the error is where it went.
inline constexpr std::string_view kWarnUnusableDocumentKept =
    "Kitelane 无法使用的本地状态文件已另存为：";
// It could not be moved aside: the host's file is not written in this run, so that it is
// not replaced; the key/value store holds the document instead.
inline constexpr std::string_view kWarnUnusableDocumentNotKept =
    "Kitelane 无法另存无法使用的本地状态文件，本次运行不会覆盖它。";

// ---------------------------------------------------------------------------------------
// Settings

inline constexpr std::string_view kThemeLight = "light";
inline constexpr std::string_view kThemeSystem = "system";

inline constexpr int kDefaultParallelDownloads = 2;
inline constexpr int kMaxParallelDownloads = 5;
// The smallest cap taken from a stored document; a smaller one stands for no cap.
inline constexpr std::uint64_t kMinDownloadSpeedLimit = 16 * 1024;

// True for the two interface locales, "zh-CN" and "en-US".
[[nodiscard]] bool isSupportedLocale(std::string_view locale);

// The `settings` section. Fields not taken from a stored document (see sanitizeLocalState)
// always come from HubConfig.
struct HubSettings {
    bool autoUpdateOnLaunch = true;
    std::string authorizationSourceMode;
    std::string locale{kLocaleZhCN};
    std::string logLevel;
    std::string manifestSourceMode;
    std::string releaseChannel;
    std::string rememberedLoginEmail;
    // The remembered password, in memory only: the document text always holds "" here and the
    // value lives in protected storage (LocalStatePersistence keeps it there).
    std::string rememberedLoginPassword;
    // The bearer token of the current sign-in; never persisted in any form.
    std::string remoteAuthorizationAccessToken;
    std::string remoteAuthorizationBaseUrl;
    std::string remoteManifestUrl;
    bool rememberLoginPassword = false;
    bool autoLoginEnabled = false;
    std::string signatureVerificationMode;
    std::string themeMode{kThemeLight};
    std::string trustedSignaturePublicKeyPem;
    // How many downloads run at once; the rest wait in the order they were queued.
    int maxParallelDownloads = kDefaultParallelDownloads;
    // What all downloads together may receive per second; 0: no cap.
    std::uint64_t downloadSpeedLimitBytesPerSecond = 0;

    bool operator==(const HubSettings&) const = default;
};

// The settings of a fresh start in `locale`: the HubConfig values, nothing remembered, no
// token, the light theme.
[[nodiscard]] HubSettings defaultSettings(const HubConfig& config, std::string_view locale);

// The section as written: every field in the order above, with the token and the remembered
// password as empty strings whatever they hold.
Json toJson(const HubSettings& settings);

// ---------------------------------------------------------------------------------------
// Account state

inline constexpr std::string_view kApiModeRemote = "remote";
inline constexpr std::string_view kAuthAnonymous = "anonymous";
inline constexpr std::string_view kAuthRemoteAuthenticated = "remote-authenticated";
inline constexpr std::string_view kAuthExpired = "expired";

struct AccountAuth {
    std::string deviceId;
    // "anonymous", "remote-authenticated" or "expired"; another text from the service is
    // kept as it is (it never counts as signed in).
    std::string status{kAuthAnonymous};
    std::optional<LocalizedText> accountLabel;

    bool operator==(const AccountAuth&) const = default;
};

// The `authorization` section.
struct AccountState {
    std::string apiMode{kApiModeRemote};
    AccountAuth auth;

    bool operator==(const AccountState&) const = default;
};

// {"apiMode": "remote", "auth": {"deviceId": id, "status": "anonymous"}}
[[nodiscard]] AccountState anonymousAccountState(std::string deviceId);

// {"apiMode", "auth": {"deviceId", "status", "accountLabel" (only when present)}}
Json toJson(const AccountState& account);

// Where an `authorization` section comes from: the stored document, or a sign-in reply of the
// account service.
enum class AccountOrigin { StoredDocument, ServiceReply };

// ---------------------------------------------------------------------------------------
// The document

inline constexpr int kLocalStateVersion = 1;

struct LocalStateDocument {
    // The account section: as stored when the document was read (start-up turns it into an
    // AccountState with normalizeAccountState), or toJson(AccountState) when composed.
    Json authorization = Json::object();
    HubRuntimeState runtime;
    HubSettings settings;
    std::string updatedAt;
    int version = kLocalStateVersion;

    bool operator==(const LocalStateDocument&) const = default;
};

// {"authorization", "runtime", "settings", "updatedAt", "version"} in this order.
Json toJson(const LocalStateDocument& document);
// The compact JSON text of toJson(document): UTF-8, no indentation, no line breaks.
std::string localStateText(const LocalStateDocument& document);

// Whether a parsed document's settings ask for the remembered sign-in (its
// `rememberLoginPassword` is the boolean true). Only then is protected storage consulted.
[[nodiscard]] bool documentRemembersPassword(const Json& parsed);

// Whether a parsed value is a document sanitizeLocalState can use (the checks it lists).
[[nodiscard]] bool isUsableLocalState(const Json& parsed);

// Whether the parsed document `candidate` was written after `other`: both have an
// `updatedAt` that reads as an instant, and the candidate's is later.
[[nodiscard]] bool writtenAfter(const Json& candidate, const Json& other);

// The document a parsed stored value stands for, or nullopt when the value is no usable
// document (not an object; `version` not the number 1; `settings` not an object or its
// `locale` unsupported; `runtime` or `authorization` not an object). Settings come from
// defaultSettings for the stored locale with only the user's choices taken over:
//  - rememberLoginPassword: only the boolean true counts;
//  - rememberedLoginEmail: the stored string, exactly, when remembering; else "";
//  - the remembered password: when remembering, `protectedPassword` when it holds a non-empty
//    value, else a plain string stored in `rememberedLoginPassword`; else "";
//  - autoLoginEnabled: only when remembering, stored as true, with an e-mail that is not blank
//    and a non-empty password;
//  - themeMode: "light" or "system", anything else "light";
//  - maxParallelDownloads: a whole number from 1 to kMaxParallelDownloads, else 2;
//  - downloadSpeedLimitBytesPerSecond: a whole number of at least kMinDownloadSpeedLimit,
//    else 0 (no cap).
// `protectedUnreadable` says that protected storage was asked and did not answer (a locked
// keyring, a bus that timed out): the password is then unknown rather than absent, so a
// stored autoLoginEnabled true with a remembered e-mail stays true (the automatic sign-in
// still needs the password and does not start), and the next save keeps the user's choice.
// The runtime lists are read with runtimeStateFromJson (a list that is not an array is empty).
// `updatedAt` is kept when it is a string, else it is the clock's now.
[[nodiscard]] std::optional<LocalStateDocument> sanitizeLocalState(
    const Json& parsed, const HubConfig& config, const Clock& clock,
    const std::optional<std::string>& protectedPassword = std::nullopt,
    bool protectedUnreadable = false);

// The document to write for the current state: the account as its section, the runtime state,
// the settings with the token emptied, updatedAt the clock's now, version 1. The settings keep
// the remembered password in memory for LocalStatePersistence, which moves it into protected
// storage; the text never carries it.
[[nodiscard]] LocalStateDocument composeLocalState(const AccountState& account,
                                                   const HubRuntimeState& runtime,
                                                   const HubSettings& settings, const Clock& clock);

// ---------------------------------------------------------------------------------------
// The key/value store as the local state uses it

// A read that fails counts as absent; a write that fails logs kWarnKeyValueWriteFailed with
// the error and is otherwise ignored. A null store is one that cannot be used at all.
class LocalKeyValues {
public:
    LocalKeyValues(KeyValueStore* store, WarningSink warn);

    std::optional<std::string> read(std::string_view key) const;
    // Whether the value was written (the failure has been logged).
    bool write(std::string_view key, std::string_view value) const;

    const WarningSink& warn() const { return m_warn; }

private:
    KeyValueStore* m_store;
    WarningSink m_warn;
};

// The locale before the document has been read: the stored document's locale in the
// key/value store (if it parses and names a supported one), else the stored
// `kitelane.locale`, else "zh-CN" whatever the system language is.
[[nodiscard]] std::string initialLocale(const LocalKeyValues& keyValues);

// ---------------------------------------------------------------------------------------
// Device id

// ^KL-[A-Z0-9-]{8,40}$
[[nodiscard]] bool isValidDeviceId(std::string_view id);

// "KL-WIN-" and the first 16 letters and digits of a fresh random version 4 UUID in upper
// case: 16 hexadecimal digits whose 13th is the version digit "4".
[[nodiscard]] std::string newDeviceId(Random& random);

// The valid id kept in the key/value store, or else a new one, which is then kept there.
[[nodiscard]] std::string currentDeviceId(const LocalKeyValues& keyValues, Random& random);

// A valid candidate is kept in the key/value store and returned; anything else (nullopt
// included) gives currentDeviceId.
[[nodiscard]] std::string adoptDeviceId(const LocalKeyValues& keyValues, Random& random,
                                        std::optional<std::string_view> candidate);

// The account state an `authorization` section stands for. The device id is adoptDeviceId of
// the section's auth.deviceId. A section whose apiMode is not "remote", or a stored section
// that claims "remote-authenticated" (its token was never stored), gives the anonymous state.
// Otherwise the section's auth.status (a string) and auth.accountLabel (an object) are taken
// over the anonymous state. Other members are ignored.
[[nodiscard]] AccountState normalizeAccountState(const Json& section, AccountOrigin origin,
                                                 const LocalKeyValues& keyValues, Random& random);

// ---------------------------------------------------------------------------------------
// Downloads cut short by closing the hub

inline constexpr std::string_view kInterruptedDownloadZh = "下载因 Hub 关闭而中断，请重试。";
inline constexpr std::string_view kInterruptedDownloadEn =
    "The download was interrupted because the Hub was closed. Please try again.";

// Transfers do not survive a restart, so a restored task in an active status belongs to no
// running download. Each such task ends as failed with the interrupted message (updatedAt the
// clock's now; the bytes that came stay kept, so Retry continues them), and every tool left
// "downloading" without an active or paused task returns to "installed" when it has an
// installedVersion (the version in place still opens), else becomes "failed" like any failed
// download, so that it offers Retry. A paused task stays paused, waiting for the user. A state
// without active tasks or such tools is returned unchanged.
[[nodiscard]] HubRuntimeState endInterruptedTasks(const HubRuntimeState& runtime,
                                                  const Clock& clock);

}  // namespace kl
