// SPDX-License-Identifier: MIT
// The memory-access chip as the device: what it answers to hand-made command reports.
#include "sim/models/memory_chip.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The sum starts at index 1, so the report id in byte 0 is not covered, and it stops before `end`,
// which keeps the checksum byte out of its own sum. Each byte is added as its complement and only
// the low eight bits are kept. For Narrow(0x01, 0x02) that is 0xFE + 0xFD + 0xFF + 0xFF = 0x3F9,
// so the checksum is 0xF9.
std::uint8_t Sum(const Bytes& r, std::size_t end) {
    std::uint32_t s = 0;
    for (std::size_t i = 1; i < end; ++i) s += 0xFFu - r[i];
    return static_cast<std::uint8_t>(s);
}

// A 6-byte command of the 3/6-byte families with its checksum in the last byte; b3 and b4 are
// the two bytes before it (a register pair, or one data byte in b4).
Bytes Narrow(std::uint8_t command, std::uint8_t low, std::uint8_t b3 = 0, std::uint8_t b4 = 0) {
    Bytes r{8, command, low, b3, b4, 0};
    r[5] = Sum(r, 5);
    return r;
}

// Returns the chip's answers to one report; an empty vector means it stayed silent.
std::vector<Bytes> Send(MemoryChip& chip, const Bytes& r) { return chip.HandleOutputReport(r.data(), r.size()); }

TEST(MemoryChip, ReportLengthsPerFamily) {
    // Lengths include the id byte: 33 is the id and 32 data bytes, while 37 is the five header
    // bytes (id, command, length, two address bytes) and the same 32.
    const struct { int family; int in, out; } cases[] = {{0, 3, 6}, {1, 33, 37}, {3, 3, 6}, {4, 33, 37}, {5, 35, 39}, {7, 35, 39}};
    for (const auto& c : cases) {
        MemoryChip chip(c.family);
        EXPECT_EQ(chip.inputReportLength(), c.in) << c.family;
        EXPECT_EQ(chip.outputReportLength(), c.out) << c.family;
    }
}

TEST(MemoryChip, NarrowReadAnswersDataByteAtIndexTwo) {
    MemoryChip chip(0);
    // The address is split over two command bytes: 0x01 in the command byte is the high part and
    // 0x02 the low part, giving 0x0102.
    chip.Memory(ChipSpace::Data)[0x0102] = 0x5A;
    auto answers = Send(chip, Narrow(0x01, 0x02));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Bytes{9, 0, 0x5A}));
}

TEST(MemoryChip, NarrowChecksumIsCheckedAndBadOneGetsNoAnswer) {
    MemoryChip chip(0);
    Bytes r = Narrow(0x01, 0x00);
    // One flipped bit leaves the rest of the command valid, so the checksum alone explains the
    // silence.
    r[5] ^= 0x01;
    EXPECT_TRUE(Send(chip, r).empty());
    EXPECT_EQ(chip.ChecksumFailures(), 1u);
    // A bad checksum on a write leaves the memory as it was.
    Bytes w = Narrow(0x80 | 0x01, 0x00, 0, 0x77);
    w[5] ^= 0xFF;
    EXPECT_TRUE(Send(chip, w).empty());
    EXPECT_EQ(chip.Memory(ChipSpace::Data)[0x0100], 0);
}

TEST(MemoryChip, NarrowWriteIsAnsweredWithTheByteReadBack) {
    MemoryChip chip(3);
    // Bit 0x80 makes it a write and the low bits still carry the high address, so 0xA5 goes to
    // 0x0210.
    auto answers = Send(chip, Narrow(0x80 | 0x02, 0x10, 0, 0xA5));
    EXPECT_EQ(chip.Memory(ChipSpace::Data)[0x0210], 0xA5);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Bytes{9, 0, 0xA5}));

    // A stuck byte tells a read-back from an echo: the chip is sent 0xA5 but must answer the 0x00
    // that the cell really holds.
    chip.StickByte(ChipSpace::Data, 0x0211, 0x00);
    answers = Send(chip, Narrow(0x80 | 0x02, 0x11, 0, 0xA5));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][2], 0x00);
}

