// SPDX-License-Identifier: MIT
// The Tahiti part serving the audio features and the serial number while the firmware reports
// it active, as the part's module 0x7ADB5C00 receives the commands.
#include <algorithm>
#include <cstring>

#include "cape/tahiti_device.h"
#include "headset_fixture.h"
#include "sim/models/cape_tahiti.h"

namespace quillon::testing {
namespace {

// The module that the part's frames are addressed to. In the headers below, the upper half is the
// command and the lower half the number of payload words: 0x040F0003 is command 0x40F with three
// words. Errors are injected by the command half alone.
constexpr std::uint32_t kTahiti = 0x7ADB5C00;
constexpr std::uint32_t kTahitiQuery = 0x05080002;
constexpr std::uint32_t kGetParameter = 0x050E000D;
constexpr std::uint32_t kSetParameter = 0x040F0003;

// Opens the headset with the part already active and keeps a pointer to the part's model, which
// belongs to the firmware. Requests go through the owner, which first queries whether the part is
// active, and the tests look both at the frames and at the model's state behind them.
class Tahiti : public HeadsetTest {
protected:
    void SetUp() override {
        firmware().SetTahitiActive(true);
        Open();
        part = sim::CapeTahitiModel::Of(firmware());
        ASSERT_NE(part, nullptr);
    }
    // The frames after the owner's query of the part.
    std::vector<SentFrame> PartFrames() const {
        std::vector<SentFrame> out;
        // Only the query is dropped. Frames to other modules stay in, so a request that went
        // elsewhere still upsets the expected count.
        for (const SentFrame& f : Frames())
            if (f.header != kTahitiQuery) out.push_back(f);
        return out;
    }
    // Returns a reference into the model, so a test can preset or check a value without causing
    // frames.
    std::uint32_t& Parameter(std::uint32_t id) { return part->state().parameters[id]; }

    sim::CapeTahitiModel* part = nullptr;
};

TEST_F(Tahiti, EqProfileGoesToThePartAsItsEqWord) {
    // The profiles are the ends of two runs, 0 to 9 and 10 to 15. The words differ only in the top
    // byte, and the values fit a step of 4 per profile: 0x41 + 4 * 9 = 0x65 in the first run and
    // 0x05 + 4 * 5 = 0x19 in the second.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0x410C6500}, {9, 0x650C6500}, {10, 0x050C6500}, {15, 0x190C6500}};
    for (const auto& [profile, word] : cases) {
        Mark();
        ASSERT_EQ(device->SetEQProfile(profile), kOk) << profile;
        // Taken before the profile is read back, so only the query and the set command are
        // counted.
        auto frames = Frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].header, kTahitiQuery);
        EXPECT_EQ(frames[1].header, 0x04090001u);
        EXPECT_EQ(frames[1].module, kTahiti);
        EXPECT_EQ(frames[1].payload, Words({word})) << profile;
        std::int32_t read = -1;
        ASSERT_EQ(device->GetEQProfile(&read), kOk);
        EXPECT_EQ(read, static_cast<std::int32_t>(profile));
    }
    Mark();
    // 16 is the first number past the range and is refused before even the query goes out.
    EXPECT_EQ(device->SetEQProfile(16), kInvalidParameter);
    EXPECT_TRUE(Frames().empty());
    // A refusal of the part comes back as the firmware error.
    firmware().InjectError(kTahiti, 0x409, -5, 0, 1);
    EXPECT_EQ(device->SetEQProfile(3), kCapeCommandError);
}

TEST_F(Tahiti, GetAncReadsParameters27And28) {
    struct Case {
        std::uint32_t p27, p28;
        std::int32_t mode;
    };
    // Parameter 27 decides whether the mode is on at all and 28 then chooses between 1 and 2. Only
    // the value 1 counts as on: with 27 at 2, the mode is 0 even though 28 is set.
    const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {1, 1, 2}, {0, 1, 0}, {2, 1, 0}};
    for (const Case& c : cases) {
        Parameter(27) = c.p27;
        Parameter(28) = c.p28;
        Mark();
        std::int32_t mode = -1;
        ASSERT_EQ(device->GetANC(&mode), kOk);
        EXPECT_EQ(mode, c.mode) << c.p27 << "/" << c.p28;
        auto frames = PartFrames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].header, kGetParameter);
        EXPECT_EQ(frames[0].module, kTahiti);
        EXPECT_EQ(frames[0].payload, Words({27}));
        EXPECT_EQ(frames[1].header, kGetParameter);
        EXPECT_EQ(frames[1].payload, Words({28}));
    }
    // An unreadable parameter 27 is an error, not "off": both are still asked, nothing is stored.
    for (std::uint32_t failing : {0u, 1u}) {
        // The index picks the refused read: 0 hits parameter 27, 1 hits parameter 28.
        firmware().InjectError(kTahiti, 0x50E, -7, failing, 1);
        Mark();
        // A value that is no mode, so a store on the failing path would be seen.
        std::int32_t mode = 77;
        EXPECT_EQ(device->GetANC(&mode), kCapeCommandError) << failing;
        EXPECT_EQ(mode, 77);
        EXPECT_EQ(PartFrames().size(), 2u);
    }
}

