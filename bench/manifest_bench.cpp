// How much reading the catalogue costs beyond parsing its JSON: a generated manifest list of
// 5,000 entries is parsed and validated into manifests (what a catalogue sync does with the
// response body) and, in the same run, only parsed. The ratio of the two is printed at the
// end; the goal is at most 1.5.

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "bench/median_reporter.h"
#include "core/manifest.h"

namespace {

// Both benchmarks read one in-memory document of generated entries, built before timing starts, so
// their times differ only in the work done on the same text. Each run passes its result to the
// reporter, which keeps the median under the benchmark function's name, and main divides the two
// medians at the end. This count sets how many entries are generated and how many the validating
// run must accept.
constexpr int kManifestCount = 5000;

// A realistic entry: a macOS package ahead of the Windows one, a few capabilities,
// permissions and changelog lines, and a member the hub does not know.
kl::Json generatedEntry(int index) {
    // The id goes into the labels, download addresses and entry command, so entries differ in
    // content as well as in position.
    std::string id = "tool_" + std::to_string(index);
    auto text = [&](const std::string& zh, const std::string& en) {
        return kl::Json::object({{"zh-CN", zh + " " + id}, {"en-US", en + " " + id}});
    };
    auto package = [&](const char* platform) {
        return kl::Json::object({
            {"platform", platform},
            {"downloadUrl",
             "https://downloads.example.test/" + id + "/" + platform + "/package.zip"},
            {"sizeBytes", 1048576 + index},
            {"sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
            {"signature", "base64:MEUCIQDz3k1pX9mYh2l8oFq0bW7v1sZr5c2t8Yq9uJc3aG1LxAIgS0d2f9k"},
            {"signatureAlgorithm", "ed25519"},
            {"entryCommand", id + ".exe"},
            {"launchArgs", kl::Json::array({"--hub", "--locale=zh-CN"})},
        });
    };
    kl::Json capabilities = kl::Json::array();
    for (int i = 0; i < 3; ++i) {
        capabilities.push_back(kl::Json::object(
            {{"id", "capability-" + std::to_string(i)}, {"label", text("能力", "Capability")}}));
    }
    // Values cycle with the index to vary the entries: index 7 gives category files (7 % 3 = 1),
    // version 1.7.0 and channel stable (7 % 5 = 2), while index 0 gives capture, 1.0.0 and beta.
    return kl::Json::object({
        {"id", id},
        {"name", "Tool " + std::to_string(index)},
        {"displayName", text("小工具", "Tool")},
        {"summary",
         text("一个用于批量处理文件的小工具", "A small tool that processes files in batches")},
        {"category", index % 3 == 0   ? "capture"
                     : index % 3 == 1 ? "files"
                                      : "finance"},
        {"version", "1." + std::to_string(index % 10) + ".0"},
        {"publisher", "Kitelane"},
        {"supportedPlatforms", kl::Json::array({"windows", "macos"})},
        {"packages", kl::Json::array({package("macos"), package("windows")})},
        {"permissions", kl::Json::array({"directory:read", "file:write", "screen:capture"})},
        {"aiCapabilities", capabilities},
        {"minimumHubVersion", "0.1.0"},
        {"updatePolicy", kl::Json::object({{"channel", index % 5 == 0 ? "beta" : "stable"}})},
        {"changelog",
         kl::Json::array({text("修复问题", "Fixes"), text("首个版本", "First release")})},
        {"iconKey", "batch-rename"},
        {"x-vendor", kl::Json::object({{"build", index}})},
    });
}

// The static is filled on the first call and lives until the program ends, so the benchmarks can
// hold the returned reference, and later calls build nothing.
const std::string& documentText() {
    static const std::string text = [] {
        kl::Json manifests = kl::Json::array();
        for (int i = 0; i < kManifestCount; ++i) {
            manifests.push_back(generatedEntry(i));
        }
        return kl::toJsonText(kl::Json::object(
            {{"generatedAt", "2026-06-08T11:37:04.000Z"}, {"manifests", std::move(manifests)}}));
    }();
    return text;
}

void BM_BareParse(benchmark::State& state) {
    const std::string& text = documentText();
    for (auto _ : state) {
        // The parsed value goes out of scope in each iteration, so freeing it is part of the
        // measured time, as it is for the list in BM_ParseAndValidate.
        auto parsed = kl::parseJson(text);
        benchmark::DoNotOptimize(parsed.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseAndValidate(benchmark::State& state) {
    const std::string& text = documentText();
    std::size_t count = 0;
    for (auto _ : state) {
        auto list = kl::parseManifestListText(text);
        count = list.value().manifests.size();
        benchmark::DoNotOptimize(count);
    }
    // Rejected entries would make the two runs cover different work. The error makes
    // MedianReporter withhold its medians, so no ratio is printed and the exit status is 1.
    if (count != kManifestCount) {
        state.SkipWithError("not every generated manifest was accepted");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The median is an aggregate over repetitions, so the reporter needs them to have anything to
// store. Both registrations must use the same time unit, because the ratio divides the medians as
// reported.
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ParseAndValidate)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    documentText();  // generate outside the timed runs
    kl::bench::MedianReporter reporter(kl::bench::TimeKind::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("document: %d manifests, %zu bytes\n", kManifestCount, documentText().size());
    // The names must match the benchmark functions exactly, as they are the lookup keys. A ratio
    // above 1.5 is only printed and still returns 0; filtering out one benchmark also returns 0,
    // with the ratio reported as not measured.
    return reporter.printRatio("BM_ParseAndValidate", "BM_BareParse", "parse+validate / bare parse",
                               1.5);
}
