// SPDX-License-Identifier: MIT
// Audio and device feature commands as the simulated headset receives them.
#include <cmath>

#include "cape/tahiti_device.h"
#include "headset_fixture.h"

namespace quillon::testing {
namespace {

constexpr std::uint32_t kAudio = 0x8E4A6800;
constexpr std::uint32_t kSystem = 0xB32D2300;
// A header holds the command in its upper half and the number of payload words in its lower half:
// 0x05080002 is command 0x508 with two words.
constexpr std::uint32_t kTahitiQuery = 0x05080002;

// Each test starts with an open device. Mark() begins a new recording window, and Frames() and
// Lines() return what was sent since then, so exact counts hold only for calls made after the last
// Mark().
class Features : public HeadsetTest {
protected:
    void SetUp() override { Open(); }
};

struct AncCase {
    std::uint32_t from, to;
    std::vector<std::uint32_t> payloads;  // of the 0x009 commands, in order
};

TEST_F(Features, SetAncPassesThroughTheMiddleModeWithAPause) {
    // Two pairs take two commands, each through the remaining mode: 0 to 2 goes by 1, and 2 to 1
    // goes by 0. The other pairs listed are sent directly, and 2 to 2 still sends its command.
    const AncCase cases[] = {
        {0, 2, {1, 2}}, {2, 1, {0, 1}}, {2, 0, {0}}, {0, 1, {1}}, {1, 2, {2}}, {2, 2, {2}},
    };
    for (const AncCase& c : cases) {
        // Set in the firmware's state and not through SetANC, so the starting mode costs no
        // command and does not depend on the code under test.
        firmware().state().ancMode = c.from;
        Mark();
        ASSERT_EQ(device->SetANC(c.to), kOk);
        // SetANC asks for the Tahiti part, then reads the mode through GetANC, which asks again.
        auto frames = Frames();
        // Three frames come before the mode commands: two queries and the mode read. So 0 to 2
        // gives five frames in all and 2 to 0 gives four.
        ASSERT_EQ(frames.size(), 3 + c.payloads.size()) << c.from << "->" << c.to;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(frames[i].header, kTahitiQuery);
            EXPECT_EQ(frames[i].module, 0x7ADB5C00u);
            EXPECT_EQ(frames[i].payload, Words({0, 0}));
        }
        EXPECT_EQ(frames[2].header, 0x000A000Du);
        EXPECT_EQ(frames[2].module, kAudio);
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            EXPECT_EQ(frames[3 + i].header, 0x00090001u);
            EXPECT_EQ(frames[3 + i].module, kAudio);
            EXPECT_EQ(frames[3 + i].payload, Words({c.payloads[i]}));
        }
        // Frames 3 and 4 are the two mode commands, and at least one second of the recorded time
        // must lie between them.
        if (c.payloads.size() == 2) {
            EXPECT_GE(frames[4].micros - frames[3].micros, 1000000u);
        }
        EXPECT_EQ(firmware().state().ancMode, c.to);
    }
}

TEST_F(Features, SetAncWithoutCurrentModeSendsOneStep) {
    firmware().state().ancMode = 2;
    // The last two arguments say how many matching commands pass first and how many then fail:
    // here none pass and one fails, so just the mode read is hit. From 2 to 1 would normally send
    // 0 and then 1; with the mode unknown, 1 goes out directly.
    firmware().InjectError(kAudio, 0x00A, -5, 0, 1);
    Mark();
    ASSERT_EQ(device->SetANC(1), kOk);
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].payload, Words({1}));
}

TEST_F(Features, SetAncFailedMiddleStepIs48AndStops) {
    firmware().InjectError(kAudio, 0x009, -3, 0, 1);
    Mark();
    EXPECT_EQ(device->SetANC(2), kCapeCommandError);
    // Two queries, the mode read and the failed middle step. A fifth frame would mean that the
    // target mode was sent in spite of the failure.
    EXPECT_EQ(Frames().size(), 4u);
    // A write error of the middle step is reported as 48 as well.
    firmware().state().ancMode = 0;
    machine.FailWriteCompletion(4, os::err::kAccessDenied);
    EXPECT_EQ(device->SetANC(2), kCapeCommandError);
}

