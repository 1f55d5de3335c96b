// SPDX-License-Identifier: MIT
// The command path of the VA20805: frames in output report 1, polls with get-input-report,
// status and reply rules, as the simulated headset sees them.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cape/cape_protocol.h"
#include "headset_fixture.h"

namespace quillon::testing {
namespace {

class CommandPath : public HeadsetTest {
protected:
    void SetUp() override {
        Open();
        auto* base = device->QueryInterface("IDoDudurEreVozSendCmd");
        ASSERT_NE(base, nullptr);
        sendCmd = static_cast<IDoDudurEreVozSendCmd*>(base);
        auto* io = device->QueryInterface("IDoDudurEreVozIO");
        ASSERT_NE(io, nullptr);
        raw = static_cast<IDoDudurEreVozIO*>(io);
        Mark();
    }
    void TearDown() override {
        if (sendCmd) sendCmd->Release();
        if (raw) raw->Release();
        HeadsetTest::TearDown();
    }
    // The system word query: command 0x1CC, one payload word.
    ResultCode Query(std::uint8_t* reply, std::int32_t* status) {
        cape::Frame f = cape::Frame::Make(cape::Header(0x1CC, 1), cape::kSystemModule, {0});
        std::uint8_t bytes[60];
        f.ToBytes(bytes);
        return sendCmd->SendCommand(bytes, reply, status);
    }

    IDoDudurEreVozSendCmd* sendCmd = nullptr;
    IDoDudurEreVozIO* raw = nullptr;
    LogLines log;
};

TEST_F(CommandPath, RequestBytesAndReplyAtFirstPoll) {
    std::uint8_t reply[60] = {};
    std::int32_t status = 7;
    std::uint64_t before = machine.NowMicros();
    ASSERT_EQ(Query(reply, &status), kOk);
    // Two exchanges of 1 ms each on the bus, and no 1 ms wait after an answered poll.
    EXPECT_LT(machine.NowMicros() - before, 2500u);
    EXPECT_EQ(status, 0);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].dir, "OUT");
    // 01 00 | 01 00 cc 01 | 00 23 2d b3 | 00 00 00 00 ... (62 bytes)
    std::vector<std::uint8_t> expected(62, 0);
    std::uint8_t head[] = {0x01, 0x00, 0x01, 0x00, 0xcc, 0x01, 0x00, 0x23, 0x2d, 0xb3};
    std::memcpy(expected.data(), head, sizeof head);
    EXPECT_EQ(lines[0].bytes, expected);
    EXPECT_EQ(lines[1].dir, "GET");  // one poll, no wait needed
    EXPECT_EQ(cape::Frame::FromBytes(reply).words[0], 0x81CC0001u);
    EXPECT_EQ(cape::Frame::FromBytes(reply).payload(0), firmware().state().systemWord);
    EXPECT_FALSE(log.Contains("nTries"));
}

TEST_F(CommandPath, ReplyAtPollElevenLogsTheTries) {
    firmware().SetPollsBeforeReply(10);
    std::uint64_t before = machine.NowMicros();
    ASSERT_EQ(Query(nullptr, nullptr), kOk);
    EXPECT_EQ(Count("GET"), 11u);
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::SendCommand(nTries): 0xB (11)"));
    // ten 1 ms waits between the polls
    EXPECT_GE(machine.NowMicros() - before, 10'000u);
}

TEST_F(CommandPath, FirmwareErrorGives48WithStatusAndFrame) {
    firmware().InjectError(0xFFFFFFFF, 0xFFFFFFFF, -1058, 0, 1);
    std::uint8_t reply[60] = {};
    std::int32_t status = 0;
    EXPECT_EQ(Query(reply, &status), kCapeCommandError);
    EXPECT_EQ(status, -1058);
    EXPECT_EQ(cape::Frame::FromBytes(reply).words[0], 0x81CCFBDEu);
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::SendCommand(response.command_id): 0x1CC"));
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::SendCommand(response.app_module_id): 0xB32D2300"));
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::SendCommand(response.num_32b_words)"));
    // both pointers null: the outcome is still the result
    firmware().InjectError(0xFFFFFFFF, 0xFFFFFFFF, -1058, 0, 1);
    EXPECT_EQ(Query(nullptr, nullptr), kCapeCommandError);
}

// Answers the system word query with the largest positive length the header can carry.
class LongAnswer : public sim::CapeCommandPort {
public:
    std::optional<sim::CapeAnswer> Handle(const sim::CapeRequest& r) override {
        if (r.commandId != 0x1CC) return std::nullopt;
        sim::CapeAnswer a = sim::CapeAnswer::Words({0x600D});
        a.wordCount = 0x7FFF;
        return a;
    }
};

TEST_F(CommandPath, LargestPositiveLengthIsNoError) {
    firmware().AttachPort(std::make_shared<LongAnswer>());
    log.Clear();  // the probes at construction logged their -1058 answers
    std::uint8_t reply[60] = {};
    std::int32_t status = 3;
    EXPECT_EQ(Query(reply, &status), kOk);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(cape::Frame::FromBytes(reply).words[0], 0x81CC7FFFu);
    EXPECT_FALSE(log.Contains("response.num_32b_words"));
}

TEST_F(CommandPath, SilentDeviceGives24AfterExactly3000Polls) {
    firmware().SetSilent(1);
    std::int32_t status = 5;
    std::uint8_t reply[60];
    std::memset(reply, 0xEE, sizeof reply);
    EXPECT_EQ(Query(reply, &status), kDeviceReadError);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count("OUT"), 1u);
    EXPECT_EQ(Count("GET"), 3000u);
    EXPECT_EQ(cape::Frame::FromBytes(reply).words[0], 0u);  // the last frame read
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::SendCommand(no reply)"));
}

