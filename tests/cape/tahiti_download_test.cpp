// SPDX-License-Identifier: MIT
// The Tahiti part's firmware download on the simulated headset: file checks, the boot ROM's
// block protocol, the loader's command sequence and the image writing.
#include <gtest/gtest.h>

#include <algorithm>

#include "cape/tahiti_download.h"
#include "cape/tahiti_fixture.h"

namespace quillon::testing {
namespace {

using TahitiDownloadTest = TahitiTest;

// The part as the VA20805 leaves it for a download with boot select 1.
void ResetIntoRom(sim::CapeFirmware& firmware) {
    sim::CapeRequest r;
    r.commandId = 0x0A6;
    r.wordCount = 1;
    r.moduleId = sim::kCapeSystemModule;
    r.payload[0] = 1;
    firmware.Execute(r);
}

TEST_F(TahitiDownloadTest, PathAndSignatureChecksComeFirstAndSendNothing) {
    const std::u16string boot = Boot(), img = Image(2);
    File("loader.BIN", sim::BuildTahitiBootloader(true, 6000));
    File("bad.img", std::vector<std::uint8_t>(8192, 0x11));
    File("bad.bin", std::vector<std::uint8_t>(6000, 0x22));
    std::filesystem::create_directories(std::filesystem::path(Path("folder.bin")));
    struct Case {
        std::u16string boot, image;
        ResultCode expected;
    } cases[] = {
        {Path("loader.BIN"), img, kInvalidPatchFile},  // the extension test is case-sensitive
        {boot, Path("flash.IMG"), kInvalidPatchFile},
        {Path("missing.bin.old"), img, kFileOpenError},  // ".bin" anywhere passes the name test
        {boot, Path("missing.img"), kFileOpenError},
        {Path("folder.bin"), img, kFileOpenError},  // opens, but cannot be read whole
        {Path("bad.bin"), Path("bad.img"), kCapeInvalidImage},  // the image is classified first
        {Path("bad.bin"), img, kCapeInvalidBootloader},
    };
    for (const Case& c : cases) {
        Mark();
        EXPECT_EQ(tahiti->EepromPatchI2C(c.boot.c_str(), c.image.c_str(), 0, 1), c.expected);
        EXPECT_EQ(Count("OUT"), 0u);
    }
    EXPECT_EQ(tahiti->EepromPatchI2C(nullptr, img.c_str(), 0, 1), kInvalidPatchFile);
}

TEST_F(TahitiDownloadTest, ImageFileClassification) {
    struct Case {
        std::vector<std::uint8_t> start;
        ResultCode expected;
        std::uint32_t type;
    } cases[] = {
        {{'E', 'F', 'L', 'C'}, kOk, 0},
        {{'E', 'F', 'S', 'C', 0}, kOk, 1},
        {{0xFF, 0xFF, 0xFF, 0xFF}, kOk, 2},
        {{0xFF, 0xFF, 0xFF}, kCapeInvalidImage, 0},
        {{'e', 'f', 'l', 'c'}, kCapeInvalidImage, 0},
        {{}, kCapeInvalidImage, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t type = 99, signature = 0;
        EXPECT_EQ(tahiti::ClassifyImage(c.start.data(), c.start.size(), &type, &signature), c.expected);
        if (c.expected == kOk) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(signature, static_cast<std::uint32_t>(c.start[0] | c.start[1] << 8 | c.start[2] << 16 |
                                                            static_cast<std::uint32_t>(c.start[3]) << 24));
        }
    }
    const std::uint8_t hudson[] = {'S', 'F', 'S', 'L'}, reno[] = {'S', 'F', 'S', 'H'};
    std::uint32_t isReno = 7;
    EXPECT_EQ(tahiti::ClassifyBootloader(hudson, 4, &isReno), kOk);
    EXPECT_EQ(isReno, 0u);
    EXPECT_EQ(tahiti::ClassifyBootloader(reno, 4, &isReno), kOk);
    EXPECT_EQ(isReno, 1u);
    EXPECT_EQ(tahiti::ClassifyBootloader(reno, 3, &isReno), kCapeInvalidBootloader);
}

TEST_F(TahitiDownloadTest, SectorArithmetic) {
    std::vector<std::uint8_t> sector(4096, 0xFF);
    EXPECT_EQ(tahiti::SectorSendLength(sector.data()), 4096u);  // erased throughout: sent whole
    sector[8] = 0;                                                // third word
    EXPECT_EQ(tahiti::SectorSendLength(sector.data()), 12u);
    sector[4095] = 0xFE;
    EXPECT_EQ(tahiti::SectorSendLength(sector.data()), 4096u);

    EXPECT_EQ(tahiti::SectorCountFromExponent(20), 256u);
    EXPECT_EQ(tahiti::SectorCountFromExponent(12), 1u);
    EXPECT_EQ(tahiti::SectorCountFromExponent(28), 65536u);
    EXPECT_EQ(tahiti::SectorCountFromExponent(29), 0u);  // beyond 16-bit sector indices
    EXPECT_EQ(tahiti::SectorCountFromExponent(0), 0u);   // 2^20 by 32-bit shift rules
    EXPECT_EQ(tahiti::SectorCountFromExponent(11), 0u);
}

TEST_F(TahitiDownloadTest, WholeDownloadWritesTheFlashAndRunsTheImage) {
    ResetIntoRom(firmware());
    const std::u16string boot = Boot(6000), img = Image(3);
    LogLines log;
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), kOk);