// The range check must come before the query for the Tahiti part, because even that query would
// show up here. Lines() is used and not Frames(), so a report that is no command frame would be
// noticed too.
TEST_F(Features, RangeErrorsSendNothing) {
    Mark();
    EXPECT_EQ(device->SetEQProfile(16), kInvalidParameter);
    EXPECT_EQ(device->SetVoicePrompt(2), kInvalidParameter);
    EXPECT_EQ(device->SetANC(3), kInvalidParameter);
    EXPECT_EQ(device->SetSideTone(2), kInvalidParameter);
    EXPECT_EQ(device->SetParameter31(2), kInvalidParameter);
    EXPECT_EQ(device->SetInvertedFeature(2), kInvalidParameter);
    EXPECT_EQ(device->SelectMode(5), kInvalidParameter);
    EXPECT_TRUE(Lines().empty());  // not one report
}

TEST_F(Features, EqProfileAndVoicePromptShareCommand008) {
    Mark();
    ASSERT_EQ(device->SetEQProfile(15), kOk);
    auto frames = Frames();
    // The first frame is the query for the Tahiti part, the second the command itself.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].header, 0x00070001u);
    EXPECT_EQ(frames[1].payload, Words({15}));
    ASSERT_EQ(device->SetVoicePrompt(0), kOk);

    std::int32_t profile = -1, prompt = -1;
    Mark();
    ASSERT_EQ(device->GetEQProfile(&profile), kOk);
    ASSERT_EQ(device->GetVoicePrompt(&prompt), kOk);
    EXPECT_EQ(profile, 15);
    EXPECT_EQ(prompt, 0);
    frames = Frames();
    // Each getter sends its own query and its own read, so the second does not reuse the first
    // one's reply. The reads are identical, and each getter picks its own value from the answer.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1].header, 0x0008000Du);
    EXPECT_EQ(frames[3].header, frames[1].header);
    EXPECT_EQ(frames[3].module, frames[1].module);
    EXPECT_EQ(frames[3].payload, frames[1].payload);
}

TEST_F(Features, GettersLeaveOutputUntouchedOnFailure) {
    // Without the two counts the error applies to each matching command, so all the getters below
    // fail. The value 77 would show a write by any of them.
    firmware().InjectError(kAudio, 0xFFFFFFFF, -9);
    std::int32_t value = 77;
    EXPECT_EQ(device->GetANC(&value), kCapeCommandError);
    EXPECT_EQ(device->GetSideTone(&value), kCapeCommandError);
    EXPECT_EQ(device->GetEQProfile(&value), kCapeCommandError);
    EXPECT_EQ(device->GetInvertedFeature(&value), kCapeCommandError);
    EXPECT_EQ(value, 77);
    // The firmware error is still active, yet the null pointer decides the result.
    EXPECT_EQ(device->GetANC(nullptr), kNullBuffer);
}

TEST_F(Features, SideToneAndInvertedFeatureRoundTrip) {
    std::int32_t v = -1;
    ASSERT_EQ(device->SetSideTone(1), kOk);
    ASSERT_EQ(device->GetSideTone(&v), kOk);
    EXPECT_EQ(v, 1);
    // The round trip alone would also succeed if neither direction inverted the value, so the word
    // actually sent is checked as well.
    Mark();
    ASSERT_EQ(device->SetInvertedFeature(1), kOk);
    EXPECT_EQ(Frames()[0].payload, Words({0}));  // the firmware's flag is the opposite
    ASSERT_EQ(device->GetInvertedFeature(&v), kOk);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(device->SetInvertedFeature(0), kOk);
    ASSERT_EQ(device->GetInvertedFeature(&v), kOk);
    EXPECT_EQ(v, 0);
}

struct CodeCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture; the device is passed
    // in at the call.
    ResultCode (*call)(IDoDudurEreVoz*);
    std::vector<std::uint32_t> codes;
};

