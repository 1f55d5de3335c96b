// SPDX-License-Identifier: MIT
// Identity, version, serial-number and maintenance operations of the VA20805 on the headset.
#include <cstring>
#include <string>

#include "headset_fixture.h"

namespace quillon::testing {
namespace {

// The tests call the headset's identity, version, serial-number and maintenance operations and
// check two things: what the caller gets back, and which CAPE frames went out for it. A test
// shapes the simulated firmware through its state or an injected error, makes the call, then reads
// the frames sent since the last Mark(). That mark has to come right before the calls being
// counted, because the frame indexes and totals start from it. No I2C chip is attached here, so
// the texts are the ones given without it.
constexpr std::uint32_t kSystem = 0xB32D2300;

class Identity : public HeadsetTest {
protected:
    void SetUp() override { Open(); }
    // Puts a descriptor with length byte `length` (type 3, text 'a', 'b', ...) into the store.
    void StoreDescriptor(std::uint8_t length) {
        // The store is changed directly in the simulation, so this adds no frames to the trace. It
        // is cleared first, or a short descriptor would leave text of an earlier, longer one
        // behind it.
        auto& store = firmware().state().stringStore;
        std::fill(store.begin(), store.end(), 0);
        store[0] = length;
        store[1] = 3;
        // The length byte counts the two header bytes as well, so length 130 means 128 text bytes,
        // the last being 'a' + 127 % 26 = 'x'. The text is filled byte by byte, not in 16-bit
        // units.
        for (std::size_t i = 2; i < length && i < store.size(); ++i) store[i] = static_cast<std::uint8_t>('a' + (i - 2) % 26);
    }
};

TEST_F(Identity, SerialNumberWrittenInPiecesAndReadBack) {
    std::u16string text = u"ABCDEFGHIJKLMNOPQRSTU";  // 21 units = 42 bytes
    // 43 bytes is one more than the first piece can carry: 2 header bytes and 42 text bytes fill
    // 11 words, which with the two leading words make the full 13-word payload. The odd last byte
    // forces a second piece.
    std::vector<std::uint8_t> bytes(43);
    std::memcpy(bytes.data(), text.data(), 42);
    bytes[42] = 'V';
    Mark();
    ASSERT_EQ(device->WriteSerialNumber(reinterpret_cast<const char16_t*>(bytes.data()), 43, nullptr, 0), kOk);
    auto f = Frames();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].header, 0x00CB0001u);
    EXPECT_EQ(f[0].payload, Words({1}));
    EXPECT_EQ(f[1].header, 0x003A000Du);  // 44 bytes: two header bytes and 42 text bytes
    EXPECT_EQ(f[1].payload[0], 3u);
    EXPECT_EQ(f[1].payload[1], 0u);
    // The word is packed low byte first, and its length byte is 43 text bytes + 2 header bytes =
    // 45.
    EXPECT_EQ(f[1].payload[2], 0x0041032Du);  // 45, 3, 'A', 0
    EXPECT_EQ(f[2].header, 0x003A0003u);  // the last text byte at word offset 11
    // Offsets of a write count words: the first piece held 44 bytes, so the next starts at 44 / 4
    // = 11. Reads count bytes instead, as the length-limit test shows.
    EXPECT_EQ(f[2].payload, Words({3, 11, 'V'}));
    EXPECT_EQ(f[3].payload, Words({2}));
    for (const SentFrame& s : f) EXPECT_EQ(s.module, kSystem);

    // Read back: 43 text bytes; the caller's 64 bytes receive them and a 16-bit terminator.
    std::uint8_t out[64];
    // The 0xEE fill proves that the zeros checked below were written by the call and were not
    // there before.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(device->ReadSerialNumber(reinterpret_cast<char16_t*>(out), sizeof out, 0), kOk);
    EXPECT_EQ(std::memcmp(out, bytes.data(), 43), 0);
    EXPECT_EQ(out[43], 0);
    EXPECT_EQ(out[44], 0);
    // A small buffer gets what fits and the terminator.
    std::uint8_t small[8];
    std::memset(small, 0xEE, sizeof small);
    ASSERT_EQ(device->ReadSerialNumber(reinterpret_cast<char16_t*>(small), sizeof small, 0), kOk);
    // Of the 8 bytes, 2 are kept for the terminator, which leaves 6 for text; truncation still
    // answers kOk.
    EXPECT_EQ(std::memcmp(small, bytes.data(), 6), 0);
    EXPECT_EQ(small[6], 0);
    EXPECT_EQ(small[7], 0);
}

