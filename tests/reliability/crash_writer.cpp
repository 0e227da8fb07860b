// The child of the crash proofs: writes documents through one of the hub's file writers.
//
//   kl_crash_writer --target state|kv|tool --folder DIR --from N [--ack-fd FD]
//       writes document N, N+1, … without end, and after each write that reported success
//       writes its number (8 bytes) to FD; the parent kills it at a moment of its choosing.
//   kl_crash_writer --target … --folder DIR --fault-test OLD NEW
//       writes document OLD, arms the I/O fault shim (when it is preloaded), writes document
//       NEW, and prints "ok", or "error: <text>", and "injected <n>".
//
// Targets: the state file (the host command's writer), the key/value store (the document's
// key), and a tool folder (placing a package whose files carry the document).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <unistd.h>

#include "host/state_store.h"
#include "platform/key_value_store_posix.h"
#include "platform/tool_folders.h"
#include "tests/reliability/crash_documents.h"

namespace {

namespace fs = std::filesystem;

bool writeTar(const fs::path& path, const std::string& document, std::uint64_t seq) {
    archive* out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    if (archive_write_open_filename(out, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(out);
        return false;
    }
    std::string seqText = std::to_string(seq);
    bool ok = true;
    for (auto [name, data] : {std::pair<const char*, const std::string*>{"tool.json", &document},
                              std::pair<const char*, const std::string*>{"seq.txt", &seqText}}) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name);
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(data->size()));
        ok = ok && archive_write_header(out, entry) == ARCHIVE_OK &&
             archive_write_data(out, data->data(), data->size()) ==
                 static_cast<la_ssize_t>(data->size());
        archive_entry_free(entry);
    }
    ok = archive_write_close(out) == ARCHIVE_OK && ok;
    archive_write_free(out);
    return ok;
}

// Writes document `seq` through the target's writer; the failure text on failure. `ready`
// runs just before the writer is called (a tool's package is made before it).
std::string writeDocument(const std::string& target, const fs::path& folder, std::uint64_t seq,
                          void (*ready)() = nullptr) {
    std::string document = kl::testing::makeDocument(seq);
    auto writerCalled = [&] {
        if (ready != nullptr) {
            ready();
        }
    };
    if (target == "state") {
        kl::host::Environment env = kl::host::fixedEnvironment(
            {{"XDG_DATA_HOME", folder.string()}, {"HOME", folder.string()}});
        writerCalled();
        auto written = kl::host::writeLocalState(document, env);
        return written ? "" : written.error();
    }
    if (target == "kv") {
        kl::FileKeyValueStore store(folder / "kv");
        writerCalled();
        auto written = store.write("kitelane.localState.v1", document);
        return written ? "" : written.error();
    }
    // A tool folder: even documents come as the tool's single file, odd ones as a tar
    // archive that also holds the number in a second file.
    fs::path packages = folder / "packages";
    std::error_code ignored;
    fs::create_directories(packages, ignored);
    fs::path package = packages / ("package-" + std::to_string(::getpid()));
    fs::remove(package, ignored);
    if (seq % 2 == 0) {
        FILE* out = std::fopen(package.c_str(), "wb");
        if (out == nullptr ||
            std::fwrite(document.data(), 1, document.size(), out) != document.size() ||
            std::fclose(out) != 0) {
            return "cannot write the package";
        }
    } else if (!writeTar(package, document, seq)) {
        return "cannot write the package";
    }
    writerCalled();
    auto placed = kl::placePackage(folder / "data", "tool", package, "tool.json");
    fs::remove(package, ignored);
    return placed ? "" : placed.error();
}

template <typename F>
F shimFunction(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

int main(int argc, char** argv) {
    std::string target;
    fs::path folder;
    std::uint64_t from = 1;
    int ackFd = -1;
    std::uint64_t faultOld = 0;
    std::uint64_t faultNew = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--target" && i + 1 < argc) {
            target = argv[++i];
        } else if (arg == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--from" && i + 1 < argc) {
            from = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--ack-fd" && i + 1 < argc) {
            ackFd = std::atoi(argv[++i]);
        } else if (arg == "--fault-test" && i + 2 < argc) {
            faultOld = std::strtoull(argv[++i], nullptr, 10);
            faultNew = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "kl_crash_writer: unknown argument %s\n", arg.c_str());
            return 64;
        }
    }
    if ((target != "state" && target != "kv" && target != "tool") || folder.empty()) {
        std::fprintf(stderr, "kl_crash_writer: --target state|kv|tool --folder DIR needed\n");
        return 64;
    }

    if (faultNew != 0) {
        if (std::string error = writeDocument(target, folder, faultOld); !error.empty()) {
            std::fprintf(stderr, "the first write failed: %s\n", error.c_str());
            return 2;
        }
        auto arm = shimFunction<void (*)()>("kl_io_faults_arm");
        auto disarm = shimFunction<void (*)()>("kl_io_faults_disarm");
        auto injected = shimFunction<long (*)()>("kl_io_faults_injected");
        auto counts = shimFunction<long (*)(const char*)>("kl_io_faults_count");
        std::string error = writeDocument(target, folder, faultNew, arm);
        if (disarm != nullptr) {
            disarm();
        }
        std::printf("%s%s\n", error.empty() ? "ok" : "error: ", error.c_str());
        if (injected != nullptr && counts != nullptr) {
            std::printf("injected %ld\nwrite %ld\nfsync %ld\nrename %ld\n", injected(),
                        counts("write"), counts("fsync"), counts("rename"));
        }
        return 0;
    }

    for (std::uint64_t seq = from;; ++seq) {
        if (std::string error = writeDocument(target, folder, seq); !error.empty()) {
            std::fprintf(stderr, "kl_crash_writer: write %llu failed: %s\n",
                         static_cast<unsigned long long>(seq), error.c_str());
            return 2;
        }
        if (ackFd >= 0 && ::write(ackFd, &seq, sizeof seq) != sizeof seq) {
            return 3;
        }
    }
}
