// SPDX-License-Identifier: MIT
// The 3/6-byte-report chip families with a serial EEPROM behind them, seen from the device side:
// the VU20562 (firmware name "CAT_V033..."), whose EEPROM stays read-only until the host has
// loaded the chip's unlock program into RAM, and the ZO2076v ("TIKI_..."), whose EEPROM is
// writable at once and whose variant, option and revision registers tell the chip apart.
//
// Wire format: output report 8 (6 bytes: command byte, address low byte, data, checksum), input
// report 9 (3 bytes). Command byte: bit 7 write, bit 6 register pairs, bit 5 EEPROM, bits 0-4
// address bits 8-12. Every command, writes included, is answered with the data as it now reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/device_model.h"
#include "sim/machine.h"

namespace quillon::sim {

enum class NarrowFamily { VU20562, ZO2076v };

class NarrowChipModel : public DeviceModel {
public:
    // A chip with a fresh, valid EEPROM of `eepromBytes` (a power of two from 256 on).
    explicit NarrowChipModel(NarrowFamily family, std::size_t eepromBytes = 0x2000);

    NarrowFamily family() const { return family_; }
    std::vector<std::uint8_t>& eeprom() { return eeprom_; }
    std::vector<std::uint8_t>& ram() { return ram_; }  // RAM and chip registers, 0x0000..0x1FFF
    std::vector<std::uint8_t>& registerPairs() { return pairs_; }
    bool eepromWritable() const;
    bool programRunning() const { return programRunning_; }
    int resets() const { return resets_; }
    std::size_t eepromWrites() const { return eepromWrites_; }  // accepted byte writes so far

    // Every output report received, in order.
    const std::vector<std::vector<std::uint8_t>>& Received() const { return received_; }
    void ClearReceived() { received_.clear(); }

    // --- fault injection (all off by default) -------------------------------------------------
    // A RAM byte that ignores writes and reads `value`.
    void StickRamByte(std::uint32_t address, std::uint8_t value) { stuckRam_[address & 0x1FFF] = value; }
    // Reads of this RAM address get no answer (the host's read fails).
    void IgnoreReadsAt(std::uint32_t address) { unanswered_.push_back(address & 0x1FFF); }
    // When the unlock program starts it also sets this RAM byte.
    void ProgramAlsoSets(std::uint32_t address, std::uint8_t value) { extraProgramByte_ = {address & 0x1FFF, value}; }
    // The unlock program starts but never shows its "LL" answer.
    void ProgramNeverAnswers() { programAnswers_ = false; }
    // The size code the program reports after "LL" (default: the code of the EEPROM's size).
    void SetProgramSizeCode(std::uint8_t code) { programSizeCode_ = code; }
    // Power fails after `writes` more accepted EEPROM byte writes: the next one is not stored,
    // and the chip answers nothing until PowerCycle (−1: never).
    void CutPowerAfterEepromWrites(long writes) { writesUntilCut_ = writes; }
    bool powerCut() const { return dead_; }
    // Power back: RAM cleared, the unlock program gone (the VU20562's EEPROM read-only again).
    void PowerCycle();

    WriteOutcome OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) override;
    StateProblem Save(const std::filesystem::path& dir) override;
    StateProblem Load(const std::filesystem::path& dir) override;

private:
    void WriteRam(std::uint32_t address, std::uint8_t value);
    std::uint8_t ReadRam(std::uint32_t address);
    bool ProgramLoaded() const;
    void ResetChip();
    const char* StateFileName() const;

    NarrowFamily family_;
    std::vector<std::uint8_t> eeprom_;
    std::vector<std::uint8_t> ram_;
    std::vector<std::uint8_t> pairs_;
    std::map<std::uint32_t, std::uint8_t> stuckRam_;
    std::vector<std::uint32_t> unanswered_;
    std::pair<std::uint32_t, std::int32_t> extraProgramByte_{0, -1};
    bool programRunning_ = false;
    bool programAnswers_ = true;
    int answerPolls_ = 0;
    std::uint8_t programSizeCode_;
    long writesUntilCut_ = -1;
    bool dead_ = false;
    int resets_ = 0;
    std::size_t eepromWrites_ = 0;
    std::vector<std::vector<std::uint8_t>> received_;
};

// Identity of a simulated narrow-family accessory.
struct NarrowChipIdentity {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::u16string firmwareName;  // USB string 41
    std::u16string features;      // USB string 50; empty: none
    std::u16string product;
    std::u16string serialNumber;
};
NarrowChipIdentity DefaultIdentity(NarrowFamily family);

// The HID interface (usage page 0xFF53, usage 1, 3/6-byte reports) of `model`.
SimHidInterface NarrowChipInterface(const std::shared_ptr<NarrowChipModel>& model, const NarrowChipIdentity& identity);

// Registers the machine profiles `vu20562` and `zo2076v`, one accessory each with the default
// identity. Runs from a static initializer of this file as well; idempotent.
void RegisterNarrowChipProfiles();

}  // namespace quillon::sim
