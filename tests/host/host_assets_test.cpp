// The files built into the executable, as the build step wrote them.

#include <cstdint>
#include <regex>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "host/asset_scheme.h"
#include "host/embedded_assets.h"
#include "host/window_icon.h"

namespace kl::host {
namespace {

// PNG stores its numbers with the highest byte first: 00 00 04 00 reads as 1024. Each byte is
// widened before the shift, because a byte of 0x80 or more shifted by 24 would not fit a signed
// int. The caller makes sure that four bytes exist at the offset.
std::uint32_t bigEndian32(std::span<const unsigned char> bytes, std::size_t at) {
    return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
           (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
}

// Walks from the last byte back to the first, so 07 00 reads as 7. The cast to unsigned char keeps
// bytes from 0x80 up from being sign-extended where char is signed. A count above 4 would push the
// high bytes out of the result.
std::uint32_t littleEndian(const std::string& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// GLib returns the digest as 64 lowercase hex digits, so ten can be taken without a length check.
// They match the ten digits that the file name pattern below captures.
std::string sha256Prefix(const std::string& content) {
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, content.data(),
                                                  static_cast<gssize>(content.size()));
    std::string prefix(digest, 10);
    g_free(digest);
    return prefix;
}

TEST(EmbeddedInterface, IndexRefersToContentHashedAssetsThatAreServed) {
    AssetLookup assets = embeddedAssets();
    auto index = assets("/index.html");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(assets("/")->body, index->body);

    for (const char* extension : {"js", "css"}) {
        std::smatch match;
        // The pattern includes the closing quote of the attribute, so a longer name such as one
        // ending in .js.map does not match. That quote is cut off again below to get the path to
        // look up.
        std::regex reference(std::string("/assets/app-([0-9a-f]{10})\\.") + extension + "\"");
        ASSERT_TRUE(std::regex_search(index->body, match, reference)) << extension;
        std::string path = match.str(0).substr(0, match.str(0).size() - 1);
        auto file = assets(path);
        ASSERT_TRUE(file.has_value()) << path;
        // The hash is taken over the served bytes, so a file whose content changed while its name
        // stayed the same fails here.
        EXPECT_EQ(match.str(1), sha256Prefix(file->body)) << "the name carries the content hash";
    }
    EXPECT_EQ(index->body.find("/assets/app.js"), std::string::npos);

    // The recorded size is that of the served body. For the two files named below, the stored
    // bytes must also be fewer, which shows that the lookup unpacks them before answering.
    for (const EmbeddedFile& file : embeddedInterfaceFiles()) {
        auto served = assets(file.path);
        ASSERT_TRUE(served.has_value()) << file.path;
        EXPECT_EQ(served->body.size(), file.size) << file.path;
        if (file.path == "/index.html" || file.path == "/favicon.svg") {
            EXPECT_LT(file.compressed.size(), file.size) << file.path << " is stored compressed";
        }
    }
    // Adding or removing a built-in file means changing this count.
    EXPECT_EQ(embeddedInterfaceFiles().size(), 5u);
    // Lookups take the path exactly as given: the name without a hash, a trailing slash and a
    // missing leading slash each find nothing.
    EXPECT_FALSE(assets("/assets/app.js").has_value());
    EXPECT_FALSE(assets("/index.html/").has_value());
    EXPECT_FALSE(assets("index.html").has_value());
    EXPECT_EQ(assets("/favicon.svg")->contentType, "image/svg+xml");
}

TEST(PreviewImages, AreServedWhileKeptAndTheInterfaceFilesStayReachable) {
    MemoryPreviewResources previews;
    // The lookup is built before the preview is added and still finds it, so it consults the live
    // store rather than a snapshot.
    AssetLookup assets = withPreviews(embeddedAssets(), previews);
    previews.add("att-1", std::make_shared<const std::string>("\x89PNG bytes"), "image/png");

    auto kept = assets("/previews/att-1");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->contentType, "image/png");
    EXPECT_EQ(kept->body, "\x89PNG bytes");
    EXPECT_EQ(previewUrl("att-1"), std::string(kInterfaceOrigin) + "/previews/att-1");

    EXPECT_FALSE(assets("/previews/other").has_value());
    EXPECT_FALSE(assets("/previews/").has_value());
    // The rest of the path is not resolved as a relative path, so this does not lead to the index
    // page, although that page can be reached under its own name.
    EXPECT_FALSE(assets("/previews/../index.html").has_value());
    EXPECT_TRUE(assets("/index.html").has_value());

    previews.release("att-1");
    EXPECT_FALSE(assets("/previews/att-1").has_value());
}

TEST(EmbeddedIcons, TheWindowIconIsA1024PixelRgbaPng) {
    auto png = embeddedWindowIconPng();
    // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together, so the
    // fixed offsets read below lie inside the data. The chunk type is at 12, the width at 16, the
    // height at 20, the depth at 24, the colour type at 25 and the interlace method at 28.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    EXPECT_EQ(bigEndian32(png, 16), 1024u);
    EXPECT_EQ(bigEndian32(png, 20), 1024u);
    EXPECT_EQ(png[24], 8) << "8 bits per channel";
    EXPECT_EQ(png[25], 6) << "colour type RGBA";
    EXPECT_EQ(png[28], 0) << "not interlaced";

    auto decoded = decodeIconImage(png);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(gdk_pixbuf_get_width(*decoded), 1024);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(*decoded));
    // The decoded image comes with a reference that the caller must release.
    g_object_unref(*decoded);

