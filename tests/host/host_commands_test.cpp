// The command dispatcher and the in-process bridge, on real files and processes.

#include "host/host_commands.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host/in_process_bridge.h"
#include "platform/manual_loop.h"
#include "platform/worker.h"
#include "recorder_support.h"
#include "test_support.h"

namespace kl::host {
namespace {

namespace fs = std::filesystem;
using testing::argRecorder;
using testing::environmentWithDataHome;
using testing::readBytes;
using testing::recordNames;
using testing::TempFolder;
using testing::waitForRecording;

// GoogleTest builds a new fixture for each test, so the tests share neither records nor stored
// state. The members are initialised in the order written: temp must stay first because the other
// three take their paths from it.
class Dispatcher : public ::testing::Test {
protected:
    // The recorder folder is passed through a variable of the test process itself, so it has to be
    // set before a test launches a tool. The hub folder is deliberately not created here, because
    // a test reads its absence as proof that nothing was written.
    void SetUp() override {
        fs::create_directories(records);
        testing::setProcessVariable("KL_RECORDER_DIR", pathText(records));
    }

    TempFolder temp;
    fs::path records = temp.path() / "records";
    fs::path hub = temp.path() / "data" / "com.kitelane.hub";
    // Every tool resolves to the recorder, so any launch that got through would leave a
    // record behind.
    HostCommands commands{environmentWithDataHome(
        temp.path() / "data", {{"KITELANE_TOOL_EXE", pathText(argRecorder())}})};
};

TEST_F(Dispatcher, RefusesUnknownNamesAndBadArgumentsBeforeAnythingRuns) {
    const Json validLaunch = {
        {"toolId", "ocr"}, {"entryCommand", "ocr.exe"}, {"launchArgs", Json::array({"a"})}};
    // Both helpers change a copy of the valid launch, so each case spoils one member and the
    // refusal can be put down to that member alone.
    auto without = [&](const char* member) {
        Json args = validLaunch;
        args.erase(member);
        return args;
    };
    auto with = [&](const char* member, Json value) {
        Json args = validLaunch;
        args[member] = std::move(value);
        return args;
    };

    struct Case {
        std::string name;
        Json args;
        std::vector<std::string> mentions;  // texts the refusal must contain
    };
    // Names are matched with case, so the capitalised one is unknown. The braces around "a" and 3
    // build the array ["a", 3], where one element of the wrong type is enough to refuse the
    // launch. Arguments that are not an object are refused as well, even for the read command,
    // which needs none.
    const Case cases[] = {
        {"delete_everything", Json::object(), {"delete_everything"}},
        {"READ_LOCAL_STATE", Json::object(), {"READ_LOCAL_STATE"}},
        {"write_local_state", Json::object(), {"write_local_state", "payload"}},
        {"write_local_state", {{"payload", 42}}, {"write_local_state", "payload"}},
        {"write_local_state", {{"payload", nullptr}}, {"write_local_state", "payload"}},
        {"write_local_state", Json::array({"text"}), {"write_local_state"}},
        {"write_local_state", nullptr, {"write_local_state"}},
        {"launch_tool_process", without("launchArgs"), {"launch_tool_process", "launchArgs"}},
        {"launch_tool_process", with("launchArgs", 3), {"launch_tool_process", "launchArgs"}},
        {"launch_tool_process",
         with("launchArgs", {"a", 3}),
         {"launch_tool_process", "launchArgs"}},
        {"launch_tool_process", with("launchArgs", "a b"), {"launch_tool_process", "launchArgs"}},
        {"launch_tool_process", without("toolId"), {"launch_tool_process", "toolId"}},
        {"launch_tool_process", with("toolId", 7), {"launch_tool_process", "toolId"}},
        {"launch_tool_process", without("entryCommand"), {"launch_tool_process", "entryCommand"}},
        {"launch_tool_process",
         with("entryCommand", Json::object()),
         {"launch_tool_process", "entryCommand"}},
        {"read_local_state", "x", {"read_local_state"}},
    };
    // The refusal must name the command and, where one is at fault, the member, so that a caller
    // can find the mistake from the text.
    for (const Case& c : cases) {
        auto reply = commands.run(c.name, c.args);
        ASSERT_FALSE(reply.ok()) << c.name << " " << c.args.dump();
        for (const std::string& mention : c.mentions) {
            EXPECT_NE(reply.error().find(mention), std::string::npos)
                << reply.error() << " should name " << mention;
        }
    }
    // No write touched the disk.
    EXPECT_FALSE(fs::exists(hub));

    // The same calls with their arguments in order do run. A refused launch that had started
    // the recorder anyway would have left its record by the time this later one has: the
    // folder holds exactly one.
    auto launched = commands.run("launch_tool_process", validLaunch);
    ASSERT_TRUE(launched.ok()) << launched.error();
    const auto pid = launched->at("pid").get<std::uint32_t>();
    // Waiting here gives the comparison below its meaning: the list is read only after the
    // recorder had time to write. Records are named after the process id, so the single expected
    // name is that of this launch.
    EXPECT_TRUE(waitForRecording(records, pid));
    EXPECT_EQ(recordNames(records), std::vector<std::string>{std::to_string(pid)});
    EXPECT_TRUE(commands.run("write_local_state", {{"payload", "{}"}}).ok());
}

TEST_F(Dispatcher, AnswersEachCommandWithItsJsonShape) {
    // Null arguments are accepted here, unlike the string refused in the test above. With nothing
    // stored yet, the answer is a successful null rather than an error.
    auto nothingYet = commands.run("read_local_state", nullptr);
    ASSERT_TRUE(nothingYet.ok());
    EXPECT_TRUE(nothingYet->is_null());

    auto written = commands.run("write_local_state", {{"payload", "{\"v\": 1}"}});
    ASSERT_TRUE(written.ok());
    EXPECT_TRUE(written->is_null());

    auto read = commands.run("read_local_state", Json::object());
    ASSERT_TRUE(read.ok());
    // The stored text comes back as one JSON string and is not parsed, so the space after the
    // colon survives.
    EXPECT_EQ(*read, Json("{\"v\": 1}"));

    // Extra members are ignored.
    auto launched = commands.run(
        "launch_tool_process",
        {{"toolId", "ocr"}, {"entryCommand", "x"}, {"launchArgs", Json::array()}, {"extra", 1}});
    ASSERT_TRUE(launched.ok()) << launched.error();
    ASSERT_TRUE(launched->is_object());
    // Two members exactly, so the extra argument is not echoed back.
    ASSERT_EQ(launched->size(), 2u);
    EXPECT_EQ(launched->begin().key(), "pid");
    EXPECT_TRUE(launched->at("pid").is_number_unsigned());
    // The override from the fixture decides what runs, so the answer names the recorder and not
    // the "x" given as the entry command.
    EXPECT_EQ(launched->at("resolvedCommand"), Json(pathText(argRecorder())));
    EXPECT_TRUE(waitForRecording(records, launched->at("pid").get<std::uint32_t>()));

    // 1048577 is 1024 * 1024 + 1, one byte over the limit.
    auto oversized = commands.run("write_local_state", {{"payload", std::string(1048577, ' ')}});
    ASSERT_FALSE(oversized.ok());
    EXPECT_EQ(oversized.error(), "本地状态内容超过 1MB 限制");
}

TEST_F(Dispatcher, TheBridgeRunsCallsInOrderAndRepliesOnTheLoop) {
    ManualLoop loop;
    InProcessHostBridge bridge(loop, commands);
    std::vector<std::string> replies;
    // The label is captured by value because the returned callback runs after this helper has
    // returned. A success is written as its JSON and a failure with a leading "!", so a null
    // result under w1 gives "w1=null".
    auto record = [&](std::string label) {
        return [&replies, label](HostBridge::Reply reply) {
            replies.push_back(label + "=" + (reply.ok() ? reply->dump() : "!" + reply.error()));
        };
    };

    // The order of the calls is visible in the result: a read that overtook the second write would
    // answer "first" or null. The unknown command at the end shows that a failure takes its turn
    // in the same queue.
    bridge.call("write_local_state", {{"payload", "first"}}, record("w1"));
    bridge.call("write_local_state", {{"payload", "second"}}, record("w2"));
    bridge.call("read_local_state", Json::object(), record("r"));
    bridge.call("no_such_command", Json::object(), record("x"));
    EXPECT_TRUE(replies.empty()) << "replies arrive on the loop, never inside call()";
    EXPECT_FALSE(fs::exists(hub / "local-state.json")) << "commands run on the loop too";

    loop.runPending();
    // One pass over the pending work must deliver the four replies. The check is fatal because the
    // lines below index into the list.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], "w1=null");
    EXPECT_EQ(replies[1], "w2=null");
    EXPECT_EQ(replies[2], "r=\"second\"");
    // rfind with position 0 tests for a prefix, which leaves the wording of the error open.
    EXPECT_EQ(replies[3].rfind("x=!", 0), 0u) << replies[3];
    EXPECT_EQ(readBytes(hub / "local-state.json"), "second");
}

// As the app runs it: the commands run on a worker thread while the loop stands still, and the
// replies still arrive on the loop, in the order of the calls.
TEST_F(Dispatcher, TheBridgeWithAWorkerRunsCallsThereInOrderAndRepliesOnTheLoop) {
    ManualLoop loop;
    ThreadWorker worker;
    // The bridge is declared after the loop and the worker, so it is destroyed before both of
    // them.
    InProcessHostBridge bridge(loop, commands, &worker);
    std::vector<std::string> replies;
    auto record = [&](std::string label) {
        return [&replies, label](HostBridge::Reply reply) {
            replies.push_back(label + "=" + (reply.ok() ? reply->dump() : "!" + reply.error()));
        };
    };

    // From here until the loop is turned below, this thread only waits. Whatever reaches the disk
    // in that time was done by the worker.
    bridge.call("write_local_state", {{"payload", "first"}}, record("w1"));
    bridge.call("write_local_state", {{"payload", "second"}}, record("w2"));
    bridge.call("read_local_state", Json::object(), record("r"));
    bridge.call("no_such_command", Json::object(), record("x"));
    EXPECT_TRUE(replies.empty()) << "replies arrive on the loop, never inside call()";

    // The file is the only sign of progress that can be watched without turning the loop. The
    // condition waits for the second text because the first may be seen on the way. After 20
    // seconds the polling gives up, and the check that follows reports what was found.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(fs::exists(hub / "local-state.json") &&
             readBytes(hub / "local-state.json") == "second") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(readBytes(hub / "local-state.json"), "second")
        << "the writes ran without the loop turning";
    // The list needs no lock because the callbacks run on the thread that turns the loop, which is
    // this one.
    EXPECT_TRUE(replies.empty()) << "no reply before the loop runs";

    // The file shows only that the second write is done. The read and the unknown command may
    // still be with the worker, so the loop is turned until the four replies are in, not just
    // once.
    ASSERT_TRUE(loop.runUntil([&] { return replies.size() == 4; }));
    EXPECT_EQ(replies[0], "w1=null");
    EXPECT_EQ(replies[1], "w2=null");
    EXPECT_EQ(replies[2], "r=\"second\"");
    EXPECT_EQ(replies[3].rfind("x=!", 0), 0u) << replies[3];
}

}  // namespace
}  // namespace kl::host
