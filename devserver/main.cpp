// kitelane-devserver [--port N] [--catalog DIR] [--packages DIR] [--tls-cert FILE --tls-key FILE]
//                    [--catalogue-key FILE | --unsigned-catalogues]
//                    [--account-db FILE] [--password-iterations N]
//                    [--verbose] [--exit-with-parent]
// kitelane-devserver admin …   (staff actions on the account database; see account_admin.h)
//
// Serves the demo catalogue, its packages and the demo account service on 127.0.0.1. Once
// listening it prints one line on stdout,
//   {"event":"listening","port":41234,"url":"http://127.0.0.1:41234"}
// and serves until SIGINT or SIGTERM.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "devserver/account_admin.h"
#include "devserver/account_service.h"
#include "devserver/dev_server.h"

#ifndef KL_DEVSERVER_CATALOG_DIR
// Used when the build defines no folder. The path is relative, so it then depends on the directory
// the server is started from.
#define KL_DEVSERVER_CATALOG_DIR "catalog"
#endif
#ifndef KL_DEVSERVER_PACKAGES_DIR
#define KL_DEVSERVER_PACKAGES_DIR "packages"
#endif
#ifndef KL_DEVSERVER_CATALOGUE_KEY
#define KL_DEVSERVER_CATALOGUE_KEY ""
#endif

