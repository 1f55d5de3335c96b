// SPDX-License-Identifier: MIT
// The bootloader link on the simulated headset: single and burst transfers with the Tahiti
// part's register window, and the loader's mailbox exchange.
#include <gtest/gtest.h>

#include <cstring>

#include "cape/tahiti_fixture.h"
#include "cape/tahiti_link.h"
#include "formats/fletcher32.h"

namespace quillon::testing {
namespace {

using TahitiLinkTest = TahitiTest;

// A request carries a target, a sub-address and a byte count, then at most ten data words. So 44
// bytes split into 40 at 16 and 4 at 16 + 40 = 56, and the low half of each header counts the
// payload words: 13 and 3 + 1 = 4.
TEST_F(TahitiLinkTest, BurstOf44BytesAtSixteenIsTwoWriteRequests) {
    std::uint8_t data[44];
    for (std::uint32_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(tahiti->i2c_burst_write(16, 44, data), kOk);

    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].header, 0x00D4000Du);  // 3 + 10 words
    EXPECT_EQ(writes[0].target, kTarget);
    EXPECT_EQ(writes[0].subAddress, 16u);
    EXPECT_EQ(writes[0].bytes, 40u);
    EXPECT_EQ(writes[0].words[0], 0x04030201u);
    EXPECT_EQ(writes[1].header, 0x00D40004u);
    EXPECT_EQ(writes[1].subAddress, 56u);
    EXPECT_EQ(writes[1].bytes, 4u);
    // The last four bytes are 41 to 44, 0x29 to 0x2C, packed with the lowest address in the low
    // byte.
    EXPECT_EQ(writes[1].words[0], 0x2C2B2A29u);
    // The frames only show what was sent; this checks that the part's register took it.
    EXPECT_EQ(part->Word(56), 0x2C2B2A29u);