TEST_F(Tahiti, SetAncWritesBothParametersThenPauses) {
    Mark();
    ASSERT_EQ(device->SetANC(2), kOk);
    // Read directly after the call on the simulated clock; the distance to the second frame's
    // timestamp is the pause at the end.
    const std::uint64_t end = machine.NowMicros();
    auto frames = PartFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header, kSetParameter);
    // The payload is a word with one bit that differs per parameter, then the parameter number and
    // its value.
    EXPECT_EQ(frames[0].payload, Words({0x00080000, 27, 1}));
    EXPECT_EQ(frames[1].header, kSetParameter);
    EXPECT_EQ(frames[1].payload, Words({0x00400000, 28, 1}));
    EXPECT_GE(end - frames[1].micros, 500'000u);
    std::int32_t mode = -1;
    ASSERT_EQ(device->GetANC(&mode), kOk);
    EXPECT_EQ(mode, 2);

    ASSERT_EQ(device->SetANC(1), kOk);
    EXPECT_EQ(Parameter(27), 1u);
    // Mode 2 left parameter 28 at 1, so mode 1 has to write the 0 and cannot just leave it alone.
    EXPECT_EQ(Parameter(28), 0u);
    ASSERT_EQ(device->SetANC(0), kOk);
    // Parameter 28 is not checked here, because with 27 at 0 the mode reads as 0 whatever 28
    // holds.
    EXPECT_EQ(Parameter(27), 0u);

    // A failed first step stops the sequence, still after the pause.
    firmware().InjectError(kTahiti, 0x40F, -3, 0, 1);
    Mark();
    const std::uint64_t start = machine.NowMicros();
    EXPECT_EQ(device->SetANC(2), kCapeCommandError);
    // The single frame is the refused write of parameter 27; parameter 28 is not sent after it.
    EXPECT_EQ(PartFrames().size(), 1u);
    EXPECT_GE(machine.NowMicros() - start, 500'000u);
    EXPECT_EQ(device->SetANC(3), kInvalidParameter);
}

// The voice prompt is held inverted: switching it off sets the bit 0x00200000 in the part's flags.
TEST_F(Tahiti, VoicePromptAndParameter31RoundTrip) {
    Mark();
    ASSERT_EQ(device->SetVoicePrompt(0), kOk);
    auto frames = PartFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, 0x04270003u);
    EXPECT_EQ(frames[0].payload, Words({1, 0, 0x00200000}));
    std::int32_t on = -1;
    ASSERT_EQ(device->GetVoicePrompt(&on), kOk);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(part->state().flags, 0x00200000u);
    ASSERT_EQ(device->SetVoicePrompt(1), kOk);
    ASSERT_EQ(device->GetVoicePrompt(&on), kOk);
    EXPECT_EQ(on, 1);

    // Parameter 31 takes the low byte and waits for the part.
    Mark();
    const std::uint64_t start = machine.NowMicros();
    // Called on the part itself and not on the owner, so no query precedes it and all frames can
    // be counted. 0x101 goes out as 1.
    ASSERT_EQ(cape->Tahiti()->SetParameter31(0x101), kOk);
    frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Words({0x00100000, 31, 1}));
    EXPECT_GE(machine.NowMicros() - start, 300'000u);
    std::int32_t v = -1;
    ASSERT_EQ(device->GetParameter31(&v), kOk);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(device->SetParameter31(0), kOk);
    EXPECT_EQ(Parameter(31), 0u);
}

