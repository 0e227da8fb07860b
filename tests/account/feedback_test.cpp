// Feedback tickets: the title rule, the enabling rules, pending images (limits, types, sizes,
// pasting, previews), loading, creating, replying and opening attachments. Requests go to a fake
// HTTP client; opened attachments to a recording image viewer.

#include "account/feedback.h"

#include <regex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/attachment_files.h"
#include "account/session.h"
#include "platform/preview_resources.h"
#include "tests/account/account_rig.h"
#include "tests/state/temp_folder.h"
#include "tests/support/fake_http_client.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpClient;
using test::imageFile;
using test::signedInSlice;
using test::SliceHolder;

// Exercises the feedback functions without a server, a desktop or real time. The rules and view
// changes take a state and return a result, so those tests build a state, make a call and compare.
// For requests, the test passes a slice and the applier of a SliceHolder, looks at what
// FakeHttpClient recorded, supplies an answer with the fixture's answer(), which also runs the
// loop, and reads the slice again. Timers run only when a test advances the ManualLoop, and random
// values come from a seeded source.
constexpr std::size_t kMiB = 1024 * 1024;

// Fills only what these tests look at; the messages have a text but no id or author. An empty list
// of contents gives a ticket without messages.
FeedbackTicket ticketWith(std::string id, std::string status = "open",
                          std::vector<std::string> contents = {"hello"}) {
    FeedbackTicket ticket;
    ticket.id = std::move(id);
    ticket.type = "usage_issue";
    ticket.status = std::move(status);
    for (std::string& content : contents) {
        FeedbackMessage message;
        message.content = std::move(content);
        ticket.messages.push_back(std::move(message));
    }
    return ticket;
}

// A ticket in the service's JSON, with one message and one attachment, a1 of 12 bytes. The id goes
// in as it is, so it must not hold quotes or backslashes; "a/b#c" is fine.
std::string ticketJson(std::string_view id, std::string_view status = "open") {
    return R"({"id":")" + std::string(id) + R"(","type":"usage_issue","status":")" +
           std::string(status) +
           R"(","createdAt":"2026-06-08T11:37:04.000Z","updatedAt":"2026-06-08T11:37:04.000Z",)"
           R"("messages":[{"id":"m1","authorType":"user","content":"hello","createdAt":"2026-06-08T11:37:04.000Z",)"
           R"("attachments":[{"id":"a1","sizeBytes":12}]}]})";
}

