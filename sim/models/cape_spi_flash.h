// SPDX-License-Identifier: MIT
// The SPI flash of the simulated headset, served by the CAPE firmware's system module: open and
// close with a transfer buffer (sizes above the firmware's maximum refused with -1049), read
// windows fetched 13 words at a time, write windows fed 12 words at a time, 4096-byte block
// erase, write protection, the JEDEC identification. Programming only clears bits (NOR flash):
// a block must be erased to take new data, and a block that was erased and not yet written reads
// 0xFF, also after a power cut. The same port takes the ".hid" update commands 0x0C8 to 0x0CA.
//
// The `headset` profile's headset has one (8 MiB, holding `HeadsetSfsImage()`); its
// contents are saved to and loaded from the state directory as one raw file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "sim/models/cape_firmware.h"
#include "sim/models/cape_headset.h"

namespace quillon::sim {

inline constexpr std::uint32_t kFlashBlockBytes = 4096;
inline constexpr std::uint32_t kHeadsetFlashBytes = 8u << 20;
inline constexpr std::uint32_t kHeadsetFlashId = 0x1720C2;  // an 8 MiB part
inline constexpr std::int16_t kFlashErrBufferTooLarge = -1049;
inline constexpr std::int16_t kFlashErrEraseFailed = -62;
inline constexpr std::int16_t kFlashErrProtected = -5;     // write or erase while protected
inline constexpr std::int16_t kFlashErrNotOpen = -3;       // window without open access
inline constexpr std::int16_t kFlashErrRange = -2;         // address, length or buffer out of range

// What the ".hid" update commands delivered.
struct HidUpdateRecord {
    bool started = false;
    bool finished = false;
    std::array<std::uint32_t, 5> start{};  // vid, pid, type, signature, crc
    std::vector<std::uint8_t> data;        // the words of the data commands, in order
    std::uint32_t dataCommands = 0;
};

class CapeSpiFlash final : public CapeCommandPort, public HeadsetPart {
public:
    explicit CapeSpiFlash(std::uint32_t bytes = kHeadsetFlashBytes, std::uint32_t jedecId = kHeadsetFlashId);

    std::optional<CapeAnswer> Handle(const CapeRequest& request) override;
    StateProblem Save(const std::filesystem::path& dir) override;
    StateProblem Load(const std::filesystem::path& dir) override;
    static constexpr const char* kStateFile = "spi_flash.bin";

    // --- contents and switches ---------------------------------------------------------------
    // The contents are made when first touched (a read, program or erase, a save, or a look from
    // a test): a run that never touches the flash spends nothing on 8 MiB and a factory image.
    std::vector<std::uint8_t>& contents() { return Contents(); }
    const std::vector<std::uint8_t>& contents() const { return Contents(); }
    // Erases the whole flash, then places `image` at address 0.
    void Install(const std::vector<std::uint8_t>& image);
    // The contents start as `HeadsetSfsImage(version, fileSeed)` instead of erased.
    void StartWithFactoryImage(std::uint32_t version = 0x00030000, std::uint8_t fileSeed = 0) {
        factoryImage_ = true;
        factoryVersion_ = version;
        factorySeed_ = fileSeed;
    }
    void SetJedecId(std::uint32_t id) { jedecId_ = id; }
    void SetMaxBufferSize(std::uint32_t bytes) { maxBuffer_ = bytes; }
    // Write protection. The flash powers up unprotected; a test that wants a protected start
    // (writes and erases refused with -5 until the host unprotects) switches it on.
    void SetProtected(bool on) { protected_ = on; }
    // The erases after `skip` pass answer -62, `times` times; `erased`: the block is erased anyway.
    void InjectEraseFailure(bool erased, std::uint32_t skip = 0, std::uint32_t times = 1);
    // The byte at `address` reads back with every bit inverted (a weak cell); what it holds is
    // unchanged.
    void InjectReadBackDifference(std::uint32_t address) { weakCells_.insert(address); }

    // --- what the flash saw ------------------------------------------------------------------
    bool isOpen() const { return open_; }
    bool isProtected() const { return protected_; }
    std::uint32_t bufferSize() const { return bufferSize_; }
    std::uint32_t erases() const { return erases_; }
    const HidUpdateRecord& hidUpdate() const { return hid_; }

private:
    std::vector<std::uint8_t>& Contents() const;

    std::uint32_t size_;
    bool factoryImage_ = false;
    std::uint32_t factoryVersion_ = 0x00030000;
    std::uint8_t factorySeed_ = 0;
    mutable bool made_ = false;
    mutable std::vector<std::uint8_t> bytes_;  // empty until made
    std::uint32_t jedecId_;
    std::uint32_t maxBuffer_ = 4096;
    bool open_ = false;
    bool protected_ = false;
    std::uint32_t bufferSize_ = 0;
    std::vector<std::uint8_t> readBuffer_;
    std::size_t readCursor_ = 0;
    std::vector<std::uint8_t> writeBuffer_;
    std::uint32_t erases_ = 0;
    std::uint32_t eraseFailSkip_ = 0, eraseFailTimes_ = 0;
    bool eraseFailErases_ = false;
    std::set<std::uint32_t> weakCells_;
    HidUpdateRecord hid_;
};

// Gives the headset its flash (the firmware then answers the flash probe). A flash of at least
// 8 MiB starts with `HeadsetSfsImage()`, a smaller one erased. The `headset` profile calls it.
CapeSpiFlash& AddSpiFlash(CapeHeadsetModel& headset, std::uint32_t bytes = kHeadsetFlashBytes,
                          std::uint32_t jedecId = kHeadsetFlashId);
// The flash part of a headset, or none.
CapeSpiFlash* FindSpiFlash(const CapeHeadsetModel& headset);

// A valid two-partition SFS image as the headset's flash holds it, written by the model
// (headset_sfs_image.cpp): both partitions whole, header 1 describing its own partition, files
// and storage items, the END marker. Versions and file contents vary with the arguments while
// every block outside the headers and the partitions' encapsulated areas stays the same, so one
// image is an upgrade of another. Each partition's CRC is solved in its header and encapsulated
// area, so a partition checks the same whether it sits in the image file (header p, then blocks
// 1..) or in flash (header p twice, then its own blocks).
std::vector<std::uint8_t> HeadsetSfsImage(std::uint32_t version = 0x00030000, std::uint8_t fileSeed = 0);

// Whether partition p of the flash can start: header block p reads "SFSE" and the partition
// passes the image format's CRC as it sits in the flash (header p twice, then its own blocks up
// to the padding's first 8 bytes), computed with the model's own CRC.
bool FlashPartitionValid(const std::vector<std::uint8_t>& flash, std::uint32_t p);

}  // namespace quillon::sim
