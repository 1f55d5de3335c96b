// SPDX-License-Identifier: MIT
// The Tahiti part on the simulated headset's I2C bus, seen from the device side. The host
// reaches it only through the CAPE firmware: I2C read (0x1D4) and write (0x0D4) requests of the
// system module carry the target word, a sub-address into the part's register window and up to
// 40 bytes. Behind the window:
//   - a boot ROM, entered on a reset (0x0A6 with payload 1: ready report 'S'; the boot
//     preparation ending in 0x403 to the Tahiti module: ready report 'C', acknowledged by a zero
//     word). It takes the loader in blocks with a 16-byte header written last-word-first
//     ('R', block number, checksum, word count), answers 0x80 for the next block and 'T' for a
//     bad one; when the host says 'D' (no more data) the loader is whole: 'O' (a Hudson ROM also
//     shows "CRCS" at sub-address 8), and the loader starts. The loader's kind is its first word;
//     its bytes are not otherwise looked at;
//   - the loader, which answers mailbox messages at sub-address 0 (code, sequence, length,
//     Fletcher-32 checksum; done bit 0x80 and error bit 0x40 in the reply's first byte) with its
//     own flash: information, image type, erase, write, finish with its verification word. The
//     finish verifies by comparing the flash with what the write commands delivered and the
//     signature with the image's first word;
//   - after a verified image and command 14 the part runs the new image, and the firmware's
//     Tahiti version query (0x501) answers with the four words the image holds at offset 16.
//
// Stricter parts are faults a test switches on: a ROM that checks a length and checksum header
// of the loader's own (`checkLoaderHeader`), a loader that checks an image header of signature,
// sector count and checksum (`checkImageHeader`). `SealTahitiBootloader` and `SealTahitiImage`
// write those headers into a file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sim/models/cape_firmware.h"

namespace quillon::sim {

class CapeHeadsetModel;

inline constexpr std::uint32_t kTahitiTargetWord = 0x01900241;  // 400 kHz, 2-byte sub-address, 0x41
inline constexpr std::uint32_t kTahitiWindowBytes = 0x2000;
inline constexpr std::uint32_t kTahitiSectorBytes = 4096;
inline constexpr std::uint32_t kTahitiRomMaxBlock = 4096;
inline constexpr std::int16_t kTahitiErrNoAck = -1030;  // CAPE answer for a transfer the part refuses

// Loader error numbers (six signed bits of an error reply).
inline constexpr int kLoaderErrBlockNumber = -1;
inline constexpr int kLoaderErrChecksum = -2;
inline constexpr int kLoaderErrArgument = -3;
inline constexpr int kLoaderErrUnknownCommand = -4;
inline constexpr int kLoaderErrUnsupportedFlash = -5;

// Faults on demand.
struct TahitiFaults {
    std::uint32_t badBlocks = 0;                 // ROM blocks answered 'T' (0xFFFFFFFF: every one)
    std::optional<std::uint32_t> fatalAtBlock;   // the ROM answers 'F' when this block arrives
    // The ROM reads the loader's own header (kind, total length, Fletcher-32 of the bytes after
    // 12 at 8): 'F' for a loader that fails it, 'O' as soon as the length says it is whole.
    bool checkLoaderHeader = false;
    bool askAfterLastBlock = false;              // with checkLoaderHeader: 'S' instead of 'O' after the last block
    // The finish also checks the image header: signature at 0, sector count at 4, Fletcher-32
    // of the sectors' bytes after 32 at 8.
    bool checkImageHeader = false;
    std::uint32_t romReadyDelay = 0;             // status reads before the ready report shows
    bool romStalls = false;                      // the ROM never takes a block: 'R' stays in the status word
    std::uint32_t loaderStartDelay = 1;          // status reads of 'O' before the loader reports ready
    // The loader answers `code` with error `number`, after `skip` such messages, `times` times
    // (both count down as the messages arrive).
    struct LoaderError {
        std::uint8_t code = 0;
        int number = 0;
        std::uint32_t skip = 0;
        std::uint32_t times = 0xFFFFFFFF;
    };
    std::optional<LoaderError> loaderError;
    bool neverDone = false;                      // the loader never sets the done bit
    std::uint32_t donePolls = 0;                 // reads before the done bit shows
};

class TahitiPart final : public CapeCommandPort {
public:
    enum class Stage { Running, Rom, RomDone, Loader };

    explicit TahitiPart(CapeFirmware& firmware, std::uint32_t flashExponent = 20);

    std::optional<CapeAnswer> Handle(const CapeRequest& request) override;

