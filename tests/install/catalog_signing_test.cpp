// kitelane-catalog keygen, sign and verify, run as processes; signatures are also checked
// with the openssl command line, an implementation independent of the hub's code.

#include <array>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/encoding.h"
#include "tests/state/temp_folder.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

// Runs the catalogue tool in child processes and judges it from outside, by exit status, printed
// text and written files. A test builds a command line with tool and quoted, passes it to run and
// compares the ProcessRun that comes back. The steps within a test depend on their order: keygen
// has to write the keys before anything can be signed, and a signature has to exist before openssl
// or the tool can check it. The expected statuses are 0 for success, 1 for a signature that does
// not hold, 2 for wrong usage and 3 for input that cannot be used.
struct ProcessRun {
    int exitStatus = -1;
    std::string out;
};

ProcessRun run(const std::string& command) {
    ProcessRun result;
    // popen passes the text to a shell, so quotes and pipes work in it. In a pipeline the added
    // redirection applies to the last command only.
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    // Drains the output before pclose, since a child still writing to a closed pipe could be
    // killed by SIGPIPE. Appending by count keeps zero bytes.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.out.append(buffer.data(), n);
    }
    int status = pclose(pipe);
    // pclose returns a wait status, not the exit code: on Linux an exit with 3 arrives as 768. A
    // child ended by a signal has no exit code and gives -1, which matches none of the expected
    // statuses.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The executable's path enters the shell command unquoted, so it must hold no spaces or shell
// characters.
std::string tool(const std::string& args) {
    return std::string(KL_CATALOG_TOOL_EXE) + " " + args;
}

// Single quotes make the shell take the path literally, which holds as long as the path contains
// no single quote itself.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

struct Scheme {
    std::string name;
    std::string opensslVerify;  // with {pub}, {sig} and {file} to fill in
};

class Signing : public ::testing::TestWithParam<Scheme> {};

TEST_P(Signing, KeygenSignVerifyRoundTripAndAgreesWithOpenssl) {
    const Scheme& scheme = GetParam();
    testing::TempFolder temp;
    fs::path key = temp.path() / "key.pem";
    fs::path pub = temp.path() / "pub.pem";
    fs::path file = temp.path() / "tool.zip";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before another process reads it.
    std::ofstream(file, std::ios::binary) << std::string(100000, 'k');
    std::string algorithm = " --algorithm " + scheme.name;

    ASSERT_EQ(run(tool("keygen --private-key " + quoted(key) + " --public-key " + quoted(pub) +
                       algorithm))
                  .exitStatus,
              0);
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits. 0600 lets
    // the owner alone read and write the private key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // An existing key is never replaced.
    EXPECT_NE(run(tool("keygen --private-key " + quoted(key) + " --public-key " +
                       quoted(temp.path() / "other.pem") + algorithm))
                  .exitStatus,
              0);

    ProcessRun signedRun = run(tool("sign " + quoted(file) + " --key " + quoted(key) + algorithm));
    ASSERT_EQ(signedRun.exitStatus, 0);
    std::string hex = signedRun.out.substr(0, signedRun.out.find('\n'));
    std::optional<std::string> raw = hexDecode(hex);
    ASSERT_TRUE(raw) << signedRun.out;

    // openssl reads the signature as raw bytes, while the tool prints hexadecimal, hence the
    // decoded copy in a file.
    fs::path sigFile = temp.path() / "sig.bin";
    std::ofstream(sigFile, std::ios::binary) << *raw;
    std::string openssl = scheme.opensslVerify;
    for (auto [slot, value] :
         {std::pair<std::string, fs::path>{"{pub}", pub}, {"{sig}", sigFile}, {"{file}", file}}) {
        // Fills one occurrence of the slot. A command template that lacks a slot makes find return
        // npos, and replace then throws.
        openssl.replace(openssl.find(slot), slot.size(), quoted(value));
    }
    EXPECT_EQ(run(openssl).exitStatus, 0) << openssl;

    // The forms the hub accepts, a signature of other bytes, and undecodable input.
    struct Case {
        std::string signature;
        int exitStatus;
    };
    // Has the length of the real signature, so the refusal must come from its content and not from
    // its size.
    std::string other = std::string(raw->size(), '\x01');
    // Status 1 means the text decoded but the signature does not hold, 3 that it could not be
    // decoded. Two hexadecimal digits are cut to lose one whole byte: an Ed25519 signature of 128
    // digits becomes 126, still decodable, but 63 bytes instead of 64.
    const Case cases[] = {
        {hex, 0},
        {"base64:" + base64Encode(*raw), 0},
        {" " + base64Encode(*raw) + " ", 0},
        {hexEncode(other), 1},
        {hex.substr(2), 1},  // one byte short
        {"%%%", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(tool("verify " + quoted(file) + " --signature '" + c.signature +
                           "' --public-key " + quoted(pub) + algorithm))
                      .exitStatus,
                  c.exitStatus)
            << c.signature;
    }
    // A key that is no PEM public key.
    EXPECT_EQ(run(tool("verify " + quoted(file) + " --signature " + hex + " --public-key " +
                       quoted(file) + algorithm))
                  .exitStatus,
              3);
}