TEST_F(Identity, SerialNumberLengthLimits) {
    char16_t buffer[80];
    // 131 stands for 129 text bytes, one above the limit, and 2 for an empty text. 130 is the
    // longest descriptor accepted.
    StoreDescriptor(131);
    EXPECT_EQ(device->ReadSerialNumber(buffer, sizeof buffer, 0), kSerialTooLong);
    StoreDescriptor(2);
    EXPECT_EQ(device->ReadSerialNumber(buffer, sizeof buffer, 0), kSerialTooShort);
    StoreDescriptor(130);
    Mark();
    ASSERT_EQ(device->ReadSerialNumber(buffer, 160, 0), kOk);
    auto f = Frames();
    // One payload holds 13 words = 52 bytes, and 52 + 52 + 26 = 130 covers the whole descriptor,
    // header bytes included.
    ASSERT_EQ(f.size(), 4u);  // the length, then pieces of 52, 52 and 26 bytes
    EXPECT_EQ(f[0].payload, Words({3, 0, 0}));
    EXPECT_EQ(f[1].payload, Words({3, 0, 52}));
    EXPECT_EQ(f[2].payload, Words({3, 52, 52}));
    EXPECT_EQ(f[3].payload, Words({3, 104, 26}));
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(buffer)[127], 'a' + 127 % 26);

    Mark();
    // The size argument is text bytes without the header, so 129 is the first refused. Lines() is
    // checked rather than Frames() to show that no traffic of another kind went out either.
    EXPECT_EQ(device->WriteSerialNumber(buffer, 129, nullptr, 0), kSerialTooLong);
    EXPECT_EQ(device->WriteSerialNumber(buffer, 0, nullptr, 0), kSerialTooShort);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(Identity, SerialNumberFlagSelectsTheTahitiPart) {
    char16_t buffer[16] = {u'x'};
    Mark();
    // Part inactive: "device not found" after the query alone.
    EXPECT_EQ(device->ReadSerialNumber(buffer, sizeof buffer, 2), kDeviceNotFound);
    // The selecting flag differs by direction: 2 on a read, 1 on a write.
    EXPECT_EQ(device->WriteSerialNumber(buffer, 4, nullptr, 1), kDeviceNotFound);
    auto f = Frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].header, 0x05080002u);
    EXPECT_EQ(f[1].header, 0x05080002u);
    // Flag 2 on a write is the VA20805's own store.
    Mark();
    EXPECT_EQ(device->WriteSerialNumber(u"SN", 4, nullptr, 2), kOk);
    EXPECT_EQ(Frames()[0].header, 0x00CB0001u);
}

TEST_F(Identity, VersionTexts) {
    firmware().state().firmwareVersion = {7, 1, 2, 3};
    char text[32];
    ASSERT_EQ(device->DeviceGetFirmwareVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "7.1.2.3");
    ASSERT_EQ(device->DeviceGetFirmwareVersionShortString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "2.0.0.0");
    ASSERT_EQ(device->DeviceGetCurrentPatchVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "00-00-00");
    Mark();
    std::uint32_t version[4];
    ASSERT_EQ(device->GetFirmwareVersion(version), kOk);
    EXPECT_EQ(Frames()[0].header, 0x01030004u);
    EXPECT_EQ(device->GetFirmwareVersion(nullptr), kNullBuffer);
    // The 0 lets no matching command pass first and the 1 fails a single one, so only the next
    // version query is refused.
    firmware().InjectError(kSystem, 0x103, -1, 0, 1);
    EXPECT_EQ(device->DeviceGetFirmwareVersionString(text, sizeof text), kCapeCommandError);
}

// An unset version record (all ones) fits the 28-byte text as signed words, for the headset and
// for the Tahiti part.
TEST_F(Identity, AllOnesVersionsReadAsMinusOne) {
    firmware().state().firmwareVersion = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    firmware().state().tahitiVersion = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    firmware().SetTahitiActive(true);
    char text[28];
    // As unsigned words the text would need 4 * 10 digits, 3 dots and a terminator, 44 bytes in
    // all, and would not fit.
    ASSERT_EQ(device->DeviceGetFirmwareVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "-1.-1.-1.-1");
    ASSERT_EQ(device->DeviceGetTahitiFirmwareVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "-1.-1.-1.-1");
}

