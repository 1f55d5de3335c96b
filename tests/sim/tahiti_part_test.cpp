// SPDX-License-Identifier: MIT
// The simulated Tahiti part on its own, driven with the CAPE I2C requests the firmware passes
// on: what its boot ROM and loader answer to well-formed and to damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/models/cape_firmware.h"
#include "sim/models/tahiti_part.h"

namespace quillon::sim {
namespace {

class PartBench : public ::testing::Test {
protected:
    CapeAnswer Request(std::uint32_t module, std::uint32_t command, std::vector<std::uint32_t> payload,
                       std::uint32_t words) {
        CapeRequest r;
        r.moduleId = module;
        r.commandId = command;
        r.wordCount = words;
        for (std::size_t i = 0; i < payload.size(); ++i) r.payload[i] = payload[i];
        return firmware.Execute(r);
    }
    void Write(std::uint32_t sub, const std::vector<std::uint32_t>& words) {
        for (std::size_t at = 0; at < words.size(); at += 10) {
            std::vector<std::uint32_t> payload = {kTahitiTargetWord, sub + 4 * static_cast<std::uint32_t>(at), 0};
            std::size_t n = std::min<std::size_t>(10, words.size() - at);
            payload[2] = static_cast<std::uint32_t>(4 * n);
            payload.insert(payload.end(), words.begin() + at, words.begin() + at + n);
            ASSERT_EQ(Request(kCapeSystemModule, 0x0D4, payload, static_cast<std::uint32_t>(3 + n)).error, 0);
        }
    }
    std::uint32_t Status() { return Request(kCapeSystemModule, 0x1D4, {kTahitiTargetWord, 0, 4}, 13).words[0]; }

    // A ROM block: data at 16, header words 1..3 at 4, 'R' at 0.
    void Block(std::uint32_t number, const std::vector<std::uint32_t>& data, std::uint32_t checksumDelta = 0) {
        std::uint32_t sum = 0x52 + number + static_cast<std::uint32_t>(data.size());
        for (std::uint32_t w : data) sum += w;
        Write(16, data);
        Write(4, {number, ~sum + checksumDelta, static_cast<std::uint32_t>(data.size())});
        Write(0, {0x52});
    }

    CapeFirmware firmware;
    TahitiPart* part = [this] {
        auto p = std::make_shared<TahitiPart>(firmware);
        firmware.AttachPort(p);
        return p.get();
    }();
};

std::vector<std::uint32_t> Words(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(CapeLoad32(bytes.data() + i));
    return out;
}

TEST_F(PartBench, RomTakesGoodBlocksAndAsksAgainForBadOnes) {
    EXPECT_EQ(Status(), 0u);  // running its firmware: no ROM report
    ASSERT_EQ(Request(kCapeSystemModule, 0x0A6, {1}, 1).error, 0);
    EXPECT_EQ(Status(), 0x53u);

    const std::vector<std::uint32_t> loader = Words(BuildTahitiBootloader(true, 5000));
    const std::vector<std::uint32_t> first(loader.begin(), loader.begin() + 1024), second(loader.begin() + 1024, loader.end());
    Block(0, first, 1);  // checksum off by one
    EXPECT_EQ(Status(), 0x54u);
    Block(1, first);  // wrong number
    EXPECT_EQ(Status(), 0x54u);
    Block(0, first);
    EXPECT_EQ(Status(), 0x80u);
    Block(1, second);
    EXPECT_EQ(Status(), 0x80u);  // the ROM cannot know the end: it asks on
    Write(0, {0x44});            // 'D': no more data
    EXPECT_EQ(Status(), 0x4Fu);  // whole: accepted, then the loader reports ready
    EXPECT_EQ(Status(), 0x80u);
    EXPECT_EQ(part->stage(), TahitiPart::Stage::Loader);
    EXPECT_EQ(part->loaderBytes(), BuildTahitiBootloader(true, 5000));
}

// With its own header checked, the ROM knows the end from it and refuses a wrong checksum.
TEST_F(PartBench, StrictRomReadsTheLoadersOwnHeader) {
    part->faults().checkLoaderHeader = true;
    std::vector<std::uint8_t> bytes = BuildTahitiBootloader(true, 1000);
    ASSERT_EQ(Request(kCapeSystemModule, 0x0A6, {1}, 1).error, 0);
    Block(0, Words(bytes));
    EXPECT_EQ(Status(), 0x46u);  // no header of its own: fatal
    SealTahitiBootloader(bytes);
    ASSERT_EQ(Request(kCapeSystemModule, 0x0A6, {1}, 1).error, 0);
    Block(0, Words(bytes));
    EXPECT_EQ(Status(), 0x4Fu);
}

TEST_F(PartBench, LoaderRefusesDamagedMessages) {
    part->EnterLoader();
    auto message = [&](std::uint8_t code, std::uint8_t sequence, bool goodChecksum) {
        std::uint8_t m[8] = {code, sequence, 8, 0, 0, 0, 0, 0};
        std::uint32_t sum = TahitiFletcher32(m, 8) + (goodChecksum ? 0 : 1);
        Write(4, {sum});
        Write(0, {CapeLoad32(m)});
        return Status() & 0xFF;
    };
    EXPECT_EQ(message(0x01, 0, true), 0x81u);   // done, command 1
    EXPECT_EQ(message(0x01, 1, false), 0xFEu);  // done, error -2; the sequence still moves on
    EXPECT_EQ(message(0x01, 7, true), 0xFFu);   // 2 expected: block-number error -1, then 1
    EXPECT_EQ(message(0x3F, 1, true), 0xFCu);   // unknown command: -4
    part->faults().loaderError = TahitiFaults::LoaderError{0x00, -5, 0, 1};
    EXPECT_EQ(message(0x00, 2, true), 0xFBu);
    EXPECT_EQ(message(0x00, 3, true), 0x80u);  // the fault was for one message
}

TEST_F(PartBench, SampleFilesArePlainFiles) {
    const std::vector<std::uint8_t> loader = BuildTahitiBootloader(false, 4099);
    EXPECT_EQ(loader.size(), 4096u);  // whole words
    EXPECT_EQ(CapeLoad32(loader.data()), 0x4C534653u);

    const std::vector<std::uint8_t> image = BuildTahitiImage(1, 3, {4, 3, 2, 1}, 100, 2);
    ASSERT_EQ(image.size(), 3 * 4096u + 100);
    EXPECT_EQ(CapeLoad32(image.data()), 0x43534645u);
    EXPECT_EQ(CapeLoad32(image.data() + 16), 4u);
    EXPECT_EQ(std::count(image.begin() + 8192, image.begin() + 12288, 0xFF), 4096);  // sector 2 erased
    EXPECT_EQ(image[4095], 0xFF);  // sectors end in erased words

    std::vector<std::uint8_t> sealed = image;
    SealTahitiImage(sealed);
    EXPECT_EQ(CapeLoad32(sealed.data() + 4), 3u);
    EXPECT_EQ(CapeLoad32(sealed.data() + 8), TahitiFletcher32(sealed.data() + 32, 3 * 4096 - 32));
}

}  // namespace
}  // namespace quillon::sim