    EXPECT_EQ(part->loaderBytes(), sim::BuildTahitiBootloader(true, 6000));
    EXPECT_EQ(RomBlocks(), (std::vector<std::uint32_t>{0, 1}));
    for (std::uint32_t s = 0; s < 3; ++s)
        EXPECT_EQ(part->FlashSector(s), std::vector<std::uint8_t>(image.begin() + 4096 * s, image.begin() + 4096 * (s + 1)));
    EXPECT_EQ(part->bootCount(), 1u);
    EXPECT_EQ(firmware().state().tahitiVersion, version);

    // get information, image type, 1, 5, 1, four erases, 16, sectors 1, 2, 0, erase 3,
    // finish, 9, 1, 14; the sequence counts from 0.
    const std::vector<std::uint8_t> expected = {0x00, 0x02, 0x01, 0x05, 0x01, 0x03, 0x03, 0x03, 0x03, 0x10,
                                                0x08, 0x08, 0x08, 0x03, 0x0D, 0x09, 0x01, 0x0E};
    const auto messages = Messages();
    EXPECT_EQ(Codes(), expected);
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].sequence, i);
    EXPECT_EQ(messages[1].Param(8), 0u);  // image type of "EFLC"
    std::vector<std::uint16_t> erased;
    for (std::size_t i = 5; i < 9; ++i) erased.push_back(messages[i].Param16(8));
    EXPECT_EQ(erased, (std::vector<std::uint16_t>{0, 64, 128, 192}));  // 256 sectors in quarters
    EXPECT_EQ(messages[13].Param16(8), 3u);
    EXPECT_EQ(messages[14].Param16(12), 3u);
    EXPECT_EQ(messages[14].Param(16), 0x434C4645u);
    EXPECT_TRUE(log.Contains("Downloader transfer completed successfully"));
    EXPECT_TRUE(log.Contains("Image transfer completed successfully!"));
    EXPECT_TRUE(log.Contains("DoDudurEreVozTahiti::EepromPatchI2C(bootloader isReno): Tahiti"));
}

// One ROM block written out: the 8-byte loader "SFSH" 01 02 03 04 is the data words 0x48534653
// and 0x04030201; the header is 'R', block 0, the checksum NOT(0x48534653 + 0x04030201 + 0x52 +
// 0 + 2) = 0xB3A9B757 and the length 8 / 4 = 2; data first, then words 1..3, then word 0.
TEST_F(TahitiDownloadTest, RomBlockBytesOnTheBus) {
    ResetIntoRom(firmware());
    const std::u16string boot = File("tiny.bin", {'S', 'F', 'S', 'H', 0x01, 0x02, 0x03, 0x04});
    const std::u16string img = Image(1);
    Mark();
    tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1);  // what the ROM makes of it is not the point
    std::vector<I2cRequest> block;
    for (const I2cRequest& r : Writes())
        if (r.subAddress == 16 || (r.subAddress == 4 && r.bytes == 12) || (r.subAddress == 0 && r.words[0] == 0x52))
            block.push_back(r);
    ASSERT_GE(block.size(), 3u);
    EXPECT_EQ(block[0].subAddress, 16u);
    EXPECT_EQ(block[0].words, (std::vector<std::uint32_t>{0x48534653, 0x04030201}));
    EXPECT_EQ(block[1].subAddress, 4u);
    EXPECT_EQ(block[1].words, (std::vector<std::uint32_t>{0, 0xB3A9B757, 2}));
    EXPECT_EQ(block[2].subAddress, 0u);
    EXPECT_EQ(block[2].words, (std::vector<std::uint32_t>{0x52}));
}