TEST_F(Features, SystemCodes) {
    // For the switches, values other than 0 count as on: 5 and 1 give the same ANC status code. In
    // a sequence the third argument picks the last code, 0xBE38B000 for 0 and 0xBA38B000 for 1.
    // The first two arguments decide what goes before it, which is a single code for (1,1) and two
    // codes for the other rows.
    const CodeCase cases[] = {
        {"ANCStatus(5)", [](IDoDudurEreVoz* d) { return d->SetANCStatus(5); }, {0xBE3BA100}},
        {"ANCStatus(1)", [](IDoDudurEreVoz* d) { return d->SetANCStatus(1); }, {0xBE3BA100}},
        {"ANCStatus(0)", [](IDoDudurEreVoz* d) { return d->SetANCStatus(0); }, {0x9A3BA100}},
        {"AFStatus(1)", [](IDoDudurEreVoz* d) { return d->SetAFStatus(1); }, {0xBAFA6100}},
        {"AFStatus(0)", [](IDoDudurEreVoz* d) { return d->SetAFStatus(0); }, {0x9AFA6100}},
        {"RunFixedCode", [](IDoDudurEreVoz* d) { return d->RunFixedCode(); }, {0x8EEBE300}},
        {"SwitchCode(3)", [](IDoDudurEreVoz* d) { return d->SwitchCode(3); }, {0x591C2D00}},
        {"SwitchCode(0)", [](IDoDudurEreVoz* d) { return d->SwitchCode(0); }, {0x9AFC2D00}},
        {"Sequence(0,0,0)", [](IDoDudurEreVoz* d) { return d->RunCodeSequence(0, 0, 0); },
         {0x9AF8A600, 0x9AF9A600, 0xBE38B000}},
        {"Sequence(1,0,1)", [](IDoDudurEreVoz* d) { return d->RunCodeSequence(1, 0, 1); },
         {0x8A69A600, 0x9AF9A600, 0xBA38B000}},
        {"Sequence(0,2,0)", [](IDoDudurEreVoz* d) { return d->RunCodeSequence(0, 2, 0); },
         {0x8A69A600, 0x9AF8A600, 0xBE38B000}},
        {"Sequence(1,1,1)", [](IDoDudurEreVoz* d) { return d->RunCodeSequence(1, 1, 1); }, {0x8A69A600, 0xBA38B000}},
    };
    for (const CodeCase& c : cases) {
        Mark();
        ASSERT_EQ(c.call(device), kOk) << c.name;
        auto frames = Frames();
        ASSERT_EQ(frames.size(), c.codes.size()) << c.name;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].header, 0x00040001u) << c.name;
            EXPECT_EQ(frames[i].module, kSystem) << c.name;
            EXPECT_EQ(frames[i].payload, Words({c.codes[i]})) << c.name;
        }
    }
    // The sequence stops at the first failure and returns it.
    firmware().InjectError(kSystem, 0x004, -2, 1, 1);
    Mark();
    EXPECT_EQ(device->RunCodeSequence(0, 0, 0), kCapeCommandError);
    // Arguments (0,0,0) stand for three codes. The first passes, the second fails, and the third
    // is not sent.
    EXPECT_EQ(Frames().size(), 2u);
}