    // Read back through the same window, again in two pieces.
    Mark();
    std::uint8_t back[44] = {};
    ASSERT_EQ(tahiti->i2c_burst_read(16, 44, back), kOk);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    const auto reads = I2c();
    ASSERT_EQ(reads.size(), 2u);
    // A read request has the same 13-word size as a full write although it brings no data.
    EXPECT_EQ(reads[0].header, 0x01D4000Du);
    EXPECT_EQ(reads[0].bytes, 40u);
    EXPECT_EQ(reads[1].subAddress, 56u);
    EXPECT_EQ(reads[1].bytes, 4u);
}

// Each row breaks one rule: 6 bytes go to the aligned address 0, and the aligned length 8 goes to
// address 2. An empty burst is a success, not an error, but is equally silent on the bus. In the
// last two rows 0x40000001 words are 0x100000004 bytes, which 32 bits cut to 4, so the limit has
// to be tested on the word count.
TEST_F(TahitiLinkTest, RefusedTransfersSendNothing) {
    std::uint8_t bytes[64] = {};
    // One word more than a single transfer may carry, so the eleven-word cases have a buffer of
    // the size they claim.
    std::uint32_t words[11] = {};
    struct Case {
        const char* what;
        ResultCode (*run)(DoDudurEreVozTahiti*, std::uint8_t*, std::uint32_t*);
        ResultCode expected;
    } cases[] = {
        {"burst read of 0 bytes", [](DoDudurEreVozTahiti* t, std::uint8_t* b, std::uint32_t*) { return t->i2c_burst_read(0, 0, b); }, kOk},
        {"burst read of 6 bytes", [](DoDudurEreVozTahiti* t, std::uint8_t* b, std::uint32_t*) { return t->i2c_burst_read(0, 6, b); }, kI2cDataNotAligned},
        {"burst write of 6 bytes", [](DoDudurEreVozTahiti* t, std::uint8_t* b, std::uint32_t*) { return t->i2c_burst_write(0, 6, b); }, kI2cDataNotAligned},
        {"burst write at 2", [](DoDudurEreVozTahiti* t, std::uint8_t* b, std::uint32_t*) { return t->i2c_burst_write(2, 8, b); }, kI2cAddressNotAligned},
        {"burst read at 2", [](DoDudurEreVozTahiti* t, std::uint8_t* b, std::uint32_t*) { return t->i2c_burst_read(2, 8, b); }, kI2cAddressNotAligned},
        {"single read of 11 words", [](DoDudurEreVozTahiti* t, std::uint8_t*, std::uint32_t* w) { return t->i2c_sub_read(0, w, 11); }, kInvalidParameter},
        {"single write of 11 words", [](DoDudurEreVozTahiti* t, std::uint8_t*, std::uint32_t* w) { return t->i2c_sub_write(0, w, 11); }, kInvalidParameter},
        {"single read at 6", [](DoDudurEreVozTahiti* t, std::uint8_t*, std::uint32_t* w) { return t->i2c_sub_read(6, w, 1); }, kI2cAddressNotAligned},
        // a count whose byte length wraps past 32 bits is still more than ten words
        {"single read of 2^30 + 1 words", [](DoDudurEreVozTahiti* t, std::uint8_t*, std::uint32_t* w) { return t->i2c_sub_read(0, w, 0x40000001); }, kInvalidParameter},
        {"single write of 2^30 + 1 words", [](DoDudurEreVozTahiti* t, std::uint8_t*, std::uint32_t* w) { return t->i2c_sub_write(0, w, 0x40000001); }, kInvalidParameter},
    };
    for (const Case& c : cases) {
        // Marked for each case, so that a frame sent by one row is not counted against the next.
        Mark();
        EXPECT_EQ(c.run(tahiti, bytes, words), c.expected) << c.what;
        EXPECT_EQ(Count("OUT"), 0u) << c.what;
    }
}

// Ten words are the most a single transfer takes. The window is filled with ten separate writes at
// 100, 104 up to 136, each with its own value, so a shifted or repeated word in the combined read
// would show.
TEST_F(TahitiLinkTest, SingleReadOfTenWordsIsOneRequest) {
    for (std::uint32_t i = 0; i < 10; ++i) {
        std::uint32_t w = 0xA0 + i;
        ASSERT_EQ(tahiti->i2c_sub_write(100 + 4 * i, &w, 1), kOk);
    }
    // Leaves the ten preparing writes out of what I2c() returns.
    Mark();
    std::uint32_t words[10] = {};
    ASSERT_EQ(tahiti->i2c_sub_read(100, words, 10), kOk);
    const auto reads = I2c();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].bytes, 40u);
    EXPECT_EQ(reads[0].subAddress, 100u);
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(words[i], 0xA0 + i);
}

// Both the label and the message text are matched literally, so a change to either string in the
// link has to be made here too.
TEST_F(TahitiLinkTest, MisalignedSingleWriteLogsTheReadWordingUnderItsOwnLabel) {
    LogLines log;
    std::uint32_t w = 0;
    EXPECT_EQ(tahiti->i2c_sub_write(2, &w, 1), kI2cAddressNotAligned);
    EXPECT_TRUE(log.Contains("DoDudurEreVozTahiti::i2c_sub_write"));
    EXPECT_TRUE(log.Contains("I2C read address is NOT 4 bytes aligned"));
    EXPECT_EQ(Count("OUT"), 0u);
}