TEST_F(TahitiDownloadTest, TenThousandByteImageWritesTwoSectorsOneThenZero) {
    ResetIntoRom(firmware());
    const std::u16string boot = Boot(), img = Image(2, 0, 1808);
    ASSERT_EQ(image.size(), 10000u);
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 2, 1), kOk);

    std::vector<std::uint16_t> written;
    std::size_t sent = 0;
    const auto messages = Messages();
    std::size_t eraseBehind = 0, finish = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const HostMessage& m = messages[i];
        if (m.code == 0x08) {
            written.push_back(m.Param16(8));
            EXPECT_EQ(m.data.size(), m.Param16(10));
            sent += m.data.size();
            const std::uint32_t sector = m.Param16(8);
            // The sample image fills sector s up to 4096 - 4 * ((37 s + 11) mod 256) bytes and
            // leaves the rest erased: 4052 bytes of sector 0, 3904 of sector 1 are sent.
            EXPECT_EQ(m.data.size(), sector == 0 ? 4052u : 3904u) << sector;
            EXPECT_TRUE(std::equal(m.data.begin(), m.data.end(), image.begin() + 4096 * sector));
        }
        if (m.code == 0x03) eraseBehind = i;
        if (m.code == 0x0D) finish = i;
    }
    EXPECT_EQ(written, (std::vector<std::uint16_t>{1, 0}));
    EXPECT_EQ(sent, 4052u + 3904u);  // nothing of the last 1808 bytes, nor trailing erased words
    ASSERT_GT(finish, 0u);
    EXPECT_EQ(eraseBehind + 1, finish);
    EXPECT_EQ(messages[eraseBehind].Param16(8), 2u);
    EXPECT_EQ(messages[finish].Param16(12), 2u);
    EXPECT_EQ(Codes()[5], 0x04);  // erase mode 2: erase all
}

TEST_F(TahitiDownloadTest, ErasedFirstWordImageFinishesWithItsSignature) {
    ResetIntoRom(firmware());
    const std::u16string boot = Boot(), img = Image(1, 2);
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 1, 1), kOk);
    const auto messages = Messages();
    EXPECT_EQ(messages[1].Param(8), 2u);  // image type
    std::size_t erases = 0;
    for (const HostMessage& m : messages) {
        if (m.code == 0x0D) {
            EXPECT_EQ(m.Param(16), 0xFFFFFFFFu);
        }
        if (m.code == 0x03) ++erases;
    }
    EXPECT_EQ(erases, 256u + 1);  // mode 1: every sector, then the one behind the image
}

std::int32_t RecordProgress(std::uintptr_t context, std::uint32_t done, TransferStatus*) {
    auto* values = reinterpret_cast<std::vector<std::uint32_t>*>(context);
    values->push_back(done);
    return values->front() == 0 ? 1 : 0;  // a leading 0 asks to stop
}

TEST_F(TahitiDownloadTest, ProgressAfterEachSectorAndAbortByTheCallback) {
    std::vector<std::uint32_t> values;
    cape->SetProgressCallback(reinterpret_cast<std::uintptr_t>(&values), &RecordProgress);
    ResetIntoRom(firmware());
    const std::u16string boot = Boot(), img = Image(3);
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 2, 1), kOk);
    EXPECT_EQ(values, (std::vector<std::uint32_t>{8192, 12288, 16384}));

    values = {0};
    ResetIntoRom(firmware());
    Mark();
    EXPECT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 2, 1), kAborted);
    EXPECT_EQ(values, (std::vector<std::uint32_t>{0, 8192}));  // stopped after the first sector
    const auto codes = Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x08), 1);
    EXPECT_EQ(codes.back(), 0x08);
}

TEST_F(TahitiDownloadTest, UnknownEraseModeStopsAfterTheFirstFiveCommands) {
    ResetIntoRom(firmware());
    const std::u16string boot = Boot(), img = Image(1);
    EXPECT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 3, 1), kI2cError);
    EXPECT_EQ(Codes(), (std::vector<std::uint8_t>{0x00, 0x02, 0x01, 0x05, 0x01}));
}