TEST_F(Features, FixedPointSets) {
    Mark();
    // Values are scaled by 2^23, so 1.5 becomes 0x00C00000 and -1.5 becomes 0xFF400000. 300 and
    // -300 are outside the range and saturate, while -256 is exactly -2^31 and just fits. The last
    // two words are not arguments; they hold 1.0, that is 0x00800000.
    ASSERT_EQ(device->WriteFixedPointSet0(300.0, -300.0, 1.5, -256.0, 0.0, -1.5), kOk);
    ASSERT_EQ(device->WriteFixedPointSet1(0, 0, 0, 0, 0, 0), kOk);
    ASSERT_EQ(device->WriteFixedPointSet2(0, 0, 0, 0, 0, 0), kOk);
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].header, 0x00C70008u);
    EXPECT_EQ(frames[0].payload, Words({0x7FFFFFFF, 0x80000000, 0x00C00000, 0x80000000, 0, 0xFF400000, 0x00800000,
                                        0x00800000}));
    EXPECT_EQ(frames[1].header, 0x00C70009u);
    // Sets 1 and 2 add a ninth word with their number; set 0 has eight words and carries none.
    EXPECT_EQ(frames[1].payload, Words({0, 0, 0, 0, 0, 0, 0x00800000, 0x00800000, 1}));
    EXPECT_EQ(frames[2].header, 0x00C70009u);
    EXPECT_EQ(frames[2].payload[8], 2u);
    EXPECT_EQ(ToCapeFixedPoint(255.99999999), 0x7FFFFFFF);
    EXPECT_EQ(ToCapeFixedPoint(256.0), 0x7FFFFFFF);  // 2^31 does not fit: saturates
    // NaN needs a result of its own, since converting it to an integer is undefined in C++.
    EXPECT_EQ(ToCapeFixedPoint(std::nan("")), 0);
}

TEST_F(Features, IndexedWordsToleratesAMissingSecondValue) {
    std::int32_t a = -1, b = -1;
    ASSERT_EQ(device->ReadIndexedWords(&a, &b), kOk);
    EXPECT_EQ(a, 0x11);
    EXPECT_EQ(b, 0x22);
    // The second value is optional: when the firmware does not have it, the call still succeeds
    // and leaves `b` as it was. Other failures of the second query are reported, as the injected
    // one below shows.
    firmware().state().secondIndexedAvailable = false;
    a = b = -1;
    EXPECT_EQ(device->ReadIndexedWords(&a, &b), kOk);
    EXPECT_EQ(a, 0x11);
    EXPECT_EQ(b, -1);
    firmware().InjectError(kSystem, 0x0CD, -7, 1, 1);  // the second query fails otherwise
    EXPECT_EQ(device->ReadIndexedWords(&a, &b), kCapeCommandError);
}

TEST_F(Features, SettingModules) {
    Mark();
    // The arguments are chosen to show how each call narrows its value: -1 travels as 0xFFFFFFFF,
    // 0x1234 is cut to its low byte 0x34 by WriteByteSetting, and the switch values 9 and 7 are
    // both sent as 1.
    ASSERT_EQ(device->WriteWordPair(-1, 5), kOk);
    ASSERT_EQ(device->WriteByteSetting(0x1234), kOk);
    ASSERT_EQ(device->WriteWordSetting(0x1234), kOk);
    ASSERT_EQ(device->WriteSwitch(9), kOk);
    ASSERT_EQ(device->SelectModeFlag(7), kOk);
    ASSERT_EQ(device->WriteModeParameters(1, 2, 3, 4, 5), kOk);
    ASSERT_EQ(device->WriteSystemValue(-2), kOk);
    auto f = Frames();
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0].header, 0x00400002u);
    EXPECT_EQ(f[0].module, 0xD308632Cu);
    EXPECT_EQ(f[0].payload, Words({0xFFFFFFFF, 5}));
    EXPECT_EQ(f[1].module, 0xE32B6600u);
    EXPECT_EQ(f[1].payload, Words({0x34}));
    EXPECT_EQ(f[2].header, 0x00030001u);
    EXPECT_EQ(f[3].module, 0xD3086322u);
    EXPECT_EQ(f[3].payload, Words({1}));
    EXPECT_EQ(f[4].module, 0xAE2B302Fu);
    EXPECT_EQ(f[4].payload, Words({1}));
    EXPECT_EQ(f[5].header, 0x00410005u);
    EXPECT_EQ(f[6].header, 0x00CE0001u);

    std::uint32_t record[7] = {};
    firmware().state().settingRecord = {10, 11, 12, 13, 14, 15};
    ASSERT_EQ(device->ReadSettingRecord(record), kOk);
    // The caller must supply seven words for six values: the first five fill entries 0 to 4, the
    // sixth goes to entry 6, and entry 5 is 0.
    EXPECT_EQ(std::vector<std::uint32_t>(record, record + 7), (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 0, 15}));
    std::uint8_t x = 0, y = 0;
    ASSERT_EQ(device->ReadBytePair(&x, &y), kOk);
    EXPECT_EQ(x, 0x12);
    EXPECT_EQ(y, 0x34);
}