// A write-sector message: 12 bytes with 4096 bytes of data behind it.
TEST_F(TahitiLinkTest, MessageWithDataIsWrittenDataFirstAndItsFirstWordLast) {
    part->EnterLoader();
    std::vector<std::uint8_t> data(4096);
    // The factor is odd, so the pattern repeats only every 256 bytes. Neighbouring 40-byte pieces
    // start 280 mod 256 = 24 apart in value, and a swapped or misplaced piece cannot pass the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // Declared as words to give the byte views used below four-byte alignment.
    std::uint32_t message[6] = {};
    std::uint32_t reply[7] = {};
    auto* m = reinterpret_cast<std::uint8_t*>(message);
    // Only the command code is set in the first eight bytes; i2c_send supplies the sequence, the
    // length and the checksum.
    m[0] = 0x08;
    m[8] = 3;      // sector 3
    m[10] = 0x00;  // 4096 bytes
    m[11] = 0x10;
    // Taken before the call, because a completed exchange advances the counter by one.
    const std::uint32_t sequence = tahiti->MessageSequence();
    Mark();
    ASSERT_EQ(tahiti->i2c_send(m, 12, reinterpret_cast<std::uint8_t*>(reply), 12, data.data(), 4096, nullptr, 0), kOk);

    const auto writes = Writes();
    // 4096 bytes are 102 pieces of 40 and one of 16, so 103 data writes; the message itself adds
    // two. The data starts at 12, right behind the message, and its last piece lies at 12 + 40 *
    // 102 = 4092.
    ASSERT_EQ(writes.size(), 105u);
    for (std::size_t i = 0; i < 103; ++i) {
        EXPECT_EQ(writes[i].subAddress, 12 + 40 * i) << i;
        EXPECT_EQ(writes[i].bytes, i < 102 ? 40u : 16u) << i;
    }
    // Bytes 4 to 11 go out in one piece, then word 0 alone. Word 0 holds the code and the length
    // and hands the message over, so everything it refers to must already be in the window.
    EXPECT_EQ(writes[103].subAddress, 4u);
    EXPECT_EQ(writes[103].bytes, 8u);
    EXPECT_EQ(writes[104].subAddress, 0u);
    EXPECT_EQ(writes[104].bytes, 4u);

    // Sequence and length are in place before the checksum, which is taken with its own field 0.
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    std::vector<std::uint8_t> zeroed = messages[0].bytes;
    std::memset(zeroed.data() + 4, 0, 4);
    // The message has one byte for the sequence while the counter is wider, so only its low byte
    // is compared.
    EXPECT_EQ(messages[0].sequence, static_cast<std::uint8_t>(sequence));
    EXPECT_EQ(messages[0].length, 12u);
    // The checksum covers the 12 message bytes and not the 4096 bytes of data behind them.
    EXPECT_EQ(messages[0].Param(4), Fletcher32(zeroed.data(), 12));
    EXPECT_EQ(messages[0].data, data);
    // The same data is checked a second time where the part stored it, in the sector named by byte
    // 8 of the message.
    EXPECT_EQ(part->FlashSector(3), data);
    EXPECT_EQ(tahiti->MessageSequence(), sequence + 1);
}

// The 8-byte message of command 1 at sequence 0, written out: 01 00 08 00 and the Fletcher-32 of
// 01 00 08 00 00 00 00 00. Its words 0x0001, 0x0008, 0, 0 from sums 0xFFFF give sum1 0x10008 and
// sum2 0x50017, folded 0x0009 and 0x001C: checksum 0x001C0009. Bytes 4..7 go first, word 0 last.
TEST_F(TahitiLinkTest, MessageBytesOnTheBus) {
    part->EnterLoader();
    // The sequence is byte 1 of the message and enters the checksum, so the literal words below
    // hold for sequence 0 only.
    ASSERT_EQ(tahiti->MessageSequence(), 0u);
    std::uint32_t message[6] = {0x01};
    std::uint32_t reply[7] = {};
    Mark();
    ASSERT_EQ(tahiti->i2c_send(reinterpret_cast<std::uint8_t*>(message), 8, reinterpret_cast<std::uint8_t*>(reply), 12,
                               nullptr, 0, nullptr, 0),
              kOk);
    const auto writes = Writes();
    // Without data there are no writes from offset 8 on: one word with the checksum, then word 0.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].subAddress, 4u);
    EXPECT_EQ(writes[0].words, (std::vector<std::uint32_t>{0x001C0009}));
    EXPECT_EQ(writes[1].subAddress, 0u);
    EXPECT_EQ(writes[1].words, (std::vector<std::uint32_t>{0x00080001}));
}