TEST_F(TahitiDownloadTest, LoaderFailuresEndTheImagePhase) {
    struct Case {
        std::uint8_t code;
        int number;
        ResultCode expected;
        std::vector<std::uint8_t> codes;
    } cases[] = {
        {0x00, -5, kFlashNotSupported, {0x00}},            // no flash size: nothing further
        {0x00, -9, kI2cError, {0x00}},
        {0x01, -9, kI2cError, {0x00, 0x02, 0x01, 0x05, 0x01}},  // the second command 1 counts
        {0x08, -1, kBlockNumberError, {0x00, 0x02, 0x01, 0x05, 0x01, 0x03, 0x03, 0x03, 0x03, 0x10, 0x08}},
        // an unanswered finish is no verification: nothing follows it
        {0x0D, -9, kI2cError, {0x00, 0x02, 0x01, 0x05, 0x01, 0x03, 0x03, 0x03, 0x03, 0x10, 0x08, 0x08, 0x03, 0x0D}},
    };
    const std::u16string boot = Boot(), img = Image(2);
    for (const Case& c : cases) {
        ResetIntoRom(firmware());
        part->faults().loaderError = sim::TahitiFaults::LoaderError{c.code, c.number, c.code == 0x01 ? 1u : 0u, 1};
        Mark();
        EXPECT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), c.expected);
        EXPECT_EQ(Codes(), c.codes);
        part->faults().loaderError.reset();
    }
}

// The part verifies by comparing its flash with what the write commands delivered: a second
// download that erases only four sectors (erase mode 0) writes over the first image's sector 1
// and fails; a part that also checks an image header of its own refuses a damaged one.
TEST_F(TahitiDownloadTest, FailedVerificationIsACrcError) {
    ResetIntoRom(firmware());
    const std::u16string boot = Boot();
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), Image(2).c_str(), 2, 1), kOk);
    EXPECT_EQ(part->bootCount(), 1u);
    ResetIntoRom(firmware());
    std::vector<std::uint8_t> other = sim::BuildTahitiImage(0, 2, {9, 9, 9, 9});
    other[4096 + 100] ^= 0x0F;
    EXPECT_EQ(tahiti->EepromPatchI2C(boot.c_str(), File("other.img", other).c_str(), 0, 1), kCrcVerifyFailed);
    EXPECT_EQ(Codes().back(), 0x0D);  // neither 9 nor 1 nor 14 follow
    EXPECT_EQ(part->bootCount(), 1u);

    ResetIntoRom(firmware());
    part->faults().checkImageHeader = true;
    image = sim::BuildTahitiImage(0, 2, version);
    sim::SealTahitiImage(image);
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), File("sealed.img", image).c_str(), 2, 1), kOk);
    ResetIntoRom(firmware());
    image[5000] ^= 1;
    EXPECT_EQ(tahiti->EepromPatchI2C(boot.c_str(), File("damaged.img", image).c_str(), 2, 1), kCrcVerifyFailed);
    EXPECT_EQ(part->bootCount(), 2u);
}

TEST_F(TahitiDownloadTest, BlockAskedForAFourthTimeAbortsWithA) {
    ResetIntoRom(firmware());
    part->faults().badBlocks = 0xFFFFFFFF;
    const std::u16string boot = Boot(), img = Image(1);
    LogLines log;
    EXPECT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), kLoadImageTimeout);
    EXPECT_EQ(RomBlocks(), (std::vector<std::uint32_t>{0, 0, 0, 0}));  // three retransmissions
    EXPECT_EQ(StatusWrites().back(), 0x41u);
    EXPECT_TRUE(log.Contains("aborting. exceeded max number of retries."));
    EXPECT_TRUE(log.Contains("Downloader transfer failed"));
}

TEST_F(TahitiDownloadTest, RetransmittedBlockIsAcceptedTheSecondTime) {
    ResetIntoRom(firmware());
    part->faults().badBlocks = 1;
    const std::u16string boot = Boot(9000), img = Image(1);
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), kOk);
    EXPECT_EQ(RomBlocks(), (std::vector<std::uint32_t>{0, 0, 1, 2}));
    EXPECT_EQ(part->loaderBytes(), sim::BuildTahitiBootloader(true, 9000));
}