    auto small = decodeIconImage(embeddedSmallIconPng());
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(gdk_pixbuf_get_width(*small), 16);
    g_object_unref(*small);
}

TEST(EmbeddedIcons, TheIconFileHoldsTheSevenApplicationSizesAsPng) {
    auto ico = embeddedAssets()("/favicon.ico");
    ASSERT_TRUE(ico.has_value());
    const std::string& bytes = ico->body;
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(littleEndian(bytes, 2, 2), 1u) << "an icon, not a cursor";
    ASSERT_EQ(littleEndian(bytes, 4, 2), 7u);
    const unsigned expected[] = {16, 24, 32, 48, 64, 128, 256};
    for (int i = 0; i < 7; ++i) {
        // The icon directory has a 6-byte header followed by 16-byte entries, so the seventh entry
        // starts at 6 + 96 = 102. Inside an entry, the width is at 0, the bits per pixel at 6, the
        // data size at 8 and the data offset at 12.
        std::size_t entry = 6 + 16 * i;
        unsigned width = littleEndian(bytes, entry, 1);
        // The width has a single byte, so 256 is stored as 0.
        EXPECT_EQ(width == 0 ? 256 : width, expected[i]);
        EXPECT_EQ(littleEndian(bytes, entry + 6, 2), 32u) << "32 bits per pixel";
        std::size_t size = littleEndian(bytes, entry + 8, 4);
        std::size_t offset = littleEndian(bytes, entry + 12, 4);
        // This check is fatal because substr below throws when its start lies past the end of the
        // data.
        ASSERT_LE(offset + size, bytes.size());
        // The PNG signature starts with byte 0x89, so the letters are found one byte in.
        EXPECT_EQ(bytes.substr(offset + 1, 3), "PNG");
    }
}

TEST(IconDecoding, ReportsTheDecoderErrorAndGivesEveryImageAnAlphaChannel) {
    const unsigned char notPng[] = {'G', 'I', 'F', '8', '9', 'a'};
    auto failed = decodeIconImage(notPng);
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().empty());
    // Empty input must come back as an error too.
    EXPECT_FALSE(decodeIconImage({}).ok());

    // The source image is made without an alpha channel, so the one found after decoding must have
    // been added by decodeIconImage.
    GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    gdk_pixbuf_fill(rgb, 0x0b6bffff);
    gchar* buffer = nullptr;
    gsize length = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(rgb, &buffer, &length, "png", nullptr, nullptr));
    g_object_unref(rgb);
    auto decoded = decodeIconImage(std::span(reinterpret_cast<const unsigned char*>(buffer),
                                             static_cast<std::size_t>(length)));
    // The encoded bytes are released before the result is examined, so the decoded image must not
    // point into them.
    g_free(buffer);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(*decoded));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(*decoded), 4);
    g_object_unref(*decoded);
}

}  // namespace
}  // namespace kl::host