TEST_F(TahitiLinkTest, AnsweredReplyIsReadWholeThenTheExtraBytes) {
    part->EnterLoader();
    // The third word puts 4 into bytes 10 and 11, matching the four extra bytes requested from
    // i2c_send.
    std::uint32_t message[6] = {0x05, 0, 0x00040000};
    std::uint32_t reply[7] = {};
    std::uint8_t extra[4] = {};
    Mark();
    ASSERT_EQ(tahiti->i2c_send(reinterpret_cast<std::uint8_t*>(message), 12, reinterpret_cast<std::uint8_t*>(reply), 12,
                               nullptr, 0, extra, 4),
              kOk);
    const auto all = I2c();
    // Two writes for the message, at least one poll, the reply and the extra bytes make five. The
    // number of polls is left open, so the two reads of interest are taken from the end.
    ASSERT_GE(all.size(), 5u);
    const auto& last = all[all.size() - 1];
    const auto& body = all[all.size() - 2];
    EXPECT_FALSE(body.write);
    EXPECT_EQ(body.subAddress, 0u);
    EXPECT_EQ(body.bytes, 12u);
    EXPECT_FALSE(last.write);
    // The extra bytes follow the 12-byte reply directly in the window.
    EXPECT_EQ(last.subAddress, 12u);
    EXPECT_EQ(last.bytes, 4u);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(reply)[0], 0x85);  // done, command 5
    EXPECT_EQ(extra[2], 0x04);
}

// One error number of the loader and what the host makes of it. The number arrives as a two's
// complement byte, so -5 is expected as 0xFB and -9 as 0xF7.
struct LoaderErrorCase {
    int number;
    std::uint8_t firstByte;
    ResultCode expected;
    const char* logged;
    std::uint32_t sequenceAfter;
};

class TahitiLoaderErrorTest : public TahitiTest, public ::testing::WithParamInterface<LoaderErrorCase> {};

// After five good exchanges (sequence 0 to 4) the sixth is answered with an error.
TEST_P(TahitiLoaderErrorTest, ErrorReplyMapsToItsCode) {
    const LoaderErrorCase& c = GetParam();
    part->EnterLoader();
    // The fault is tied to command 0x00, which lets the exchanges with command 0x01 below succeed
    // first.
    part->faults().loaderError = sim::TahitiFaults::LoaderError{0x00, c.number, 0, 1};
    std::uint32_t reply[7] = {};
    // Builds a new message for each call, so no header field of an earlier exchange is carried
    // over. The reply is shared and keeps the latest answer for the checks.
    auto send = [&](std::uint8_t code) {
        std::uint32_t message[6] = {code};
        return tahiti->i2c_send(reinterpret_cast<std::uint8_t*>(message), 8, reinterpret_cast<std::uint8_t*>(reply), 12,
                                nullptr, 0, nullptr, 0);
    };
    // Starting from 5 tells the two outcomes apart: an ordinary error advances the sequence to 6,
    // a block number error sets it to the block number, 1.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(send(0x01), kOk);
    ASSERT_EQ(tahiti->MessageSequence(), 5u);

    LogLines log;
    Mark();
    EXPECT_EQ(send(0x00), c.expected);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(reply)[0], c.firstByte);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_EQ(tahiti->MessageSequence(), c.sequenceAfter);
    // An error reply is not read back beyond the polled word.
    for (const I2cRequest& r : I2c()) EXPECT_TRUE(r.write || r.bytes == 4);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, TahitiLoaderErrorTest,
    ::testing::Values(LoaderErrorCase{-5, 0xFB, kFlashNotSupported, "Unsupported flash memory!", 6},
                      // the block number is the always-set bit 7 of the first word: logged 1, sequence 1
                      LoaderErrorCase{-1, 0xFF, kBlockNumberError, "cmd = BLERR_BLOCK_NR, blknr = : 0x1 (1)", 1},
                      LoaderErrorCase{-9, 0xF7, kI2cError, "Got an error message from bootload : num = ", 6}));

