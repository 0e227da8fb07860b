// The files of the page's "files" events as the hub reads them: bytes decoded, files the page
// did not read kept with their size, and the media type of a chosen file taken from its name.

#include "ui/shell/account_events.h"

#include <tuple>

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(AccountEvents, FilesOfAChoiceOrAPaste) {
    Json message = {
        {"files",
         Json::array({
             {{"name", "Shot.PNG"}, {"type", ""}, {"size", 3}, {"data", "YWJj"}},
             {{"name", "huge.png"}, {"type", "image/png"}, {"size", 2147483648.0}},
             {{"name", "photo.jpeg"}, {"type", "Image/JPEG; q=1"}, {"size", 1}, {"data", "AA=="}},
             {{"name", "odd"}, {"type", "image/bmp"}, {"size", -4}},
             "not a file",
             {{"name", "bad.gif"}, {"type", "image/gif"}, {"size", 9}, {"data", "%%%"}},
         })}};
    // name, type, bytes (nullopt: not read), size
    using Seen = std::tuple<std::string, std::string, std::optional<std::string>, std::uint64_t>;
    auto seen = [](const AttachmentFile& f) {
        return Seen{f.name, f.mediaType,
                    f.unreadSize ? std::nullopt : std::optional<std::string>(*f.bytes), f.size()};
    };
    std::vector<Seen> chosen;
    for (const AttachmentFile& file : attachmentFilesOf(message, true)) {
        chosen.push_back(seen(file));
    }
    EXPECT_EQ(chosen, (std::vector<Seen>{
                          {"Shot.PNG", "image/png", "abc", 3},
                          {"huge.png", "image/png", std::nullopt, 2147483648u},
                          {"photo.jpeg", "image/jpeg", std::string(1, '\0'), 1},
                          {"odd", "image/bmp", std::nullopt, 0},
                          // Bytes that do not decode count as a file that was not read.
                          {"bad.gif", "image/gif", std::nullopt, 9},
                      }));

    // A pasted file keeps the type the clipboard gave it, whatever its name says.
    Json pasted = {
        {"files",
         Json::array(
             {{{"name", "image.gif"}, {"type", "image/png"}, {"size", 3}, {"data", "YWJj"}}})}};
    EXPECT_EQ(attachmentFilesOf(pasted, false).at(0).mediaType, "image/png");
    EXPECT_EQ(attachmentFilesOf(pasted, true).at(0).mediaType, "image/gif");

    EXPECT_TRUE(attachmentFilesOf(Json::object(), true).empty());
    EXPECT_TRUE(attachmentFilesOf(Json{{"files", "x"}}, true).empty());
}

}  // namespace
}  // namespace kl
