// The WHATWG URL parsing and query setting behind catalogueRequestUrl.

#include "core/url.h"

#include <gtest/gtest.h>

#include "core/catalogue_sync.h"

namespace kl {
namespace {

TEST(UrlParse, NormalisesLikeABrowser) {
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"https://Example.COM:443/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"HTTP://ex.com", "http://ex.com/"},
        {"http:ex.com", "http://ex.com/"},
        {"http:\\\\ex.com\\x\\y", "http://ex.com/x/y"},
        {"  https://ex.com/\t\nx  ", "https://ex.com/x"},
        {"https://ex.com:0443/", "https://ex.com/"},
        {"http://EX.com./", "http://ex.com./"},
        // Paths: encoding and dot segments, also when the dots are escaped.
        {"http://ex.com/a b/\xC3\xBC", "http://ex.com/a%20b/%C3%BC"},
        {"http://ex.com/%2e%2E/a/%2e/b", "http://ex.com/a/b"},
        {"http://ex.com/a/..", "http://ex.com/"},
        // Queries and fragments: the special query set also encodes the apostrophe.
        {"http://ex.com/?q=a b'\"", "http://ex.com/?q=a%20b%27%22"},
        {"foo://ex.com/?q='", "foo://ex.com/?q='"},
        {"https://ex.com#frag ment", "https://ex.com/#frag%20ment"},
        {"https://ex.com/?", "https://ex.com/?"},
        // Credentials.
        {"http://user:pa ss@ex.com", "http://user:pa%20ss@ex.com/"},
        // IPv4 in its legacy spellings, and IPv6.
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://1.2.3", "http://1.2.0.3/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:ffff:7f00:1]:80/", "http://[::ffff:7f00:1]/"},
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        // International domain names.
        {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
        // Other schemes: opaque paths and hosts keep their case.
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"foo://Host/p", "foo://Host/p"},
        {"file:///C:/x/../y", "file:///C:/y"},
        {"file://localhost/etc/hosts", "file:///etc/hosts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::optional<Url> url = parseUrl(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href(), c.href);
    }
}

TEST(UrlParse, RefusesWhatIsNotAnAbsoluteUrl) {
    const char* const inputs[] = {
        "",
        "   ",
        "example.com/tools/stable/manifests.json",
        "/kitelane/tools/stable/manifests.json",
        "1http://ex.com/",
        "http://",
        "http://exa mple.com/",
        "http://ex.com:99999/",
        "https://ex.com:port/",
        "http://[::1/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://1.2.3.4.5/",
        "http://192.168.0.257/",
        "http://a%zz.com/",
        "http://user@/x",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(parseUrl(input).has_value());
    }
}

TEST(SearchParams, SetReplacesAllOfANameOrAppendsAndSerialisesAsAForm) {
    SearchParams params = SearchParams::parse("platform=mac&channel=beta&keep=a+b&channel=x&&");
    params.set("channel", "stable");
    params.set("new", "1 & 2");
    EXPECT_EQ(params.toString(), "platform=mac&channel=stable&keep=a+b&new=1+%26+2");

    SearchParams odd = SearchParams::parse("q=%7e&flag&x=%zz&bad=%FF");
    EXPECT_EQ(odd.toString(), "q=%7E&flag=&x=%25zz&bad=%EF%BF%BD");
}

TEST(CatalogueRequestUrl, SetsChannelAndPlatformOnAbsoluteAddresses) {
    const std::string base = "https://cdn.example.com/kitelane/tools/stable/manifests.json";
    struct Case {
        std::string address;
        const char* channel;
        std::string expected;
    };
    const Case cases[] = {
        {base, "stable", base + "?channel=stable&platform=windows"},
        // An existing channel is replaced, not doubled.
        {base + "?channel=beta", "stable", base + "?channel=stable&platform=windows"},
        {base + "?platform=mac&channel=beta&keep=a+b&channel=x", "stable",
         base + "?platform=windows&channel=stable&keep=a+b"},
        // The rest of the query is re-serialised; the fragment stays.
        {base + "?q=%7e&flag#top", "stable",
         base + "?q=%7E&flag=&channel=stable&platform=windows#top"},
        {base + "?", "beta", base + "?channel=beta&platform=windows"},
        {base, "beta test&x", base + "?channel=beta+test%26x&platform=windows"},
        {"HTTPS://CDN.Example.com:443/a/../m.json", "stable",
         "https://cdn.example.com/m.json?channel=stable&platform=windows"},
        // Not absolute URLs: requested unchanged, without the parameters.
        {"cdn.example.com/manifests.json", "stable", "cdn.example.com/manifests.json"},
        {"/kitelane/tools/stable/manifests.json", "stable",
         "/kitelane/tools/stable/manifests.json"},
        {"http://exa mple.com/m.json?channel=beta", "stable",
         "http://exa mple.com/m.json?channel=beta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(catalogueRequestUrl(c.address, c.channel), c.expected);
    }
}

}  // namespace
}  // namespace kl