    // Test bench: the part as if its ROM had just started a loader of the given kind.
    void EnterLoader(bool hudson = false);

    TahitiFaults& faults() { return faults_; }
    Stage stage() const { return stage_; }
    bool bracketOpen() const { return bracketOpen_; }
    std::uint32_t flashExponent() const { return flashExponent_; }
    std::uint32_t sectorCount() const { return 1u << (flashExponent_ - 12); }
    // A flash byte (erased: 0xFF).
    std::uint8_t FlashByte(std::uint32_t address) const;
    std::vector<std::uint8_t> FlashSector(std::uint32_t sector) const;
    bool SectorErased(std::uint32_t sector) const { return flash_.find(sector) == flash_.end(); }
    // What the ROM received (the loader), the blocks it took, and the loader's messages.
    const std::vector<std::uint8_t>& loaderBytes() const { return loader_; }
    std::uint32_t romBlocksAccepted() const { return romBlock_; }
    const std::vector<std::uint8_t>& loaderCodes() const { return codes_; }
    std::uint32_t imageType() const { return imageType_; }
    std::uint32_t bootCount() const { return boots_; }  // images started
    std::uint32_t Word(std::uint32_t subAddress) const;  // the register window

private:
    CapeAnswer Read(const CapeRequest& r);
    CapeAnswer Write(const CapeRequest& r);
    void ResetIntoRom(std::uint32_t readyValue);
    void OnStatusWritten(std::uint32_t value);
    void OnRomBlock();
    void RomFinished();
    void OnMessage();
    void Reply(std::uint8_t code, std::uint32_t length, const std::vector<std::uint32_t>& params);
    void ErrorReply(int number);
    void EraseSector(std::uint32_t sector) { flash_.erase(sector); }
    bool Verify(std::uint32_t sectors, std::uint32_t signature) const;
    bool ImageHeaderValid(std::uint32_t sectors, std::uint32_t signature) const;
    void RunImage();
    void SetWord(std::uint32_t subAddress, std::uint32_t value);

    CapeFirmware& firmware_;
    TahitiFaults faults_;
    std::uint32_t flashExponent_;
    Stage stage_ = Stage::Running;
    bool bracketOpen_ = false;
    bool prepared_ = false;  // 0x402 and 0x405 seen since the last reset
    std::array<std::uint8_t, kTahitiWindowBytes> window_{};

    // ROM
    std::uint32_t readyValue_ = 0;
    std::uint32_t readyDelay_ = 0;
    bool awaitingAck_ = false;
    std::uint32_t romBlock_ = 0;  // next block number expected
    std::vector<std::uint8_t> loader_;
    bool loaderComplete_ = false;
    bool hudson_ = false;
    std::uint32_t startDelay_ = 0;

    // loader
    std::uint8_t expectedSequence_ = 0;
    std::uint32_t doneDelay_ = 0;
    std::vector<std::uint8_t> codes_;
    std::uint32_t imageType_ = 0;
    bool verified_ = false;
    std::map<std::uint32_t, std::vector<std::uint8_t>> flash_;      // written sectors; absent = erased
    std::map<std::uint32_t, std::vector<std::uint8_t>> delivered_;  // what the write commands brought
    std::uint32_t boots_ = 0;
};

// The part of a headset that AddHeadset created (every headset gets one), or none.
TahitiPart* FindTahitiPart(CapeHeadsetModel& headset);

// Fletcher-32 over little-endian 16-bit words as the part's loader computes it.
std::uint32_t TahitiFletcher32(const std::uint8_t* data, std::size_t length);

// A loader file of `size` bytes (whole words, at least 4): the kind word ("SFSH" Tahiti, "SFSL"
// Hudson), then arbitrary bytes.
std::vector<std::uint8_t> BuildTahitiBootloader(bool tahitiKind, std::uint32_t size);
// An image of `sectors` whole sectors plus `tail` bytes behind them. Type 0 "EFLC", 1 "EFSC",
// 2 erased first word; the version words at offset 16. Each sector ends in erased words; sector
// `erasedSector` (if any, not 0) is erased throughout.
std::vector<std::uint8_t> BuildTahitiImage(std::uint32_t type, std::uint32_t sectors,
                                           std::array<std::uint32_t, 4> version, std::uint32_t tail = 0,
                                           std::optional<std::uint32_t> erasedSector = std::nullopt);
// The headers the strict faults look for: a loader's total length at 4 and checksum at 8; an
// image's sector count at 4 and checksum at 8.
void SealTahitiBootloader(std::vector<std::uint8_t>& loader);
void SealTahitiImage(std::vector<std::uint8_t>& image);

}  // namespace quillon::sim