// The ids in list order, so a comparison checks the order too. The state must hold a list, though
// it may be empty.
std::vector<std::string> ids(const FeedbackState& state) {
    std::vector<std::string> out;
    for (const FeedbackTicket& ticket : *state.tickets) {
        out.push_back(ticket.id);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Title

TEST(TicketTitle, FirstMessageOnOneLineCutAt42Units) {
    // One string just over the limit of 42 and one right at it, in Latin letters and in Chinese. A
    // Chinese character here takes 3 bytes in UTF-8, so 42 of them are 126 bytes, and a cut
    // counted in bytes would fail the test.
    std::string fortyThree(43, 'a');
    std::string fortyTwo(42, 'b');
    std::string chinese43;
    std::string chinese42;
    for (int i = 0; i < 43; ++i) {
        chinese43 += "字";
        // Adds nothing in the last round, at i = 42, so this string ends one character shorter
        // than the other.
        chinese42 += i < 42 ? "字" : "";
    }
    struct Case {
        const char* name;
        FeedbackTicket ticket;
        const char* locale;
        std::string title;
    };
    // A text of 43 keeps its first 42 characters and gets "..." after them; one of 42 stays as it
    // is. Runs of white space, with the ideographic space U+3000 among them, shrink to one space
    // and vanish at both ends. If no text is left, the name of the ticket's type serves as the
    // title, as it does for a ticket without messages.
    const Case cases[] = {
        {"43 characters", ticketWith("t", "open", {fortyThree}), "zh-CN",
         std::string(42, 'a') + "..."},
        {"42 characters stay whole", ticketWith("t", "open", {fortyTwo}), "zh-CN", fortyTwo},
        {"line breaks, tabs and ideographic spaces collapse",
         ticketWith("t", "open", {"\n  第一行\r\n\t第二行\u3000\u3000结束  "}), "zh-CN",
         "第一行 第二行 结束"},
        {"only the first message counts", ticketWith("t", "open", {"first", "second"}), "en-US",
         "first"},
        {"43 Chinese characters", ticketWith("t", "open", {chinese43}), "zh-CN", chinese42 + "..."},
        {"no messages: the type", ticketWith("t", "open", {}), "en-US", "Usage issue"},
        {"only white space: the type", ticketWith("t", "open", {" \u3000\n"}), "zh-CN", "使用问题"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feedbackTicketTitle(c.ticket, c.locale), c.title) << c.name;
    }
    FeedbackTicket other = ticketWith("t", "open", {});
    // Without messages the title is the type's name, so a type that is added to the list but has
    // no name fails here.
    for (std::string_view type : feedbackTicketTypes()) {
        other.type = std::string(type);
        EXPECT_NE(feedbackTicketTitle(other, "en-US"), "") << type;
    }
    other.type = "account_issue";
    EXPECT_EQ(feedbackTicketTitle(other, "zh-CN"), "账号/会员问题");
}

// ---------------------------------------------------------------------------------------
// Enabling rules

TEST(Enabling, SubmitAndReply) {
    struct Case {
        const char* name;
        std::function<void(AccountSlice&)> change;
        bool submit;
        bool reply;
    };
    // The two rules differ. Signing out, here with a token of nothing but spaces, stops a new
    // ticket but not the reply, as canSendReply gets only the feedback part and cannot see the
    // token. A closed, unselected or unlisted ticket stops the reply but not a new ticket. While
    // something is being submitted, both are off.
    const Case cases[] = {
        {"ready", [](AccountSlice&) {}, true, true},
        {"one character and spaces",
         [](AccountSlice& s) {
             s.feedback.draft.content = " a  ";
             s.feedback.reply.content = " a  ";
         },
         false, false},
        {"signed out", [](AccountSlice& s) { s.settings.remoteAuthorizationAccessToken = "  "; },
         false, true},
        {"submitting", [](AccountSlice& s) { s.feedback.feedbackSubmitting = true; }, false, false},
        {"closed ticket",
         [](AccountSlice& s) {
             s.feedback.tickets = makeFeedbackTicketList({ticketWith("T1", "closed")});
         },
         true, false},
        {"no ticket selected", [](AccountSlice& s) { s.feedback.selectedTicketId.clear(); }, true,
         false},
        {"selected ticket no longer listed",
         [](AccountSlice& s) { s.feedback.selectedTicketId = "gone"; }, true, false},
    };
    for (const Case& c : cases) {
        AccountSlice slice = signedInSlice();
        slice.feedback.tickets = makeFeedbackTicketList({ticketWith("T1")});
        slice.feedback.selectedTicketId = "T1";
        slice.feedback.draft.content = " ab ";
        slice.feedback.reply.content = "\u3000ok\n";
        c.change(slice);
        EXPECT_EQ(canSubmitFeedback(slice), c.submit) << c.name;
        EXPECT_EQ(canSendReply(slice.feedback), c.reply) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Pending images

class Attachments : public ::testing::Test {
protected:
    // Takes the state as const and returns a new one, so a test can compare before and after. The
    // target decides whether the images go to the new ticket or to the reply.
    FeedbackState add(const FeedbackState& state, std::vector<AttachmentFile> files,
                      AttachmentTarget target = AttachmentTarget::NewTicket,
                      const char* locale = "zh-CN") {
        return addAttachments(state, files, target, locale, loop, random);
    }
    // Keeps the order of the list, so a comparison checks the order of the images as well.
    static std::vector<std::string> names(const std::vector<PendingAttachment>& list) {
        std::vector<std::string> out;
        for (const PendingAttachment& a : list) {
            out.push_back(a.file.name);
        }
        return out;
    }

    ManualLoop loop;
    SeededRandom random{3};
};

TEST_F(Attachments, LimitsTypesAndSizesWithTheLastRefusalShown) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        std::vector<AttachmentFile> files;
        Names added;
        const char* error;
    };
    // Files are judged one after the other, and a refusal does not stop the next file. After the
    // BMP and the 6 MB PNG the size error stands, because it came last; after the 6 MB PNG and the
    // GIF the GIF is added, but the error stays. 5,242,880 bytes pass and one more does not. An
    // unread file gets the size or type error if one applies and otherwise the one about the
    // number of images, even when the list is empty.
    const Case cases[] = {
        {"four valid images",
         {imageFile("png", 10, "1.png"), imageFile("jpeg", 10, "2.jpg"),
          imageFile("webp", 20, "3.webp"), imageFile("gif", 10, "4.gif")},
         Names{"1.png", "2.jpg", "3.webp"},
         "每次最多添加 3 张图片。"},
        {"a BMP, then a 6 MB PNG",
         {imageFile("bmp", 10, "a.bmp"), imageFile("png", 6 * kMiB, "big.png")},
         Names{},
         "单张图片不能超过 5MB。"},
        {"a 6 MB PNG, then a 1 MB GIF",
         {imageFile("png", 6 * kMiB, "big.png"), imageFile("gif", kMiB, "ok.gif")},
         Names{"ok.gif"},
         "单张图片不能超过 5MB。"},
        {"exactly 5 MiB", {imageFile("png", 5 * kMiB, "edge.png")}, Names{"edge.png"}, ""},
        {"one byte more",
         {imageFile("png", 5 * kMiB + 1, "over.png")},
         Names{},
         "单张图片不能超过 5MB。"},
        {"a type outside the four",
         {makeAttachmentFile("notes.txt", "text/plain", "hello")},
         Names{},
         "只支持 PNG、JPG、WebP 或 GIF 图片。"},
        // Files the page did not read are refused for the reason that kept it from reading.
        {"an unread 2 GB PNG",
         {makeUnreadAttachmentFile("huge.png", "image/png", 2048 * kMiB)},
         Names{},
         "单张图片不能超过 5MB。"},
        {"an unread PDF after an image",
         {imageFile("png", 10, "1.png"),
          makeUnreadAttachmentFile("doc.pdf", "application/pdf", 10)},
         Names{"1.png"},
         "只支持 PNG、JPG、WebP 或 GIF 图片。"},
        {"an unread image after three read ones",
         {imageFile("png", 10, "1.png"), imageFile("png", 10, "2.png"),
          imageFile("png", 10, "3.png"), makeUnreadAttachmentFile("4.png", "image/png", 10)},
         Names{"1.png", "2.png", "3.png"},
         "每次最多添加 3 张图片。"},
        {"an unread image that would otherwise fit",
         {makeUnreadAttachmentFile("lost.png", "image/png", 10)},
         Names{},
         "每次最多添加 3 张图片。"},
    };
    for (const Case& c : cases) {
        FeedbackState before;
        // Put there so that the row with exactly 5 MiB shows an accepted choice clearing an
        // earlier error.
        before.errorText = "an older error";
        FeedbackState after = add(before, c.files);
        EXPECT_EQ(names(after.draft.attachments), c.added) << c.name;
        EXPECT_EQ(after.errorText, c.error) << c.name;
        // Images for a new ticket must not turn up in the reply.
        EXPECT_TRUE(after.reply.attachments.empty()) << c.name;
    }
}

TEST_F(Attachments, CountsWhatIsAlreadyThereAndLeavesAnEmptyChoiceAlone) {
    FeedbackState state =
        add({}, {imageFile("png", 10), imageFile("png", 10)}, AttachmentTarget::Reply);
    ASSERT_EQ(state.reply.attachments.size(), 2u);
    state.errorText = "kept";
    // Choosing no file changes nothing at all: even the error text stays, which a real choice
    // would have cleared.
    EXPECT_EQ(add(state, {}, AttachmentTarget::Reply), state);

    // Two images are there already, so only one of the two GIFs fits, as 2 + 1 = 3. The other is
    // refused with the text of the locale given in this call, though the first images were added
    // under zh-CN.
    FeedbackState full =
        add(state, {imageFile("gif", 10), imageFile("gif", 10)}, AttachmentTarget::Reply, "en-US");
    EXPECT_EQ(full.reply.attachments.size(), 3u);
    EXPECT_EQ(full.errorText, "You can add up to 3 images per message.");

    // Digits and lower-case letters in both parts, with exactly six characters in the second. The
    // set below shows that the ids differ even though the loop's time is never advanced between
    // the additions.
    static const std::regex kLocalId("feedback-attachment-[0-9a-z]+-[0-9a-z]{6}");
    std::set<std::string> localIds;
    for (const PendingAttachment& a : full.reply.attachments) {
        EXPECT_TRUE(std::regex_match(a.localId, kLocalId)) << a.localId;
        localIds.insert(a.localId);
    }
    EXPECT_EQ(localIds.size(), 3u);

    // Removing the middle one moves the third up to index 1; the others keep their ids.
    FeedbackState removed =
        removeAttachment(full, full.reply.attachments[1].localId, AttachmentTarget::Reply);
    EXPECT_EQ(removed.reply.attachments.size(), 2u);
    EXPECT_EQ(removed.reply.attachments[1].localId, full.reply.attachments[2].localId);
    // The id belongs to the reply, so looking for it among the new ticket's images finds nothing,
    // and the state comes back unchanged.
    EXPECT_EQ(
        removeAttachment(full, full.reply.attachments[1].localId, AttachmentTarget::NewTicket),
        full);
}

TEST_F(Attachments, PastingTakesImagesOnly) {
    PastedItem text;
    PastedItem screenshot{true, makeAttachmentFile("", "image/png", test::imageBytes("png", 50))};
    PastedItem bitmap{true, makeAttachmentFile("", "image/bmp", "BM..")};
    PastedItem pdf{true, makeAttachmentFile("doc.pdf", "application/pdf", "%PDF")};

    // Neither a text nor a PDF is an image, so the paste is reported as not handled, and there is
    // no error text for the PDF either.
    PasteOutcome plain =
        pasteAttachments({}, {text, pdf}, AttachmentTarget::NewTicket, "zh-CN", loop, random);
    EXPECT_FALSE(plain.handled);
    EXPECT_EQ(plain.state, FeedbackState{});

    // The text beside the screenshot is passed over. The screenshot has an empty name and gets a
    // generated one that ends in the extension for its type.
    PasteOutcome shot = pasteAttachments({}, {text, screenshot}, AttachmentTarget::NewTicket,
                                         "zh-CN", loop, random);
    EXPECT_TRUE(shot.handled);
    EXPECT_EQ(names(shot.state.draft.attachments), std::vector<std::string>{"pasted-image-1.png"});
    EXPECT_EQ(shot.state.errorText, "");

    // Handled means that an image was recognised, not that it was accepted: the bitmap is not
    // added, and the error says why.
    PasteOutcome bmp =
        pasteAttachments({}, {bitmap}, AttachmentTarget::Reply, "en-US", loop, random);
    EXPECT_TRUE(bmp.handled);
    EXPECT_TRUE(bmp.state.reply.attachments.empty());
    EXPECT_EQ(bmp.state.errorText, "Only PNG, JPG, WebP, or GIF images are supported.");
}

TEST_F(Attachments, MediaTypeFromTheFileName) {
    // The part after the last dot decides, in upper or lower case, so "a.b.jpeg" is a JPEG and
    // "png" without a dot has no type. BMP has a type here although it cannot be attached; an
    // extension that is not known gives an empty string.
    EXPECT_EQ(mediaTypeForFileName("Shot.PNG"), "image/png");
    EXPECT_EQ(mediaTypeForFileName("a.b.jpeg"), "image/jpeg");
    EXPECT_EQ(mediaTypeForFileName("x.jpg"), "image/jpeg");
    EXPECT_EQ(mediaTypeForFileName("x.webp"), "image/webp");
    EXPECT_EQ(mediaTypeForFileName("x.gif"), "image/gif");
    EXPECT_EQ(mediaTypeForFileName("x.bmp"), "image/bmp");
    EXPECT_EQ(mediaTypeForFileName("png"), "");
    EXPECT_EQ(mediaTypeForFileName("x.svg"), "");
    // Parameters after the semicolon and the spaces around the type go, and the rest becomes lower
    // case.
    EXPECT_EQ(essentialMediaType(" Image/PNG ; charset=binary"), "image/png");
}

TEST_F(Attachments, PreviewsFollowTheDrafts) {
    MemoryPreviewResources previews;
    // Two images in the new ticket and one in the reply: the three previews expected below show
    // that both drafts are followed.
    FeedbackState state = add({}, {imageFile("png", 10), imageFile("gif", 10)});
    state = add(state, {imageFile("jpeg", 10)}, AttachmentTarget::Reply);
    {
        // Lives only in this block, so its destructor has run before the last check, while the
        // preview store is still there to be asked.
        AttachmentPreviewKeeper keeper(previews);
        // Brings the store in line with the images of the state it is given. The keeper does not
        // notice changes by itself, so sync is called again after each one.
        keeper.sync(state);
        EXPECT_EQ(previews.size(), 3u);
        std::string first = state.draft.attachments[0].localId;
        ASSERT_TRUE(previews.lookup(first));
        EXPECT_EQ(previews.lookup(first)->bytes, state.draft.attachments[0].file.bytes);
        EXPECT_EQ(previews.lookup(first)->mediaType, "image/png");

        state = removeAttachment(state, first, AttachmentTarget::NewTicket);
        keeper.sync(state);
        EXPECT_FALSE(previews.lookup(first));
        EXPECT_EQ(previews.size(), 2u);

        state.reply.attachments.clear();  // a reply was sent
        keeper.sync(state);
        EXPECT_EQ(previews.size(), 1u);
    }
    // The view was torn down.
    EXPECT_EQ(previews.size(), 0u);
}

// ---------------------------------------------------------------------------------------
// Requests

class FeedbackRequests : public ::testing::Test {
protected:
    // A new bundle for each call, but over the same fixture objects, so the requests of several
    // calls end up in one list.
    AccountPorts ports() { return AccountPorts{loop, http, loop, random, keyValues}; }

    // Answers the request with this index, counted in the order of starting, and runs the loop, so
    // that the outcome has reached the slice by the time it returns.
    void answer(std::size_t index, int status, std::string body,
                std::string contentType = "application/json") {
        HttpResponse response = FakeHttpClient::response(status, std::move(body));
        response.head.contentType = std::move(contentType);
        http.answer(index, std::move(response));
        loop.runPending();
    }
    // at() throws when there is no such request, which ends the test instead of reading past the
    // list.
    const HttpRequest& request(std::size_t index) const { return http.started().at(index).request; }
    // A header that was not sent gives nullopt, which keeps it apart from one sent with an empty
    // value.
    static std::optional<std::string> header(const HttpRequest& request, std::string_view name) {
        for (const HttpHeader& h : request.headers) {
            if (httpHeaderNameEquals(h.name, name)) {
                return h.value;
            }
        }
        return std::nullopt;
    }

    ManualLoop loop;
    SeededRandom random{8};
    FakeHttpClient http{loop};
    MemoryKeyValueStore store;
    LocalKeyValues keyValues{&store, nullptr};
    SliceHolder holder;
};

TEST_F(FeedbackRequests, LoadingWhileSignedOutClearsAndSendsNothing) {
    holder.slice = test::baseSlice();
    // Leftovers of an earlier sign-in: a ticket, a selection and an error. All three have to go,
    // and at once, as no answer will come.
    holder.slice.feedback.tickets = makeFeedbackTicketList({ticketWith("T1")});
    holder.slice.feedback.selectedTicketId = "T1";
    holder.slice.feedback.errorText = "e";
    loadFeedbackTickets(ports(), holder.slice, holder.applier());
    EXPECT_TRUE(http.started().empty());
    EXPECT_TRUE(holder.slice.feedback.tickets->empty());
    EXPECT_EQ(holder.slice.feedback.selectedTicketId, "");
    EXPECT_EQ(holder.slice.feedback.errorText, "");
}

TEST_F(FeedbackRequests, LoadingKeepsOrMovesTheSelection) {
    struct Case {
        const char* name;
        std::string selected;
        std::string body;
        std::vector<std::string> listed;
        std::string selectedAfter;
    };
    // The selection stays if its ticket is in the new list, moves to the first ticket if not, and
    // becomes empty with an empty list. The list is accepted inside an object with "data" and as a
    // bare array. In the last row, the number 7 and an object without an id are left out and T4
    // remains.
    const Case cases[] = {
        {"still listed",
         "T2",
         "{\"ok\":true,\"data\":[" + ticketJson("T1") + "," + ticketJson("T2") + "]}",
         {"T1", "T2"},
         "T2"},
        {"gone: the first",
         "T9",
         "{\"ok\":true,\"data\":[" + ticketJson("T1") + "," + ticketJson("T2") + "]}",
         {"T1", "T2"},
         "T1"},
        {"none before: the first", "", "[" + ticketJson("T3") + "]", {"T3"}, "T3"},
        {"empty list: none", "T1", R"({"ok":true,"data":[]})", {}, ""},
        {"unreadable tickets are left out",
         "",
         "[7,{\"type\":\"other\"}," + ticketJson("T4") + "]",
         {"T4"},
         "T4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SliceHolder local;
        local.slice = signedInSlice();
        local.slice.feedback.selectedTicketId = c.selected;
        local.slice.feedback.errorText = "old";
        // The rows share one client, so the number of requests so far is the index the next one
        // will get.
        std::size_t index = http.started().size();
        loadFeedbackTickets(ports(), local.slice, local.applier());
        // The old error goes when the load starts, before an answer has come.
        EXPECT_EQ(local.slice.feedback.errorText, "");
        const HttpRequest& sent = request(index);
        EXPECT_EQ(sent.method, HttpMethod::Get);
        EXPECT_EQ(sent.url, "https://account.test/api/client/feedback-tickets?take=50");
        EXPECT_EQ(header(sent, "Authorization"), "Bearer token-1");
        answer(index, 200, c.body);
        EXPECT_EQ(ids(local.slice.feedback), c.listed);
        EXPECT_EQ(local.slice.feedback.selectedTicketId, c.selectedAfter);
    }
}

TEST_F(FeedbackRequests, AFailedLoadKeepsTheListAndShowsWhy) {
    struct Case {
        int status;
        const char* body;
        const char* error;
    };
    // An empty body leads to a text with the status code, and a message from the service is shown
    // as it is. The last row answers 200, but its data is an object and not a list, which counts
    // as a failed load and not as an empty list.
    const Case cases[] = {
        {503, "", "会员服务暂不可用，错误码 503。"},
        {401, R"({"error":{"message":{"zh-CN":"登录状态已失效，请重新登录。"}}})",
         "登录状态已失效，请重新登录。"},
        {200, R"({"ok":true,"data":{"tickets":[]}})", "反馈工单加载失败。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        SliceHolder local;
        local.slice = signedInSlice();
        local.slice.feedback.tickets = makeFeedbackTicketList({ticketWith("T1")});
        local.slice.feedback.selectedTicketId = "T1";
        std::size_t index = http.started().size();
        loadFeedbackTickets(ports(), local.slice, local.applier());
        answer(index, c.status, c.body);
        EXPECT_EQ(ids(local.slice.feedback), std::vector<std::string>{"T1"});
        EXPECT_EQ(local.slice.feedback.selectedTicketId, "T1");
        EXPECT_EQ(local.slice.feedback.errorText, c.error);
    }
}

TEST_F(FeedbackRequests, AListAskedForUnderAnotherSignInIsDropped) {
    holder.slice = signedInSlice();
    loadFeedbackTickets(ports(), holder.slice, holder.applier());
    // The user signs out while the request is open. The answer that follows is a good one, but it
    // belongs to the earlier sign-in, and applying it would show that account's tickets after the
    // sign-out.
    holder.slice = signOut(holder.slice, loop, random);
    answer(0, 200, "[" + ticketJson("T1") + "]");
    EXPECT_TRUE(holder.slice.feedback.tickets->empty());
}

TEST_F(FeedbackRequests, CreatingSendsTheFieldsInOrder) {
    holder.slice = signedInSlice("en-US");
    // Refers into the holder's slice, so the lines below edit the very state that is submitted.
    FeedbackDraft& draft = holder.slice.feedback.draft;
    draft.type = "tool_request";
    draft.content = "  two words \n";
    draft.contact = "  ada@example.com ";
    draft.toolId = "batch-rename";
    // Only the images are taken from the result. The call starts from an empty state, so its whole
    // draft would wipe out the fields set above.
    draft.attachments = addAttachments({}, {imageFile("png", 30, "a.png"), imageFile("gif", 20)},
                                       AttachmentTarget::NewTicket, "en-US", loop, random)
                            .draft.attachments;
    holder.slice.feedback.errorText = "e";
    holder.slice.feedback.noticeText = "n";
    ASSERT_TRUE(submitFeedbackTicket(ports(), holder.slice, holder.applier()));
    EXPECT_TRUE(holder.slice.feedback.feedbackSubmitting);
    EXPECT_EQ(holder.slice.feedback.errorText, "");
    EXPECT_EQ(holder.slice.feedback.noticeText, "");
    // While the first submission is under way, a second is refused; the count below stays at one,
    // so a double click makes no second ticket.
    EXPECT_FALSE(submitFeedbackTicket(ports(), holder.slice, holder.applier()));

    ASSERT_EQ(http.started().size(), 1u);
    const HttpRequest& sent = request(0);
    EXPECT_EQ(sent.method, HttpMethod::Post);
    EXPECT_EQ(sent.url, "https://account.test/api/client/feedback-tickets");
    EXPECT_EQ(header(sent, "Authorization"), "Bearer token-1");
    EXPECT_EQ(header(sent, "Accept"), "application/json");
    // A multipart content type has to name the boundary, which is chosen when the body is encoded,
    // so the request itself sets none.
    EXPECT_EQ(header(sent, "Content-Type"), std::nullopt);
    const FormBody& form = std::get<FormBody>(sent.body);
    // Five text fields and two images. The text parts have no file name, and that is what tells
    // them from the files.
    ASSERT_EQ(form.size(), 7u);
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_FALSE(form[i].fileName) << form[i].name;
        fields.emplace_back(form[i].name, form[i].data);
    }
    // Content and contact arrive trimmed, while the space inside "two words" stays. clientContext
    // is one field that holds JSON as text and is compared as a string, so the order of its keys
    // counts as well.
    EXPECT_EQ(
        fields,
        (std::vector<std::pair<std::string, std::string>>{
            {"content", "two words"},
            {"type", "tool_request"},
            {"contact", "ada@example.com"},
            {"toolId", "batch-rename"},
            {"clientContext",
             R"({"deviceId":"KL-WIN-0123456789ABCDEF","hubVersion":"0.1.0","locale":"en-US","platform":"windows"})"},
        }));
    EXPECT_EQ(form[5].name, "attachments");
    EXPECT_EQ(form[5].fileName, "a.png");
    EXPECT_EQ(form[5].contentType, "image/png");
    EXPECT_EQ(form[5].data, test::imageBytes("png", 30));
    // This image was made without a name, and shot.gif is what imageFile then calls it.
    EXPECT_EQ(form[6].fileName, "shot.gif");
    EXPECT_EQ(form[6].contentType, "image/gif");
}

TEST_F(FeedbackRequests, BlankContactAndNoToolAreLeftOut) {
    FeedbackDraft draft;
    draft.content = "ok";
    // Nothing but ordinary and ideographic spaces, so it is empty once trimmed. An empty contact
    // or tool is left out, not sent as an empty part; the type was not set either, but it is
    // always sent.
    draft.contact = " \u3000 ";
    std::vector<std::string> names;
    for (const FormPart& part : feedbackTicketForm(draft, "KL-WIN-1", "zh-CN")) {
        names.push_back(part.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"content", "type", "clientContext"}));
}

TEST_F(FeedbackRequests, ACreatedTicketGoesFirstAndEmptiesTheDraft) {
    holder.slice = signedInSlice("en-US");
    // T9 is already listed, behind T0, and the answer brings a ticket with the same id. The old
    // entry has to go, so that the list becomes T9, T0 and does not hold T9 twice.
    holder.slice.feedback.tickets = makeFeedbackTicketList({ticketWith("T0"), ticketWith("T9")});
    holder.slice.feedback.newTicketDialogOpen = true;
    FeedbackDraft& draft = holder.slice.feedback.draft;
    draft.type = "other";
    draft.content = "content";
    draft.contact = "c";
    draft.toolId = "tool";
    draft.attachments = addAttachments({}, {imageFile("png", 30)}, AttachmentTarget::NewTicket,
                                       "en-US", loop, random)
                            .draft.attachments;
    ASSERT_TRUE(submitFeedbackTicket(ports(), holder.slice, holder.applier()));
    answer(0, 201, "{\"ok\":true,\"data\":" + ticketJson("T9") + "}");

    const FeedbackState& f = holder.slice.feedback;
    EXPECT_EQ(ids(f), (std::vector<std::string>{"T9", "T0"}));
    EXPECT_EQ(f.selectedTicketId, "T9");
    // The type is the one field of the draft that survives; text, contact, tool and images are
    // emptied.
    EXPECT_EQ(f.draft.type, "other");
    EXPECT_EQ(f.draft.content, "");
    EXPECT_EQ(f.draft.contact, "");
    EXPECT_EQ(f.draft.toolId, "");
    EXPECT_TRUE(f.draft.attachments.empty());
    EXPECT_EQ(f.noticeText, "Feedback submitted.");
    EXPECT_FALSE(f.newTicketDialogOpen);
    EXPECT_FALSE(f.feedbackSubmitting);
    ASSERT_EQ((*f.tickets)[0].messages.size(), 1u);
    // The attachment described in ticketJson, which shows that the listed ticket is the one from
    // the answer and not the old T9, which had none.
    EXPECT_EQ((*f.tickets)[0].messages[0].attachments,
              (std::vector<FeedbackAttachment>{{"a1", 12}}));
    EXPECT_TRUE(holder.slice.auditLogs.empty());  // feedback never logs
}

TEST_F(FeedbackRequests, AFailedCreateKeepsTheDraft) {
    struct Case {
        int status;
        const char* body;
        const char* error;
    };
    // The message of the service may also come as an array. A body that is not JSON leads to a
    // text with the status code. A 200 whose data has no id is no ticket and counts as a failure
    // too.
    const Case cases[] = {
        {400, R"({"ok":false,"message":["反馈内容至少需要 2 个字符。"]})",
         "反馈内容至少需要 2 个字符。"},
        {500, "oops", "会员服务暂不可用，错误码 500。"},
        {200, R"({"ok":true,"data":{"no":"id"}})", "登录失败，请稍后重试。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        SliceHolder local;
        local.slice = signedInSlice();
        local.slice.feedback.draft.content = "content";
        local.slice.feedback.newTicketDialogOpen = true;
        // A copy made before the call. Comparing the whole draft afterwards catches a change in a
        // field the test does not name.
        FeedbackDraft before = local.slice.feedback.draft;
        std::size_t index = http.started().size();
        ASSERT_TRUE(submitFeedbackTicket(ports(), local.slice, local.applier()));
        answer(index, c.status, c.body);
        EXPECT_EQ(local.slice.feedback.draft, before);
        EXPECT_EQ(local.slice.feedback.errorText, c.error);
        EXPECT_TRUE(local.slice.feedback.newTicketDialogOpen);
        // With the flag down and the dialog still open, the user can send the same text again.
        EXPECT_FALSE(local.slice.feedback.feedbackSubmitting);
    }
}

TEST_F(FeedbackRequests, ReplyingReplacesTheTicketInPlace) {
    holder.slice = signedInSlice();
    // The ticket sits in the middle, so moving it to the front, as happens with a created one,
    // would be noticed. Its id holds a "/" and a "#": unescaped, the first would split the path
    // and the second would cut it off, so they go out as %2F and %23.
    holder.slice.feedback.tickets =
        makeFeedbackTicketList({ticketWith("T0"), ticketWith("a/b#c"), ticketWith("T2")});
    holder.slice.feedback.selectedTicketId = "a/b#c";
    holder.slice.feedback.detailDialogOpen = true;
    holder.slice.feedback.reply.content = "  more detail ";
    ASSERT_TRUE(sendFeedbackReply(ports(), holder.slice, holder.applier()));
    const HttpRequest& sent = request(0);
    EXPECT_EQ(sent.url, "https://account.test/api/client/feedback-tickets/a%2Fb%23c/messages");
    const FormBody& form = std::get<FormBody>(sent.body);
    // No images were added, so the text is the only part; a reply carries no type or client
    // context.
    ASSERT_EQ(form.size(), 1u);
    EXPECT_EQ(form[0].name, "content");
    EXPECT_EQ(form[0].data, "more detail");

    answer(0, 200, "{\"ok\":true,\"data\":" + ticketJson("a/b#c", "user_replied") + "}");
    const FeedbackState& f = holder.slice.feedback;
    EXPECT_EQ(ids(f), (std::vector<std::string>{"T0", "a/b#c", "T2"}));
    EXPECT_EQ((*f.tickets)[1].status, "user_replied");
    EXPECT_EQ(f.reply.content, "");
    EXPECT_EQ(f.noticeText, "补充已发送。");
    EXPECT_TRUE(f.detailDialogOpen);
}

TEST_F(FeedbackRequests, AClosedTicketTakesNoReply) {
    holder.slice = signedInSlice();
    holder.slice.feedback.tickets = makeFeedbackTicketList({ticketWith("T1", "closed")});
    holder.slice.feedback.selectedTicketId = "T1";
    // Long enough that the length cannot be the reason for the refusal; only the closed ticket
    // can.
    holder.slice.feedback.reply.content = std::string(500, 'x');
    EXPECT_FALSE(sendFeedbackReply(ports(), holder.slice, holder.applier()));
    EXPECT_TRUE(http.started().empty());
    // A refused reply must not touch the state at all, not even to clear an old text.
    EXPECT_EQ(holder.updates, 0);
}

// ---------------------------------------------------------------------------------------
// Opening attachments

class OpenAttachment : public FeedbackRequests {
protected:
    // Both come on top of the request fakes: a folder for the image files, and a viewer that
    // records what it is asked to open.
    testing::TempFolder temp;
    test::RecordingImageViewer imageViewer;
};

TEST_F(OpenAttachment, AnImageIsShownFromAPrivateFileThatGoesAfterAMinute) {
    AttachmentViewer viewer(loop, imageViewer, temp.path());
    holder.slice = signedInSlice();
    holder.slice.feedback.errorText = "old";
    openFeedbackAttachment(ports(), holder.slice, FeedbackAttachment{"FA/1#x", 12}, viewer,
                           holder.applier());
    EXPECT_EQ(holder.slice.feedback.errorText, "");
    const HttpRequest& sent = request(0);
    EXPECT_EQ(sent.url, "https://account.test/api/client/feedback-attachments/FA%2F1%23x");
    EXPECT_EQ(header(sent, "Authorization"), "Bearer token-1");
    // The answer is an image and not JSON, so the Accept header that creating a ticket sends is
    // not used here.
    EXPECT_EQ(header(sent, "Accept"), std::nullopt);

    std::string bytes = test::imageBytes("jpeg", 64);
    answer(0, 200, bytes, "image/jpeg");
    ASSERT_EQ(imageViewer.opened.size(), 1u);
    const auto& opened = imageViewer.opened[0];
    EXPECT_EQ(opened.bytes, bytes);
    // The extension follows from the content type of the answer, as neither the id nor the
    // attachment record has one.
    EXPECT_EQ(opened.file.extension(), ".jpg");
    // Modes 0600 for the file and 0700 for its folder, so other users of the machine get no access
    // to the image.
    EXPECT_EQ(opened.filePermissions,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(opened.folderPermissions, std::filesystem::perms::owner_all);
    // Two levels up from the file: the viewer puts a folder of its own between the given one and
    // its files.
    EXPECT_EQ(opened.file.parent_path().parent_path(), temp.path());
    EXPECT_EQ(holder.slice.feedback.errorText, "");

    // The file is still there after 59 seconds and gone at exactly 60. The manual loop runs the
    // timer without any real waiting.
    loop.advance(59s);
    EXPECT_TRUE(std::filesystem::exists(opened.file));
    loop.advance(1s);
    EXPECT_FALSE(std::filesystem::exists(opened.file));
    EXPECT_TRUE(viewer.files().empty());
}

TEST_F(OpenAttachment, FilesStillOpenGoWhenTheViewerIsDestroyed) {
    std::filesystem::path folder;
    {
        // The block ends long before the minute is over, so the timers have not removed anything
        // by then.
        AttachmentViewer viewer(loop, imageViewer, temp.path());
        ASSERT_TRUE(viewer.show(test::imageBytes("png", 10), "image/png").ok());
        // The parameter after the semicolon must not keep the type from being recognised.
        ASSERT_TRUE(viewer.show(test::imageBytes("gif", 10), "image/gif; x=y").ok());
        // Copied, because the path is needed after the viewer is gone.
        folder = viewer.folder();
        EXPECT_EQ(viewer.files().size(), 2u);
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The timers have to go with the viewer, as one that fired later would act on a destroyed
    // object.
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(OpenAttachment, FailuresShowTheirText) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string contentType;
        std::optional<std::string> viewerFailure;
        const char* error;
    };
    // A 200 alone is not enough: a page and an SVG are not opened, whatever the service calls
    // them. A refusal shows the message it brings, or else a text with the status code. In the
    // last row the image is good, but the viewer cannot open it.
    const Case cases[] = {
        {"not an image", 200, "<script>alert(1)</script>", "text/html", std::nullopt,
         "图片附件打开失败。"},
        {"an SVG image", 200, "<svg/>", "image/svg+xml", std::nullopt, "图片附件打开失败。"},
        {"404 without a message", 404, "", "text/plain", std::nullopt,
         "附件暂不可用，错误码 404。"},
        {"403 with a message", 403, R"({"message":"无权查看"})", "application/json", std::nullopt,
         "无权查看"},
        {"no viewer", 200, test::imageBytes("png", 10), "image/png", "no desktop",
         "图片附件打开失败。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each row, also to nullopt, because the rows share this recorder and a failure
        // would otherwise carry over to the next.
        imageViewer.failure = c.viewerFailure;
        AttachmentViewer viewer(loop, imageViewer, temp.path());
        SliceHolder local;
        local.slice = signedInSlice();
        std::size_t index = http.started().size();
        openFeedbackAttachment(ports(), local.slice, FeedbackAttachment{"FA-1", 1}, viewer,
                               local.applier());
        answer(index, c.status, c.body, c.contentType);
        EXPECT_EQ(local.slice.feedback.errorText, c.error);
        // In the last row the viewer gets as far as trying to open the image; after the failure it
        // must not keep a file for it.
        EXPECT_TRUE(viewer.files().empty());
    }
    EXPECT_TRUE(imageViewer.opened.empty());
}

// ---------------------------------------------------------------------------------------
// The view's own changes

TEST(FeedbackView, DialogsAndSelection) {
    FeedbackState state;
    state.errorText = "e";
    state.noticeText = "n";
    state.draft.content = "draft";
    // The functions return a new state and leave this one alone, so the later calls can start from
    // it again.
    FeedbackState opened = openNewTicketDialog(state);
    EXPECT_TRUE(opened.newTicketDialogOpen);
    // Joined so that one check covers both, as the sum is empty only if each text is.
    EXPECT_EQ(opened.errorText + opened.noticeText, "");

    FeedbackState chosen = chooseFeedbackTicket(state, "T4");
    EXPECT_EQ(chosen.selectedTicketId, "T4");
    EXPECT_TRUE(chosen.detailDialogOpen);
    EXPECT_EQ(chosen.errorText + chosen.noticeText, "");

    FeedbackState closed = closeNewTicketDialog(opened);
    closed.errorText = "x";
    // Closes a dialog that is closed already: the new error still goes, and the draft outlasts
    // both closings.
    closed = closeNewTicketDialog(closed);
    EXPECT_EQ(closed.errorText, "");
    EXPECT_EQ(closed.draft.content, "draft");
    EXPECT_EQ(closeTicketDetailDialog(chosen).detailDialogOpen, false);

    // One function edits all the text fields, and the enum value picks the field: ReplyContent
    // goes to the reply, Type to the draft of the new ticket.
    EXPECT_EQ(editFeedbackDraft(state, FeedbackDraftField::ReplyContent, "r").reply.content, "r");
    EXPECT_EQ(editFeedbackDraft(state, FeedbackDraftField::Type, "other").draft.type, "other");
}

}  // namespace
}  // namespace kl