TEST_F(Features, VendorReportIsReport0x30) {
    Mark();
    ASSERT_EQ(device->SendVendorReport(0xAB, 0xCD), kOk);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The report has a fixed length of 62 bytes: its number, the two arguments, and zeros up to
    // the end.
    std::vector<std::uint8_t> expected(62, 0);
    expected[0] = 0x30;
    expected[1] = 0xAB;
    expected[2] = 0xCD;
    EXPECT_EQ(lines[0].bytes, expected);
    ASSERT_EQ(firmware().vendorReports().size(), 1u);
}

TEST_F(Features, Parameter31NeedsTheTahitiPart) {
    Mark();
    EXPECT_EQ(device->SetParameter31(1), kOk);
    std::int32_t v = 55;
    EXPECT_EQ(device->GetParameter31(&v), kOk);
    // Without an active part the getter succeeds but writes nothing, so a caller has to set the
    // variable to a default beforehand.
    EXPECT_EQ(v, 55);
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);  // the two queries, nothing else
    EXPECT_EQ(frames[0].header, kTahitiQuery);
    EXPECT_EQ(frames[1].header, kTahitiQuery);
}

TEST_F(Features, ActiveTahitiPartTakesTheDelegatedFeatures) {
    firmware().SetTahitiActive(true);
    using Call = ResultCode (*)(IDoDudurEreVoz*, std::int32_t*);
    const std::pair<const char*, Call> delegated[] = {
        {"SetEQProfile", [](IDoDudurEreVoz* d, std::int32_t*) { return d->SetEQProfile(3); }},
        {"SetVoicePrompt", [](IDoDudurEreVoz* d, std::int32_t*) { return d->SetVoicePrompt(1); }},
        {"SetANC", [](IDoDudurEreVoz* d, std::int32_t*) { return d->SetANC(2); }},
        {"GetANC", [](IDoDudurEreVoz* d, std::int32_t* o) { return d->GetANC(o); }},
        {"GetVoicePrompt", [](IDoDudurEreVoz* d, std::int32_t* o) { return d->GetVoicePrompt(o); }},
        {"GetEQProfile", [](IDoDudurEreVoz* d, std::int32_t* o) { return d->GetEQProfile(o); }},
        {"SetParameter31", [](IDoDudurEreVoz* d, std::int32_t*) { return d->SetParameter31(1); }},
        {"GetParameter31", [](IDoDudurEreVoz* d, std::int32_t* o) { return d->GetParameter31(o); }},
    };
    for (const auto& [name, call] : delegated) {
        std::int32_t v = 0;
        // Asks the Tahiti object directly first to learn the expected result. This happens before
        // Mark(), so its frames are not counted among those of the call through the owner.
        ResultCode own = call(cape->Tahiti(), &v);
        Mark();
        // The owner answers what the Tahiti object answers, after the query, and never uses
        // the VA20805's own audio command for it.
        EXPECT_EQ(call(device, &v), own) << name;
        auto frames = Frames();
        ASSERT_FALSE(frames.empty()) << name;
        EXPECT_EQ(frames[0].header, kTahitiQuery) << name;
        for (const SentFrame& f : frames) EXPECT_NE(f.module, kAudio) << name;
    }
    // The range check comes first: nothing is asked.
    Mark();
    EXPECT_EQ(device->SetEQProfile(16), kInvalidParameter);
    EXPECT_TRUE(Frames().empty());
    // Side tone is the VA20805's own feature whatever the part does.
    Mark();
    EXPECT_EQ(device->SetSideTone(1), kOk);
    ASSERT_EQ(Frames().size(), 1u);
    EXPECT_EQ(Frames()[0].module, kAudio);
}

}  // namespace
}  // namespace quillon::testing
