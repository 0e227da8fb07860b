/*
 * Carries out one staff command on the account database and reports through its exit status. The
 * arguments are first gathered into an option map, then the database is opened, and then the
 * branch for the command calls the AccountStore. Results go to stdout and reasons for failing to
 * stderr. No message passes to a running server: the two processes meet in the SQLite file, so a
 * reply or status set here shows up when the server next reads the ticket.
 */
#include "devserver/account_admin.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "devserver/account_store.h"

namespace kl::devserver {

namespace {

constexpr const char* kAdminUsage =
    "usage: kitelane-devserver admin list   --db FILE\n"
    "       kitelane-devserver admin reply  --db FILE --ticket ID --content TEXT [--status S]\n"
    "       kitelane-devserver admin close  --db FILE --ticket ID [--reason TEXT]\n"
    "       kitelane-devserver admin status --db FILE --ticket ID --status S\n"
    "       kitelane-devserver admin end-sessions --db FILE\n"
    "  statuses: open, in_review, answered, user_replied, accepted, declined, closed\n";

int usage(const std::string& message) {
    std::fprintf(stderr, "kitelane-devserver admin: %s\n%s", message.c_str(), kAdminUsage);
    return 2;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The same seven names appear in kAdminUsage, so a new status has to be added in both places. The
// comparison is exact: "Open" is refused.
bool isStatus(std::string_view status) {
    return status == "open" || status == "in_review" || status == "answered" ||
           status == "user_replied" || status == "accepted" || status == "declined" ||
           status == "closed";
}

}  // namespace

int runAccountAdmin(int argc, char** argv) {
    if (argc < 2) {
        return usage("missing command");
    }
    std::string_view command = argv[1];
    std::map<std::string, std::string> options;
    // Options come in pairs: each round takes a name and, through the ++i further down, its value.
    // A value is taken as it stands, even when it begins with "--".
    for (int i = 2; i < argc; ++i) {
        std::string_view name = argv[i];
        if (name != "--db" && name != "--ticket" && name != "--content" && name != "--reason" &&
            name != "--status") {
            return usage("unknown argument " + std::string(name));
        }
        if (i + 1 >= argc) {
            return usage(std::string(name) + " needs a value");
        }
        // The key loses its two dashes, so "--ticket FT-1" is stored under "ticket". A repeated
        // option keeps its last value.
        options[std::string(name.substr(2))] = argv[++i];
    }
    // Null tells an option that was not given from one given as empty text. The pointer leads into
    // options, which is not changed after the loop above.
    auto option = [&options](const char* name) -> const std::string* {
        auto it = options.find(name);
        return it == options.end() ? nullptr : &it->second;
    };
    if (option("db") == nullptr) {
        return usage("--db is required");
    }
    auto opened = AccountStore::open(*option("db"));
    if (!opened) {
        std::fprintf(stderr, "kitelane-devserver admin: %s\n", opened.error().c_str());
        return 1;
    }
    // The first star unwraps the Result, the second the unique_ptr. opened goes on owning the
    // store, so it has to outlive this reference.
    AccountStore& store = **opened;

    if (command == "list") {
        auto tickets = store.allTickets();
        if (!tickets) {
            std::fprintf(stderr, "kitelane-devserver admin: %s\n", tickets.error().c_str());
            return 1;
        }
        for (const TicketSummary& t : *tickets) {
            std::string first = t.firstMessage.substr(0, 60);
            // Tabs separate the columns and a line break ends the row, so these characters in a
            // message become spaces to keep each ticket on one line with six columns.
            for (char& c : first) {
                c = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
            }
            std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", t.id.c_str(), t.status.c_str(), t.type.c_str(),
                        t.updatedAt.c_str(), t.email.c_str(), first.c_str());
        }
        return 0;
    }

    if (command == "end-sessions") {
        auto ended = store.endSessions();
        if (!ended) {
            std::fprintf(stderr, "kitelane-devserver admin: %s\n", ended.error().c_str());
            return 1;
        }
        std::printf("ended %lld sessions\n", static_cast<long long>(*ended));
        return 0;
    }

    const std::string* ticket = option("ticket");
    if (ticket == nullptr) {
        return usage("--ticket is required");
    }
    if (command == "reply") {
        const std::string* content = option("content");
        if (content == nullptr || content->empty()) {
            return usage("--content is required");
        }
        std::string status = option("status") != nullptr ? *option("status") : "answered";
        // Closing has its own command because closeTicket also records a reason, so neither a
        // reply nor the status command may set "closed".
        if (!isStatus(status) || status == "closed") {
            return usage("a reply cannot set the status " + status);
        }
        // The nullopt account skips the owner check in addMessage, which lets staff answer a
        // ticket of any account.
        auto added =
            store.addMessage(*ticket, std::nullopt, "site_owner", *content, {}, status, nowMs());
        if (!added) {
            std::fprintf(stderr, "kitelane-devserver admin: %s\n", added.error().c_str());
            return 1;
        }
        if (*added == AccountStore::AddOutcome::NoSuchTicket) {
            std::fprintf(stderr, "kitelane-devserver admin: no ticket %s\n", ticket->c_str());
            return 1;
        }
        if (*added == AccountStore::AddOutcome::Closed) {
            std::fprintf(stderr, "kitelane-devserver admin: ticket %s is closed\n",
                         ticket->c_str());
            return 1;
        }
        std::printf("replied to %s\n", ticket->c_str());
        return 0;
    }
    if (command == "close" || command == "status") {
        // Both branches overwrite this first value. Afterwards !changed means that the database
        // call failed, while !*changed means that no ticket has the given id.
        Result<bool, std::string> changed = false;
        if (command == "close") {
            const std::string* reason = option("reason");
            changed = store.closeTicket(*ticket, reason != nullptr ? *reason : "", nowMs());
        } else {
            const std::string* status = option("status");
            if (status == nullptr || !isStatus(*status) || *status == "closed") {
                return usage("--status needs one of the statuses (use close to close)");
            }
            changed = store.setTicketStatus(*ticket, *status, nowMs());
        }
        if (!changed) {
            std::fprintf(stderr, "kitelane-devserver admin: %s\n", changed.error().c_str());
            return 1;
        }
        if (!*changed) {
            std::fprintf(stderr, "kitelane-devserver admin: no ticket %s\n", ticket->c_str());
            return 1;
        }
        std::printf("%s %s\n", command == "close" ? "closed" : "updated", ticket->c_str());
        return 0;
    }
    return usage("unknown command " + std::string(command));
}

}  // namespace kl::devserver