TEST_F(Identity, ChipVersionCodeAndText) {
    const std::pair<std::uint32_t, std::uint8_t> versions[] = {{1, 0xA0}, {2, 0xB0}, {3, 0xA0}, {4, 0}, {0, 0}};
    for (auto [word, expected] : versions) {
        firmware().state().firmwareVersion[0] = word;
        // The 0x55 start value shows that an answer of 0 for an unlisted version word is really
        // stored.
        std::uint8_t chip = 0x55;
        ASSERT_EQ(device->GetChipVersion(&chip), kOk);
        EXPECT_EQ(chip, expected) << word;
    }
    std::uint32_t code = 0;
    ASSERT_EQ(device->GetChipCode(&code), kOk);
    EXPECT_EQ(code, 20805u);
    EXPECT_EQ(device->GetPatchCount(), 1);

    char text[16];
    Mark();
    ASSERT_EQ(device->DeviceGetChipCodeString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "CX20805");
    EXPECT_EQ(Frames()[0].header, 0x01030001u);
    EXPECT_EQ(Frames()[0].payload, Words({1}));
    firmware().InjectError(kSystem, 0x103, -1, 0, 1);
    ASSERT_EQ(device->DeviceGetChipCodeString(text, sizeof text), kOk);  // falls back, never fails
    EXPECT_STREQ(text, "CX208xx");
    // The size is checked against a fixed minimum, not the text: 12 bytes would hold either
    // seven-letter answer with its terminator.
    EXPECT_EQ(device->DeviceGetChipCodeString(text, 12), kBufferTooSmall);
    ASSERT_EQ(device->DeviceGetDefaultNameString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "");
}

TEST_F(Identity, ResetReadyAndMaintenance) {
    LogLines log;
    firmware().SetReadyProbeFails(true);
    Mark();
    EXPECT_EQ(device->IsDeviceReady(), 0);
    firmware().SetReadyProbeFails(false);
    EXPECT_EQ(device->IsDeviceReady(), 1);
    ASSERT_EQ(device->ResetDevice(), kOk);
    ASSERT_EQ(device->EepromPrepareForPatch(), kOk);
    ASSERT_EQ(device->StoreControl(), kOk);
    std::uint32_t word = 0;
    ASSERT_EQ(device->ReadSystemWord(&word), kOk);
    EXPECT_EQ(word, firmware().state().systemWord);
    ASSERT_EQ(device->SendLockSequence(), kOk);
    EXPECT_TRUE(firmware().state().locked);

    auto f = Frames();
    // Two ready probes, reset, preparation, store, system word read and the two halves of the lock
    // sequence make eight; a new call above shifts the indexes below.
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0].header, 0x01AF0000u);
    EXPECT_EQ(f[2].header, 0x00AF0000u);
    EXPECT_EQ(f[3].header, 0x00010000u);
    EXPECT_EQ(f[3].module, 0xB72D3300u);
    EXPECT_EQ(f[4].payload, Words({3}));
    EXPECT_EQ(f[5].header, 0x01CC0001u);
    EXPECT_EQ(f[6].header, 0x00CC0004u);
    EXPECT_EQ(f[7].payload, Words({1, 1, 0, 0}));
    EXPECT_EQ(firmware().streamerResets(), 1u);
    EXPECT_TRUE(log.Contains("EepromPrepareForPatch: Reset streamer app"));

    // A refused ready probe clears the flag; a reset sets it again without asking.
    firmware().SetReadyProbeFails(true);
    EXPECT_EQ(device->IsDeviceReady(), 0);
    // The qualified name bypasses the override and asks the base class. The probe is still set to
    // fail, so the 1 after the reset cannot come from it.
    EXPECT_EQ(cape->DoDudurEreVozice::IsDeviceReady(), 0);
    ASSERT_EQ(device->ResetDevice(), kOk);
    EXPECT_EQ(cape->DoDudurEreVozice::IsDeviceReady(), 1);

    // A refused first half of the lock sequence stops it.
    firmware().InjectError(kSystem, 0x0CC, -2, 0, 1);
    Mark();
    EXPECT_EQ(device->SendLockSequence(), kCapeCommandError);
    EXPECT_EQ(Frames().size(), 1u);
}

TEST_F(Identity, TahitiVersionTextsNeedAnActivePart) {
    char text[32];
    Mark();
    // An inactive part is not an error here, unlike in the serial-number calls, which answer
    // kDeviceNotFound.
    ASSERT_EQ(device->DeviceGetTahitiFirmwareVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "0.0.0.0");
    EXPECT_EQ(Frames().size(), 1u);  // the query only
    firmware().SetTahitiActive(true);
    ASSERT_EQ(device->DeviceGetTahitiFirmwareVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "1.0.7.2");
    ASSERT_EQ(device->DeviceGetTahitiBuildString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "MAY2025 B3");
    Mark();
    // The error is tied to command 0x501, so the activity query before it still succeeds and two
    // frames are seen.
    firmware().InjectError(0x7ADB5C00, 0x501, -8, 0, 1);
    EXPECT_EQ(device->DeviceGetTahitiBuildString(text, sizeof text), kCapeCommandError);
    auto f = Frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].header, 0x0501000Du);
    EXPECT_EQ(f[1].payload, Words({1}));
}

}  // namespace
}  // namespace quillon::testing