// The catalogue's detached signature: sign-catalogue writes FILE.sig with the key's own
// algorithm, verify-catalogue checks the exact bytes, and keygen prints the fingerprint that
// openssl computes over the same key.
TEST_P(Signing, CatalogueSignatureAndFingerprint) {
    const Scheme& scheme = GetParam();
    testing::TempFolder temp;
    fs::path key = temp.path() / "key.pem";
    fs::path pub = temp.path() / "pub.pem";
    fs::path other = temp.path() / "other-pub.pem";
    ProcessRun made = run(tool("keygen --private-key " + quoted(key) + " --public-key " +
                               quoted(pub) + " --algorithm " + scheme.name));
    ASSERT_EQ(made.exitStatus, 0);
    // A second, well-formed key of the same scheme: checking with it must end in 1, a signature
    // that does not hold, and not in 3, an unusable key.
    ASSERT_EQ(run(tool("keygen --private-key " + quoted(temp.path() / "other.pem") +
                       " --public-key " + quoted(other) + " --algorithm " + scheme.name))
                  .exitStatus,
              0);
    // The status is that of sha256sum, the last command. Had openssl printed nothing, the digest
    // would be that of empty input and the comparison below would fail.
    ProcessRun digest = run("openssl pkey -pubin -in " + quoted(pub) + " -outform DER | sha256sum");
    ASSERT_EQ(digest.exitStatus, 0);
    std::string fingerprint = digest.out.substr(0, 64);
    // The short form is the first 16 digits in groups of four: a fingerprint starting
    // 0123456789abcdef gives "0123 4567 89ab cdef".
    EXPECT_EQ(made.out, "fingerprint: " + fingerprint + "\nshort: " + fingerprint.substr(0, 4) +
                            " " + fingerprint.substr(4, 4) + " " + fingerprint.substr(8, 4) + " " +
                            fingerprint.substr(12, 4) + "\n");

    fs::path list = temp.path() / "manifests.json";
    const std::string text = R"({"generatedAt":"2026-06-01T08:00:00.000Z","manifests":[]})";
    std::ofstream(list, std::ios::binary) << text;
    ASSERT_EQ(run(tool("sign-catalogue " + quoted(list) + " --key " + quoted(key))).exitStatus, 0);
    ASSERT_TRUE(fs::exists(temp.path() / "manifests.json.sig"));
    // With an empty extra the command names no signature, so the tool has to use the .sig file
    // beside the list.
    auto verify = [&](const std::string& extra, const fs::path& publicKey) {
        return run(tool("verify-catalogue " + quoted(list) + " --public-key " + quoted(publicKey) +
                        extra))
            .exitStatus;
    };
    EXPECT_EQ(verify("", pub), 0);
    EXPECT_EQ(verify("", other), 1);
    ProcessRun printed =
        run(tool("sign-catalogue " + quoted(list) + " --key " + quoted(key) + " --output -"));
    std::string hex = printed.out.substr(0, printed.out.find('\n'));
    // RSA-PSS puts a random salt into its signatures, so two runs print different text and only
    // the verification below can judge the printed one.
    if (scheme.name == "ed25519") {  // deterministic: the printed one is the written one
        std::ifstream in(temp.path() / "manifests.json.sig");
        std::string written;
        std::getline(in, written);
        EXPECT_EQ(written, hex);
    }
    EXPECT_EQ(verify(" --signature base64:" + base64Encode(hexDecode(hex).value()), pub), 0);
    // One changed byte, or a line break added, and the signature no longer holds.
    std::ofstream(list, std::ios::binary) << text + "\n";
    EXPECT_EQ(verify("", pub), 1);
    std::string flipped = text;
    // Turns the first "e" of "generatedAt" into "d" (0x65 to 0x64). The text keeps its length and
    // stays well-formed JSON, so only the signature can reveal the change.
    flipped[3] = static_cast<char>(flipped[3] ^ 1);
    std::ofstream(list, std::ios::binary) << flipped;
    EXPECT_EQ(verify("", pub), 1);
    // No signature beside the list.
    fs::remove(temp.path() / "manifests.json.sig");
    EXPECT_EQ(verify("", pub), 3);
}

// The openssl commands state the expected parameters themselves. With rsa_pss_saltlen:32 a
// signature made with another salt length is refused, so the tool's salt must stay at 32 bytes.
INSTANTIATE_TEST_SUITE_P(
    Schemes, Signing,
    ::testing::Values(
        Scheme{"ed25519",
               "openssl pkeyutl -verify -pubin -inkey {pub} -rawin -in {file} "
               "-sigfile {sig}"},
        Scheme{"rsa-pss-sha256",
               "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
               "-sigopt rsa_mgf1_md:sha256 -verify {pub} -signature {sig} {file}"}),
    [](const ::testing::TestParamInfo<Scheme>& scheme) {
        // GoogleTest allows only letters, digits and underscores in these names, and the scheme
        // names contain hyphens.
        return scheme.param.name == "ed25519" ? std::string("Ed25519") : std::string("RsaPss");
    });

TEST(Signing, UsageErrors) {
    // Covers missing options, an extra file, an unknown algorithm, a misspelt option and a missing
    // file. The named files are not created here, so status 2 has to come from the arguments
    // alone.
    for (std::string args :
         {"sign", "sign a b --key k", "verify f --signature s", "keygen --private-key a",
          "sign f --key k --algorithm dsa", "sign f --kee k", "sign-catalogue f",
          "verify-catalogue f", "verify-catalogue --public-key p"}) {
        EXPECT_EQ(run(tool(args)).exitStatus, 2) << args;
    }
}

}  // namespace
}  // namespace kl