namespace {

constexpr const char* kUsage =
    "usage: kitelane-devserver [--port N] [--catalog DIR] [--packages DIR]\n"
    "                          [--tls-cert FILE --tls-key FILE]\n"
    "                          [--verbose] [--exit-with-parent]\n"
    "  --port N            listen on 127.0.0.1:N; 0 (the default) picks a free port\n"
    "  --catalog DIR       folder with <channel>/manifests.json (default: the demo catalogue)\n"
    "  --packages DIR      folder with packages.json and the packages it lists (default: the\n"
    "                      demo packages of this build)\n"
    "  --tls-cert, --tls-key  serve https with these PEM files\n"
    "  --catalogue-key FILE  sign every catalogue with this private key (PEM) at\n"
    "                      <catalogue>.sig (default: the demo key of this build)\n"
    "  --unsigned-catalogues  serve no catalogue signatures\n"
    "  --account-db FILE   the account service's SQLite database (default: a temporary one,\n"
    "                      removed at exit)\n"
    "  --password-iterations N  PBKDF2 work factor for new passwords (default 600000)\n"
    "  --verbose           log every request on stderr\n"
    "  --exit-with-parent  stop when the process that started this one ends\n"
    "       kitelane-devserver admin …  (run `kitelane-devserver admin` for its commands)\n";

// Returns the exit code as well as printing, so that main can leave with `return usageError(...)`.
// Code 2 marks a bad command line; failures while starting up give 1.
int usageError(const std::string& message) {
    std::fprintf(stderr, "kitelane-devserver: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// A new empty file for the temporary account database.
std::string temporaryDatabase() {
    // mkstemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy
    // of the pattern rather than the string itself.
    std::string pattern = std::filesystem::temp_directory_path() / "kitelane-accounts-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = mkstemp(buffer.data());
    if (fd < 0) {
        return {};
    }
    // Only the name is wanted here. The empty file stays behind and keeps the name taken until the
    // store opens it by path.
    close(fd);
    return buffer.data();
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the first argument. The shifted argv puts "admin" where the program name
    // was, and none of the server setup below runs.
    if (argc >= 2 && std::string_view(argv[1]) == "admin") {
        return kl::devserver::runAccountAdmin(argc - 1, argv + 1);
    }
    kl::devserver::ServerOptions options;
    std::string accountDb;
    kl::devserver::AccountServiceOptions accountOptions;
    options.catalogDir = KL_DEVSERVER_CATALOG_DIR;
    std::filesystem::path packagesDir = KL_DEVSERVER_PACKAGES_DIR;
    std::string catalogueKeyFile = KL_DEVSERVER_CATALOGUE_KEY;
    // Options are read left to right and a repeated one overwrites the earlier value. value()
    // moves i forward and takes the next argument whatever it looks like: `--catalog --verbose`
    // names a folder called "--verbose" and leaves logging off.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // The argument after the current one, or nullptr when there is none.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--port") {
            const char* text = value();
            if (text == nullptr) {
                return usageError("--port needs a number");
            }
            std::string_view digits = text;
            auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), options.port);
            // from_chars stops at the first character that is not part of the number, so the end
            // pointer has to be compared too: "80a" parses as 80 but ends at the "a" and is
            // refused. Empty text gives an error code, and -1 and 70000 are refused as well.
            if (error != std::errc() || end != digits.data() + digits.size() || options.port < 0 ||
                options.port > 65535) {
                return usageError("--port needs a number from 0 to 65535");
            }
        } else if (arg == "--catalog") {
            const char* text = value();
            if (text == nullptr) {
                return usageError("--catalog needs a folder");
            }
            options.catalogDir = text;
        } else if (arg == "--packages") {
            const char* text = value();
            if (text == nullptr) {
                return usageError("--packages needs a folder");
            }
            packagesDir = text;
        } else if (arg == "--tls-cert" || arg == "--tls-key") {
            const char* text = value();
            if (text == nullptr) {
                return usageError(std::string(arg) + " needs a file");
            }
            (arg == "--tls-cert" ? options.tlsCertFile : options.tlsKeyFile) = text;
        } else if (arg == "--catalogue-key") {
            const char* text = value();
            if (text == nullptr) {
                return usageError("--catalogue-key needs a file");
            }
            catalogueKeyFile = text;
        } else if (arg == "--unsigned-catalogues") {
            // Clearing the path drops the build's default key, and the key is then not read below.
            // Of this option and --catalogue-key, the later one on the command line wins.
            catalogueKeyFile.clear();
        } else if (arg == "--account-db") {
            const char* text = value();
            if (text == nullptr) {
                return usageError("--account-db needs a file");
            }
            accountDb = text;
        } else if (arg == "--password-iterations") {
            const char* text = value();
            // A string_view must not be built from a null pointer, so a missing value becomes
            // empty text here and is reported together with the malformed ones below.
            std::string_view digits = text != nullptr ? text : "";
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                                accountOptions.passwordIterations);
            if (text == nullptr || error != std::errc() || end != digits.data() + digits.size() ||
                accountOptions.passwordIterations == 0) {
                return usageError("--password-iterations needs a positive number");
            }
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--exit-with-parent") {
#ifdef __linux__
            // SIGTERM is one of the two signals the waiting thread below takes, so the end of the
            // parent leads to the same orderly stop as a signal from outside.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
        } else {
            return usageError("unknown argument " + std::string(arg));
        }
    }
    // True when exactly one of the two files was given. It can only be checked after the loop,
    // because the options may come in either order.
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        return usageError("--tls-cert and --tls-key go together");
    }

    // Signals are taken by one thread with sigwait, so that stopping the server happens
    // outside a signal handler. Writing to a client that left must not end the process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit this mask, so it is set before the store, the server and the waiting
    // thread are made. In a thread with SIGTERM unblocked, the default action would end the
    // process at once and leave the temporary database behind.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Noted before accountDb is filled in, since afterwards a temporary path looks the same as one
    // given by the user.
    bool temporaryAccountDb = accountDb.empty();
    if (temporaryAccountDb) {
        accountDb = temporaryDatabase();
        if (accountDb.empty()) {
            std::fprintf(stderr, "kitelane-devserver: no temporary account database\n");
            return 1;
        }
    }
    // Removes the temporary database however main ends; declared before the store, so that
    // the store is closed first.
    struct RemoveOnExit {
        // Empty for a database named with --account-db, which must survive the run.
        std::string path;
        ~RemoveOnExit() {
            if (!path.empty()) {
                // The overload with an error code does not throw; an exception leaving this
                // destructor would terminate the process.
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        }
    } removeTemporary{temporaryAccountDb ? accountDb : std::string()};
    auto accounts = kl::devserver::AccountStore::open(accountDb);
    if (!accounts) {
        std::fprintf(stderr, "kitelane-devserver: %s\n", accounts.error().c_str());
        return 1;
    }
    std::shared_ptr<kl::devserver::AccountStore> accountStore = std::move(accounts).value();

    // Locals are destroyed in reverse order, so the server goes before main's hold on the store,
    // and the store before the file is removed. The routes are all added before bind(). The
    // package routes come first because they yield the filler that the catalogue routes need.
    kl::devserver::DevServer server(options);
    kl::devserver::CatalogueFiller packages = kl::devserver::addPackageRoutes(server, packagesDir);
    std::string catalogueKey;
    if (!catalogueKeyFile.empty()) {
        // The key is read once, at startup, and passed on as text. An unreadable file therefore
        // stops the server before it listens, instead of failing on a later request.
        std::optional<std::string> key = kl::devserver::readFile(catalogueKeyFile);
        if (!key) {
            std::fprintf(stderr, "kitelane-devserver: cannot read %s\n", catalogueKeyFile.c_str());
            return 1;
        }
        catalogueKey = std::move(*key);
    }
    kl::devserver::addCatalogueRoutes(server, options.catalogDir, packages,
                                      std::move(catalogueKey));
    kl::devserver::addDiagnosticRoutes(server);
    kl::devserver::addAccountRoutes(server, accountStore, accountOptions);
    // Gives the port really in use, which matters when 0 was asked for. This is the last step that
    // can return early: from here on a joinable thread exists, and leaving main without joining it
    // would terminate the process.
    kl::Result<int, std::string> port = server.bind();
    if (!port) {
        std::fprintf(stderr, "kitelane-devserver: %s\n", port.error().c_str());
        return 1;
    }

    // The thread borrows the server, so it must be joined before the server is destroyed. A signal
    // that arrived before this thread started is not lost: being blocked, it stays pending until
    // sigwait takes it.
    std::thread signalWaiter([&server, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });

    kl::Json line = {{"event", "listening"}, {"port", *port}, {"url", server.origin()}};
    std::printf("%s\n", kl::toJsonText(line).c_str());
    // Stdout is usually block buffered when it is a pipe, so without the flush a parent process
    // waiting for this line would not see it while the server runs.
    std::fflush(stdout);

    server.run();
    // run() also ends when listening fails; make the signal thread leave in that case.
    kill(getpid(), SIGTERM);
    // After a normal stop the waiting thread has already taken its signal. The extra SIGTERM then
    // stays pending, blocked in this thread, and does not cut short the cleanup that follows.
    signalWaiter.join();
    return 0;
}
