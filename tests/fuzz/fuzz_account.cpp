// Answers of the account service: the body, the service's message, the envelope, the sign-in
// reply and its account section, and feedback tickets.

#include "account/account_state.h"
#include "account/service_client.h"
#include "account/session.h"
#include "core/local_state.h"
#include "platform/random.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kl;
    Json body = accountAnswerBody(fuzz::textOf(data, size));
    if (std::optional<std::string> message = accountServiceMessage(body)) {
        fuzz::require(!message->empty(), "an empty service message");
    }
    Json payload = accountPayload(body);
    AccountResult<SignInReply> reply = readSignInReply(payload);
    if (reply) {
        fuzz::require(reply->authorization.is_object(), "a sign-in reply without an account");
        LocalKeyValues noStore(nullptr, [](std::string_view, std::string_view) {});
        SeededRandom random(7);
        AccountState account = normalizeAccountState(reply->authorization,
                                                     AccountOrigin::ServiceReply, noStore, random);
        fuzz::require(isValidDeviceId(account.auth.deviceId), "an invalid device id adopted");
    }
    (void)feedbackTicketsFromJson(payload);
    (void)feedbackTicketFromJson(payload);
    return 0;
}