TEST_F(TahitiDownloadTest, RomOutcomes) {
    std::vector<std::uint8_t> odd = sim::BuildTahitiBootloader(true, 4100);
    sim::SealTahitiBootloader(odd);
    odd.resize(4098);  // the second block would be 2 bytes
    const std::u16string img = Image(1);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bootloader;
        void (*fault)(sim::TahitiFaults&);
        ResultCode expected;
    } cases[] = {
        {"4098-byte Tahiti bootloader", odd, [](sim::TahitiFaults&) {}, kI2cDataNotAligned},
        {"fatal report", sim::BuildTahitiBootloader(true, 6000), [](sim::TahitiFaults& f) { f.fatalAtBlock = 1; },
         kI2cFatalError},
        {"ready report late", sim::BuildTahitiBootloader(true, 6000), [](sim::TahitiFaults& f) { f.romReadyDelay = 4999; },
         kOk},
        {"ready report too late", sim::BuildTahitiBootloader(true, 6000),
         [](sim::TahitiFaults& f) { f.romReadyDelay = 5000; }, kCapeI2cTimeout},
        {"loader slow to start", sim::BuildTahitiBootloader(true, 6000),
         [](sim::TahitiFaults& f) { f.loaderStartDelay = 150; }, kOk},
        {"loader never ready", sim::BuildTahitiBootloader(true, 6000),
         [](sim::TahitiFaults& f) { f.loaderStartDelay = 250; }, kCapeI2cTimeout},
        {"ROM stalls on a block", sim::BuildTahitiBootloader(true, 6000), [](sim::TahitiFaults& f) { f.romStalls = true; },
         kCapeI2cTimeout},
        {"loader shorter than its header says", std::vector<std::uint8_t>(odd.begin(), odd.begin() + 4096),
         [](sim::TahitiFaults& f) { f.checkLoaderHeader = true; },
         kCapeI2cTimeout},  // 'D' before that ROM has it whole: it reports 'F' and no loader starts
        {"loader of one block", std::vector<std::uint8_t>(odd.begin(), odd.begin() + 4096), [](sim::TahitiFaults&) {},
         kOk},  // a ROM without a header of its own takes what arrived intact
    };
    // The longest case takes some 15,000 exchanges. A download whose waits are not bounded ends
    // when the headset leaves the bus after this many, instead of running until the suite's timeout.
    constexpr std::uint64_t kExchangeBudget = 200000;
    for (const Case& c : cases) {
        part->faults() = sim::TahitiFaults{};
        c.fault(part->faults());
        ResetIntoRom(firmware());
        const std::u16string boot = File("loader.bin", c.bootloader);
        Mark();
        const std::uint64_t before = machine.ExchangeCount();
        machine.UnplugAfterExchanges(kExchangeBudget);
        EXPECT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), c.expected) << c.what;
        ASSERT_LT(machine.ExchangeCount() - before, kExchangeBudget) << c.what << ": the download ran away";
        machine.ClearFaults();
    }
}

TEST_F(TahitiDownloadTest, ReadyAfterTheLastBlockIsAnsweredWithD) {
    ResetIntoRom(firmware());
    part->faults().checkLoaderHeader = true;
    part->faults().askAfterLastBlock = true;
    std::vector<std::uint8_t> loader = sim::BuildTahitiBootloader(true, 6000);
    sim::SealTahitiBootloader(loader);
    const std::u16string boot = File("loader.bin", loader), img = Image(1);
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), kOk);
    // 'R', 'R', then 'D' at once: no wait for 'O'.
    const auto status = StatusWrites();
    ASSERT_GE(status.size(), 1u);
    EXPECT_EQ(RomBlocks().size(), 2u);
    EXPECT_NE(std::find(status.begin(), status.end(), 0x44u), status.end());
}

TEST_F(TahitiDownloadTest, HudsonLoaderGoesInTwoKilobyteBlocks) {
    ResetIntoRom(firmware());
    const std::u16string boot = Boot(5000, false), img = Image(2);
    LogLines log;
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 2, 1), kOk);
    EXPECT_EQ(RomBlocks(), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(part->loaderBytes(), sim::BuildTahitiBootloader(false, 5000));
    EXPECT_TRUE(log.Contains("(bootloader isReno): Hudson"));
    EXPECT_EQ(part->bootCount(), 1u);
}

TEST_F(TahitiDownloadTest, BootSelectZeroAcknowledgesTheCReport) {
    // The ROM of a part readied with boot select 0 reports 'C'.
    sim::CapeRequest r;
    r.moduleId = sim::kCapeTahitiLoaderModule;
    r.commandId = 0x405;
    firmware().Execute(r);
    r.moduleId = sim::kCapeTahitiModule;
    r.commandId = 0x403;
    firmware().Execute(r);
    ASSERT_EQ(part->Word(0), 0x43u);
    const std::u16string boot = Boot(), img = Image(1);
    ASSERT_EQ(tahiti->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 0), kOk);

    // The zero word goes out right after the ready read and before the next status read.
    const auto all = I2c();
    std::size_t ready = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!all[i].write) {
            ready = i;
            break;
        }
    ASSERT_LT(ready + 2, all.size());
    EXPECT_TRUE(all[ready + 1].write);
    EXPECT_EQ(all[ready + 1].subAddress, 0u);
    EXPECT_EQ(all[ready + 1].words, std::vector<std::uint32_t>{0});
    EXPECT_FALSE(all[ready + 2].write);
}

}  // namespace
}  // namespace quillon::testing