// The block number is bit 7 of the error reply's first word. At sequence 4 that word is
// FF 04 0C 00: bit 7 set, bit 8 (the sequence's low bit) clear.
TEST_F(TahitiLinkTest, BlockNumberIsReadFromBitSeven) {
    // Sequence 4 is needed to tell the bits apart. At an odd sequence bits 7 and 8 are both set,
    // and reading the wrong one would give the same block number.
    part->EnterLoader();
    part->faults().loaderError = sim::TahitiFaults::LoaderError{0x00, -1, 0, 1};
    std::uint32_t reply[7] = {};
    auto send = [&](std::uint8_t code) {
        std::uint32_t message[6] = {code};
        return tahiti->i2c_send(reinterpret_cast<std::uint8_t*>(message), 8, reinterpret_cast<std::uint8_t*>(reply), 12,
                                nullptr, 0, nullptr, 0);
    };
    for (int i = 0; i < 4; ++i) ASSERT_EQ(send(0x01), kOk);
    LogLines log;
    EXPECT_EQ(send(0x00), kBlockNumberError);
    // Read from the low byte up: error -1, sequence 4, length 12.
    EXPECT_EQ(reply[0], 0x000C04FFu);
    EXPECT_TRUE(log.Contains("cmd = BLERR_BLOCK_NR, blknr = : 0x1 (1)"));
    EXPECT_EQ(tahiti->MessageSequence(), 1u);
}

// With a loader that never reports done, the exchange must end by itself. Every read since the
// mark is counted, so equality with the limit also shows that no reply was read after giving up.
TEST_F(TahitiLinkTest, DonePollIsBounded) {
    part->EnterLoader();
    part->faults().neverDone = true;
    std::uint32_t message[6] = {0x01};
    std::uint32_t reply[7] = {};
    Mark();
    EXPECT_EQ(tahiti->i2c_send(reinterpret_cast<std::uint8_t*>(message), 8, reinterpret_cast<std::uint8_t*>(reply), 12,
                               nullptr, 0, nullptr, 0),
              kCapeI2cTimeout);
    std::size_t polls = 0;
    for (const I2cRequest& r : I2c()) polls += r.write ? 0 : 1;
    EXPECT_EQ(polls, tahiti::kDonePollLimit);
    EXPECT_EQ(tahiti->MessageSequence(), 0u);  // no exchange completed
}

// The message goes out with command 0x0D4 and is not affected; the first 0x1D4 is the first poll.
// Its failure ends the exchange with a code of its own, distinct from the timeout of a loader that
// stays silent.
TEST_F(TahitiLinkTest, FailedPollReadIsAnI2cError) {
    part->EnterLoader();
    firmware().InjectError(0xB32D2300, 0x1D4, -5, 0, 1);
    std::uint32_t message[6] = {0x01};
    std::uint32_t reply[7] = {};
    EXPECT_EQ(tahiti->i2c_send(reinterpret_cast<std::uint8_t*>(message), 8, reinterpret_cast<std::uint8_t*>(reply), 12,
                               nullptr, 0, nullptr, 0),
              kI2cError);
}

// The loader is not entered, since none of these calls may reach the bus. Each call has a single
// fault, so its result can be traced to one check.
TEST_F(TahitiLinkTest, MissingBuffersAndMisalignedMessageLengthSendNothing) {
    std::uint32_t message[6] = {};
    std::uint32_t reply[7] = {};
    std::uint8_t data[8] = {};
    auto* m = reinterpret_cast<std::uint8_t*>(message);
    auto* r = reinterpret_cast<std::uint8_t*>(reply);
    EXPECT_EQ(tahiti->i2c_send(nullptr, 8, r, 12, nullptr, 0, nullptr, 0), kNullPointer);
    // Null data is refused here because its length is 8; with length 0, as in the other exchanges,
    // null is accepted.
    EXPECT_EQ(tahiti->i2c_send(m, 8, r, 12, nullptr, 8, nullptr, 0), kNullPointer);
    EXPECT_EQ(tahiti->i2c_send(m, 8, nullptr, 12, nullptr, 0, nullptr, 0), kNullPointer);
    // The data is valid in this call, leaving the length of 10 as the only reason for the refusal.
    EXPECT_EQ(tahiti->i2c_send(m, 10, r, 12, data, 8, nullptr, 0), kI2cAddressNotAligned);
    EXPECT_EQ(Count("OUT"), 0u);
}

}  // namespace
}  // namespace quillon::testing
