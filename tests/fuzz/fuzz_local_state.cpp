// The stored local state: parsing, sanitising and what is written back. A document that was
// cleaned once comes back the same when its text is read again.

#include "core/local_state.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class FixedClock final : public kl::Clock {
public:
    std::int64_t nowMs() const override { return 1'780'000'000'000; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kl;
    Result<Json, std::string> parsed = parseJson(fuzz::textOf(data, size));
    if (!parsed) {
        return 0;
    }
    static const HubConfig config = [] {
        HubConfig c;
        c.remoteAuthorizationBaseUrl = "https://account.example";
        c.remoteManifestUrl = "https://catalog.example/kitelane/tools/stable/manifests.json";
        return c;
    }();
    FixedClock clock;
    (void)documentRemembersPassword(*parsed);
    std::optional<LocalStateDocument> document =
        sanitizeLocalState(*parsed, config, clock, std::string("secret"));
    if (!document) {
        return 0;
    }
    LocalKeyValues noStore(nullptr, [](std::string_view, std::string_view) {});
    SeededRandom random(7);
    if (parsed->contains("authorization")) {
        (void)normalizeAccountState(parsed->at("authorization"), AccountOrigin::StoredDocument,
                                    noStore, random);
    }
    (void)endInterruptedTasks(document->runtime, clock);

    std::string text = localStateText(*document);
    Result<Json, std::string> again = parseJson(text);
    fuzz::require(again.ok(), "the written document does not parse");
    std::optional<LocalStateDocument> reread =
        sanitizeLocalState(*again, config, clock, std::string("secret"));
    fuzz::require(reread.has_value(), "the written document is refused when read again");
    fuzz::require(localStateText(*reread) == text, "the document changes when read again");
    return 0;
}