TEST(MemoryChip, NarrowRegistersCarryTwoBytesAndEepromIsReadOnly) {
    MemoryChip chip(0);
    // Register write at 0x0020: two data bytes from index 3, answered from index 1.
    auto answers = Send(chip, Narrow(0x80 | 0x40, 0x20, 0x12, 0x34));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Bytes{9, 0x12, 0x34}));
    EXPECT_EQ(chip.Memory(ChipSpace::Registers)[0x20], 0x12);

    chip.Memory(ChipSpace::Eeprom)[0x1FFF] = 0x42;
    // Bit 0x20 selects the EEPROM and the five bits below it hold the high address, so 0x3F with
    // low byte 0xFF reaches 0x1FFF.
    answers = Send(chip, Narrow(0x20 | 0x1F, 0xFF));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][2], 0x42);
    Send(chip, Narrow(0x80 | 0x20 | 0x1F, 0xFF, 0, 0x00));
    EXPECT_EQ(chip.Memory(ChipSpace::Eeprom)[0x1FFF], 0x42);
}

TEST(MemoryChip, WideReadOfEepromAboveSixtyFourKilobytes) {
    MemoryChip chip(1);
    for (int i = 0; i < 32; ++i) chip.Memory(ChipSpace::Eeprom)[0x10020 + i] = static_cast<std::uint8_t>(i + 1);
    Bytes r(37, 0);
    r[0] = 4;
    // Bit 0x10 is address bit 16 and 0x20 selects the EEPROM; with 0x0020 in bytes 3 and 4 the
    // read starts at 0x10020.
    r[1] = 0x10 | 0x20;
    r[2] = 32;
    r[3] = 0x00;
    r[4] = 0x20;
    auto answers = Send(chip, r);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].size(), 33u);
    EXPECT_EQ(answers[0][0], 5);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(answers[0][1 + i], i + 1);
}

TEST(MemoryChip, WideWriteIsSilentAndTheReadCommandReadsItBack) {
    MemoryChip chip(2);
    Bytes w(37, 0);
    w[0] = 4;
    w[1] = 0x40 | 0x20;  // write, EEPROM
    w[2] = 3;
    w[4] = 0x80;
    w[5] = 0xDE;
    w[6] = 0xAD;
    w[7] = 0xBE;
    EXPECT_TRUE(Send(chip, w).empty());
    EXPECT_EQ(chip.Memory(ChipSpace::Eeprom)[0x82], 0xBE);
    // Clearing 0x40 turns the same report into a read of the same three bytes. Answer data starts
    // at index 1, so the third byte is at index 3.
    w[1] = 0x20;
    auto answers = Send(chip, w);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][1], 0xDE);
    EXPECT_EQ(answers[0][3], 0xBE);
}

TEST(MemoryChip, WideSelectorRegistersAndProgramMemory) {
    MemoryChip chip(6);
    Bytes w(39, 0);
    w[0] = 4;
    // With 0x80 set, bits 0x08 and 0x10 belong to the selector instead of choosing program memory
    // and address bit 16. The data then starts at index 4, one earlier than in an addressed write.
    w[1] = 0x80 | 0x40 | (3 << 3);  // registers, write, selector 3, no length byte
    w[4] = 0xCA;
    w[5] = 0xFE;
    EXPECT_TRUE(Send(chip, w).empty());
    // Each selector covers two registers, so selector 3 lands in 6 and 7.
    EXPECT_EQ(chip.SelectorRegisters()[6], 0xCA);
    EXPECT_EQ(chip.SelectorRegisters()[7], 0xFE);

    chip.Memory(ChipSpace::Program)[0x0005] = 0x99;
    Bytes r(39, 0);
    r[0] = 4;
    r[1] = 0x08;
    r[2] = 1;
    r[4] = 0x05;
    auto answers = Send(chip, r);
    ASSERT_EQ(answers.size(), 1u);
    // The answer has the full report length although one byte was asked for.
    EXPECT_EQ(answers[0].size(), 35u);
    EXPECT_EQ(answers[0][1], 0x99);
}

TEST(MemoryChip, ForeignIdsOversizedChunksAndSilence) {
    MemoryChip chip(1);
    Bytes r(37, 0);
    r[0] = 6;
    r[2] = 1;
    EXPECT_TRUE(Send(chip, r).empty());
    r[0] = 4;
    r[2] = 33;  // more than an answer carries
    EXPECT_TRUE(Send(chip, r).empty());
    r[2] = 1;
    // The first read after this call is answered and the second is not. All four reports count as
    // received, the ignored ones included.
    chip.SilenceAfter(1);
    EXPECT_EQ(Send(chip, r).size(), 1u);
    EXPECT_TRUE(Send(chip, r).empty());
    EXPECT_EQ(chip.Received().size(), 4u);
}

}  // namespace
}  // namespace quillon::sim