// Serial numbers through the owner's operations with the flag that selects the part.
class TahitiSerial : public Tahiti {
protected:
    // The interface takes a char16_t pointer, but the size passed is in bytes, which is how an odd
    // length such as 49 can be written.
    ResultCode Write(const std::vector<std::uint8_t>& bytes) {
        return device->WriteSerialNumber(reinterpret_cast<const char16_t*>(bytes.data()),
                                         static_cast<std::uint32_t>(bytes.size()), nullptr, 1);
    }
    // The values run from 0x30 to 0x57 and repeat every 40 bytes. That does not line up with the
    // 48-byte pieces, so exchanged pieces are noticed, and no byte is zero, so padding can be told
    // from data.
    static std::vector<std::uint8_t> Bytes(std::size_t n) {
        std::vector<std::uint8_t> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x30 + i % 40);
        return b;
    }
};

TEST_F(TahitiSerial, FortyNineBytesGoInTwoPiecesAndTheClosingSequence) {
    const std::vector<std::uint8_t> serial = Bytes(49);
    Mark();
    ASSERT_EQ(Write(serial), kOk);
    auto frames = PartFrames();
    // Two data frames and three closing commands. The first word of the first piece has the padded
    // length in its upper half, 52 = 0x34, and offset 0 in the lower; the continuation carries
    // only its offset, 48.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].header, 0x0438000Du);
    EXPECT_EQ(frames[0].module, kTahiti);
    EXPECT_EQ(frames[0].payload[0], 0x00340000u);
    std::uint8_t first[48];
    for (int i = 0; i < 12; ++i) std::memcpy(first + 4 * i, &frames[0].payload[1 + i], 4);
    EXPECT_EQ(std::memcmp(first, serial.data(), 48), 0);
    EXPECT_EQ(frames[1].header, 0x04380002u);
    EXPECT_EQ(frames[1].payload, Words({48, serial[48]}));  // one data byte, three zero bytes
    EXPECT_EQ(frames[2].header, 0x04360000u);
    EXPECT_EQ(frames[3].header, 0x04390000u);
    EXPECT_EQ(frames[4].header, 0x04370000u);
    // Both pieces together lead to a single commit.
    EXPECT_EQ(part->commits(), 1u);

    // Read back: the part keeps the padded 52 bytes.
    std::vector<std::uint8_t> expected(52, 0);
    std::copy(serial.begin(), serial.end(), expected.begin());
    std::vector<std::uint8_t> read(64, 0xEE);
    Mark();
    // The selecting flag is 2 here and 1 in the other reads; both reach the part.
    ASSERT_EQ(device->ReadSerialNumber(reinterpret_cast<char16_t*>(read.data()), 64, 2), kOk);
    EXPECT_EQ(std::vector<std::uint8_t>(read.begin(), read.begin() + 52), expected);
    EXPECT_EQ(read[52], 0xEE);  // nothing beyond the stored length
    frames = PartFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, Words({0}));
    EXPECT_EQ(frames[1].payload, Words({48}));
}

TEST_F(TahitiSerial, FullLengthRoundTripAndLengthLimits) {
    const std::vector<std::uint8_t> serial = Bytes(128);
    Mark();
    ASSERT_EQ(Write(serial), kOk);
    auto frames = PartFrames();
    // 128 bytes go as 48, 48 and 32, followed by the three closing commands. The last data header
    // counts 9 words: the offset and eight words of data.
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0].header, 0x0438000Du);
    EXPECT_EQ(frames[0].payload[0], 128u << 16);
    EXPECT_EQ(frames[1].header, 0x0438000Du);
    EXPECT_EQ(frames[1].payload[0], 48u);
    EXPECT_EQ(frames[2].header, 0x04380009u);
    EXPECT_EQ(frames[2].payload[0], 96u);
    EXPECT_EQ(part->state().serial, serial);

    std::vector<std::uint8_t> read(128, 0);
    Mark();
    ASSERT_EQ(device->ReadSerialNumber(reinterpret_cast<char16_t*>(read.data()), 128, 1), kOk);
    EXPECT_EQ(read, serial);
    EXPECT_EQ(PartFrames().size(), 3u);  // 48, 52 and 28 bytes

    Mark();
    // One byte above the limit and an empty serial are both refused before any command reaches the
    // part.
    EXPECT_EQ(Write(Bytes(129)), kSerialTooLong);
    EXPECT_EQ(Write({}), kSerialTooShort);
    EXPECT_TRUE(PartFrames().empty());
    // A refused commit is the operation's result.
    firmware().InjectError(kTahiti, 0x439, -9, 0, 1);
    EXPECT_EQ(Write(Bytes(8)), kCapeCommandError);
    // The data pieces were sent, yet the stored serial is still the old one: without an accepted
    // commit they do not replace it.
    EXPECT_EQ(part->state().serial, serial);
}