TEST_F(CommandPath, FailedPollEndsTheExchangeWith24) {
    machine.FailCall(sim::Call::HidD_GetInputReport, os::err::kGenFailure, 2, 1);
    firmware().SetPollsBeforeReply(5);
    EXPECT_EQ(Query(nullptr, nullptr), kDeviceReadError);
    EXPECT_EQ(Count("GET"), 2u);  // two good polls, then the failed one
    EXPECT_FALSE(log.Contains("HidD_GetInputReport"));  // the result alone reports it
}

TEST_F(CommandPath, NullCommandSendsNothing) {
    std::int32_t status = 9;
    EXPECT_EQ(sendCmd->SendCommand(nullptr, nullptr, &status), kInvalidParameter);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(CommandPath, WriteSplitsIntoSixtyByteReports) {
    std::uint8_t data[61];
    for (int i = 0; i < 61; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(raw->Write(data, sizeof data), kOk);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].bytes[0], 1);
    EXPECT_EQ(lines[0].bytes[61], 60);
    std::vector<std::uint8_t> second(62, 0);
    second[0] = 1;
    second[2] = 61;
    EXPECT_EQ(lines[1].bytes, second);
    EXPECT_EQ(raw->Write(nullptr, 4), kNullBuffer);
    EXPECT_EQ(raw->Write(data, 0), kZeroBufferSize);
}

TEST_F(CommandPath, ReadChecksItsBuffer) {
    std::uint8_t buffer[64] = {};
    EXPECT_EQ(raw->Read(nullptr, 60), kNullBuffer);
    EXPECT_EQ(raw->Read(buffer, 0), kZeroBufferSize);
    EXPECT_EQ(raw->Read(buffer, 59), kBufferTooSmall);
    EXPECT_TRUE(Lines().empty());
    ASSERT_EQ(raw->Read(buffer, 64), kOk);
    EXPECT_EQ(Count("GET"), 1u);
}

// A link whose polls follow a script: each entry is the frame a poll returns, or a failed poll.
class ScriptedLink final : public cape::ReportLink {
public:
    std::vector<std::optional<cape::Frame>> polls;
    std::vector<std::vector<std::uint8_t>> written;
    std::size_t next = 0;

    ResultCode LinkWriteOutputReport(const void* buffer, std::uint16_t length, std::uint32_t*) override {
        const auto* b = static_cast<const std::uint8_t*>(buffer);
        written.emplace_back(b, b + length);
        return kOk;
    }
    ResultCode LinkGetInputReport(void* buffer, std::uint16_t length) override {
        auto* b = static_cast<std::uint8_t*>(buffer);
        if (next >= polls.size() || !polls[next++]) {
            std::memset(b + 1, 0xA5, length - 1);  // a failed request may leave anything behind
            return kDeviceReadError;
        }
        polls[next - 1]->ToBytes(b + 2);
        return kOk;
    }
};

// The reply after a failed poll is the frame of the last poll that succeeded.
TEST(CommandExchange, FailedPollKeepsTheLastGoodFrameAsReply) {
    sim::Machine machine;  // the 1 ms wait between polls runs on its clock
    os::ScopedInstall installed(machine);
    cape::Frame pending;
    pending.words = {0x01CC0001, cape::kSystemModule, 0x1234, 0x5678};  // bit 31 clear: no reply yet
    struct Case {
        std::vector<std::optional<cape::Frame>> polls;
        std::uint32_t word0, word2;
    };
    const Case cases[] = {
        {{std::nullopt}, 0, 0},          // the first poll fails: nothing read, zeros
        {{pending, std::nullopt}, 0x01CC0001, 0x1234},
        {{pending, pending, std::nullopt}, 0x01CC0001, 0x1234},
    };
    for (const Case& c : cases) {
        ScriptedLink link;
        link.polls = c.polls;
        const cape::Frame command = cape::Frame::Make(cape::Header(0x1CC, 1), cape::kSystemModule, {7});
        std::uint8_t bytes[60];
        command.ToBytes(bytes);
        std::uint8_t reply[60];
        std::memset(reply, 0xEE, sizeof reply);
        std::int32_t status = 9;
        EXPECT_EQ(cape::SendCommand(link, bytes, reply, &status), kDeviceReadError);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(link.next, c.polls.size());
        ASSERT_EQ(link.written.size(), 1u);
        EXPECT_EQ(link.written[0][0], 1);
        EXPECT_EQ(std::memcmp(link.written[0].data() + 2, bytes, 60), 0);
        const cape::Frame got = cape::Frame::FromBytes(reply);
        EXPECT_EQ(got.words[0], c.word0) << c.polls.size();
        EXPECT_EQ(got.payload(0), c.word2) << c.polls.size();
        EXPECT_EQ(got.payload(2), 0u) << c.polls.size();
    }
}

}  // namespace
}  // namespace quillon::testing
