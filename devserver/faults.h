#pragma once

// Fault selection for the devserver. A test picks faults through the address it requests,
// so the server keeps no per-test configuration: a path of the form
//
//     /_fault/<fault>[,<fault>…]/<ordinary path>
//
// is served like <ordinary path> with the listed faults applied, e.g.
// /_fault/status=503/kitelane/tools/stable/manifests.json. Each fault is a name or
// name=value:
//
//   status=N      answer with status N (100-599) and a small JSON error body
//   not-json      answer 200 with an HTML body
//   stall         send nothing until the client leaves or the server stops
//   stall-body    send the head and half of the body, then nothing
//   cut-body      send the head (with the full length) and half of the body, then close
//   slow-body=MS  send the body spread evenly over MS milliseconds, a piece every 100 ms
//   drop          close the connection without answering
//   endless       send the body and then more bytes without end (no declared length, about
//                 10 MB/s) until the client leaves
//   redirect-loop answer 302 with the same address as the new location, every time
//   generate=N    catalogue routes: serve N generated tools instead of the catalogue file
//   pad=N         append N spaces to the body (still the same JSON document)
//   times=N       apply the faults to the first N requests of this exact path only;
//                 later requests are served normally
//   skip=N        serve the first N requests of this exact path normally and apply the
//                 faults from then on (with times=M: to requests N+1 to N+M)
//   tag=TEXT      no effect; makes a path distinct so that `times` counts separately
//
// Faults of file answers (packages), which stay in force when `times` is spent or `skip`
// not yet reached, so that they shape the attempts after a cut-off one:
//   no-ranges     the Range header is ignored: every answer is 200 with the whole file
//   changed       the file counts as replaced before every answer: each carries another
//                 ETag and a later Last-Modified, so a range guarded by an older one gets
//                 the whole file
//
// Catalogue faults about one tool's package entry (repeatable, one tool id each):
//   bad-digest=ID       the entry's sha256 no longer matches the package
//   bad-signature=ID    the entry's signature is well formed but not the package's
//   empty-signature=ID  the entry's signature is ""
//   package-faults=ID~FAULT~FAULT…  the entry's address selects these faults of the package
//                       route ("~" stands for ","), e.g.
//                       package-faults=batch-rename~status=404~times=2
//   offer-version=ID~VERSION  the catalogue offers tool ID at VERSION, with the demo package
//                       of that version (so, with times=1, a later sync offers an update)
//   swap-package=ID~OTHER  tool ID's Windows package becomes tool OTHER's (address, size,
//                       digest, signature, entry command and launch arguments)
//   entry-command=ID~COMMAND[~ARG…]  tool ID's entry command and launch arguments
//
// Catalogue document and signature faults (the devserver signs every catalogue it serves
// when it has a signing key; the signature is at the catalogue's path with ".sig" appended,
// and a fault prefix applies to both alike):
//   generated-at=TIME   the catalogue's generatedAt becomes TIME (and is signed so)
//   unsigned            the signature path answers 404
//   sig-wrong-key       the signature is made with a key nobody trusts
//   sig-stale           the signature is of the same catalogue as made a month earlier
//                       (another document)
//   flip-byte           the catalogue is served with one bit of one byte changed (the first
//                       digit of the first version); its signature is of the true document
//
// Unknown or malformed faults are refused with status 400, so a typo never passes as a
// working fault.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kl::devserver {

struct FaultPlan {
    std::optional<int> status;
    bool notJson = false;
    bool stall = false;
    bool stallBody = false;
    bool cutBody = false;
    bool drop = false;
    std::optional<std::uint32_t> slowBodyMs;
    bool endless = false;
    bool redirectLoop = false;
    std::optional<std::size_t> generate;
    std::size_t padBytes = 0;
    std::optional<std::uint64_t> times;
    std::uint64_t skip = 0;
    std::string tag;
    bool noRanges = false;
    bool changed = false;
    std::vector<std::string> badDigest;
    std::vector<std::string> badSignature;
    std::vector<std::string> emptySignature;
    // (tool id, fault list with "," separators)
    std::vector<std::pair<std::string, std::string>> packageFaults;
    // (tool id, version)
    std::vector<std::pair<std::string, std::string>> offerVersion;
    // (tool id, tool id whose package it gets)
    std::vector<std::pair<std::string, std::string>> swapPackage;
    // (tool id, [entry command, launch arguments…])
    std::vector<std::pair<std::string, std::vector<std::string>>> entryCommand;
    std::optional<std::string> generatedAt;
    bool unsignedCatalogue = false;
    bool signatureWrongKey = false;
    bool signatureStale = false;
    bool flipByte = false;

    bool operator==(const FaultPlan&) const = default;
};

struct FaultedPath {
    // The path with the fault prefix removed ("/" at least).
    std::string path;
    FaultPlan plan;
    // Whether the path carried a fault prefix at all.
    bool faulted = false;
};

// Upper bounds that keep a mistyped number from exhausting the server.
inline constexpr std::size_t kMaxGeneratedTools = 200'000;
inline constexpr std::size_t kMaxPadBytes = 256u * 1024 * 1024;
inline constexpr std::uint32_t kMaxSlowBodyMs = 10 * 60 * 1000;

Result<FaultedPath, std::string> parseFaultPath(std::string_view path);

}  // namespace kl::devserver