TEST_F(TahitiSerial, ReadChecksTheStoredLengthBeforeTouchingTheBuffer) {
    struct Case {
        std::size_t stored;
        std::uint32_t size;
        ResultCode rc;
    };
    const Case cases[] = {{200, 256, kSerialTooLong}, {16, 8, kBufferTooSmall}, {0, 64, kSerialTooShort}};
    for (const Case& c : cases) {
        // Set in the model directly, since 200 bytes or none could not be stored through Write.
        part->state().serial = Bytes(c.stored);
        std::vector<std::uint8_t> buffer(c.size, 0xAB);
        Mark();
        EXPECT_EQ(device->ReadSerialNumber(reinterpret_cast<char16_t*>(buffer.data()), c.size, 1), c.rc) << c.stored;
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(c.size, 0xAB));
        // One read is enough for the decision, as its reply already tells the stored length. The
        // 200-byte serial is refused although the 256-byte buffer would hold it.
        EXPECT_EQ(PartFrames().size(), 1u);
    }
}

TEST_F(TahitiSerial, ContinuationWithoutDataEndsTheReadWith24) {
    // 100 bytes need a continuation after the first 48. An empty answer makes no progress, so it
    // has to end the read with an error.
    part->state().serial = Bytes(100);
    part->SetEmptyContinuations(true);
    std::vector<std::uint8_t> buffer(128, 0xAB);
    Mark();
    EXPECT_EQ(device->ReadSerialNumber(reinterpret_cast<char16_t*>(buffer.data()), 128, 1), kDeviceReadError);
    auto frames = PartFrames();
    ASSERT_EQ(frames.size(), 2u);  // the first read and one continuation, no loop
    EXPECT_EQ(frames[1].payload, Words({48}));
    // What arrived is kept, zeros behind it up to the stored length.
    std::vector<std::uint8_t> expected = Bytes(48);
    expected.resize(100, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 100), expected);
    EXPECT_EQ(buffer[100], 0xAB);
}

// The flag is cleared after opening and still takes effect, as the owner asks again for each
// request. The equalizer then goes to the owner's own module, while a serial read that names the
// part has no fallback and fails.
TEST_F(Tahiti, InactivePartLeavesTheRequestsWithTheOwner) {
    firmware().SetTahitiActive(false);
    Mark();
    ASSERT_EQ(device->SetEQProfile(10), kOk);
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].module, 0x8E4A6800u);
    EXPECT_EQ(Parameter(87), 0u);
    std::uint8_t buffer[16];
    EXPECT_EQ(device->ReadSerialNumber(reinterpret_cast<char16_t*>(buffer), sizeof buffer, 1), kDeviceNotFound);
}

// Builds its own machine in place of the fixture, so that the releases and the final handle count
// are under the test's control. The machine must be installed before Connect.
TEST(TahitiLifetime, ReleasedWithItsOwnerClosingEveryHandleOnce) {
    sim::Machine machine;
    os::ScopedInstall installed(machine);
    sim::AddHeadset(machine);
    ResultCode code = kOk;
    IDoDudurEreVoz* device = Connect(CreateDeviceObject, kDeviceTypeVA20805, 0, 0, &code);
    ASSERT_NE(device, nullptr);
    auto* cape = dynamic_cast<DoDudurEreVoz20805*>(device);
    ASSERT_NE(cape->Tahiti(), nullptr);
    HidInterfaceInfo own, part;
    ASSERT_EQ(device->GetInterfaceInfo(0, &own), kOk);
    ASSERT_EQ(cape->Tahiti()->GetInterfaceInfo(0, &part), kOk);
    EXPECT_EQ(part.writeHandle, own.writeHandle);  // the part talks through the owner's handles
    EXPECT_EQ(part.devicePath, own.devicePath);
    device->Release();
    device->Release();
    // The part borrows the owner's handles and is not released separately here, so the count
    // reaches 0 through the owner alone.
    EXPECT_EQ(machine.OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace quillon::testing
