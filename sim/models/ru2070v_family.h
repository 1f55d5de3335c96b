// SPDX-License-Identifier: MIT
// The RU2070v chip family as an accessory: a memory-access chip (sim/models/memory_chip.h) whose
// registers act. Seen from the device side:
//
//   0x04B8  silicon revision (1, 2: A revisions; 3..9: B revisions)
//   0x1001  firmware version, four bytes, the low byte of each pair first
//   0x1005  chip-code variant byte
//   0x0400  reset: any write restarts the chip (every register back to its power-on value)
//   0x1000  bit 7: EEPROM write enable (with SetWriteEnableEnforced, writes are refused while clear)
//   and the EEPROM size-code register of the member, which reads the size code of its EEPROM.
//
// The EEPROM comes with a valid layout: header "L" and size code, a storage area, the device
// information at 32 (name pointer, patch version, layout signature "S" and version, the USB
// string pointers and the serial-number descriptor). The DE2198z keeps its string pointers a
// second time 144 bytes higher (a copy of the bytes from 48 on at 192), has a one-time-
// programmable memory (type 5: it reads 0 where nothing was programmed, and bits only ever go
// from 0 to 1), takes the vendor-mode report 16
// and can send unsolicited input reports 1.
//
// One model serves every member; a MemberSpec says which.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <string>
#include <optional>
#include <vector>

#include "sim/models/memory_chip.h"

namespace quillon::sim {

struct MemberSpec {
    std::string profile;           // machine profile name
    int family = 1;                // the wire format and report lengths of this member's reports
    bool wearsVu20562Face = false;  // 3/6-byte reports and the VU20562's ids (a forced RU2070v)
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x2070;
    std::u16string firmwareName;   // USB string 41
    std::u16string product = u"Divovare USB Audio";
    // USB string 50: ";"-separated pieces; "RESET" offers the reset to every member whose own
    // rules do not decide it. Empty: the device has none.
    std::u16string features = u"RESET";
    std::uint8_t siliconRevision = 5;  // register 0x04B8
    std::uint8_t chipVariant = 0;      // register 0x1005
    std::uint8_t firmware[4] = {0x00, 0x15, 0x00, 0x01};  // as the text reads: "00.15.00.01"
    std::uint8_t patchVersion[3] = {1, 2, 3};  // EEPROM 34..36
    std::uint8_t layoutVersion = 3;            // EEPROM 42
    std::string name = "Divovare";             // the default name string
    std::size_t eepromBytes = 0x10000;
    std::uint8_t eepromSizeCode = 8;           // 2^(code + 8) bytes
    std::uint16_t sizeCodeRegister = 0x1293;
    bool backupPointers = false;               // the DE2198z's second set of string pointers
    bool otp = false;                          // the DE2198z's one-time-programmable memory
};

// The members as the profiles present them: ru2070v, ru2077z, ve2085z, de2089z, ri2098d,
// de2198z and vu20562-forced.
const std::vector<MemberSpec>& Ru2070vFamilyMembers();

// The factory EEPROM image of a member (the whole EEPROM).
std::vector<std::uint8_t> Ru2070vFactoryEeprom(const MemberSpec& spec);

class Ru2070vFamilyModel : public DeviceModel {
public:
    explicit Ru2070vFamilyModel(const MemberSpec& spec);
    const MemberSpec& spec() const { return spec_; }
    MemoryChip& chip() { return chip_; }
    // The chip's I2C request (reports 6 and 7); a register device sits at 0x1A on its bus.
    ReportI2cMaster& i2c() { return i2c_; }
    std::vector<std::uint8_t>& eeprom() { return chip_.Memory(ChipSpace::Eeprom); }
    std::vector<std::uint8_t>& registers() { return chip_.Memory(ChipSpace::Data); }

    // Every register back to its power-on value (what a reset or a power cut does).
    void Restart();
    std::uint32_t Restarts() const { return restarts_; }
    // The bytes written to the reset register, in order.
    const std::vector<std::uint8_t>& ResetWrites() const { return resetWrites_; }

    // --- DE2198z -------------------------------------------------------------------------------
    // Sends an unsolicited input report 1 with these bytes after the id (before the model is
    // attached: as soon as it is).
    void SendReport1(const std::vector<std::uint8_t>& bytes);
    // Sends report 1 with these bytes just ahead of the next I2C answer (report 7), so that both
    // wait in the host's queue together: a button pressed while the chip answers.
    void SendReport1AheadOfNextI2cAnswer(const std::vector<std::uint8_t>& bytes) { aheadOfI2cAnswer_ = bytes; }
    void Attach(DevicePort& port) override;
    // Power back after a cut or an unplug: the chip starts again (its registers at their
    // power-on values, the EEPROM write enable clear); the memories keep what they got.
    void OnPlugged() override { Restart(); }
    // Sends report 1 with these bytes every `period` of real time from a thread of the model (a
    // device that keeps telling its state, for tools that listen), until the model goes away.
    void RepeatReport1(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds period);
    ~Ru2070vFamilyModel() override;
    // The vendor-mode reports 16 received (byte 1 of each), in order.
    const std::vector<std::uint8_t>& VendorModeReports() const { return vendorModes_; }

    // --- faults --------------------------------------------------------------------------------
    // EEPROM writes are refused while bit 7 of 0x1000 is clear.
    void SetWriteEnableEnforced(bool on) { enforceWriteEnable_ = on; }
    // After `bytes` more EEPROM bytes written, the chip refuses every further EEPROM write
    // (−1: never); with `restart` it loses power at that point instead and comes back with its
    // registers reset (the write-enable bit clear).
    void FailEepromWritesAfter(long bytes, bool restart);

    WriteOutcome OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) override;
    StateProblem Save(const std::filesystem::path& dir) override;
    StateProblem Load(const std::filesystem::path& dir) override;

private:
    bool OnWrite(ChipSpace space, std::uint32_t address, std::uint8_t value);

    MemberSpec spec_;
    MemoryChip chip_;
    ReportI2cMaster i2c_{chip_.inputReportLength()};
    std::uint32_t restarts_ = 0;
    bool enforceWriteEnable_ = false;
    long writesLeft_ = -1;
    bool restartAtFailure_ = false;
    bool writesRefused_ = false;
    std::vector<std::uint8_t> vendorModes_;
    std::vector<std::uint8_t> resetWrites_;
    std::vector<Report> pending_;
    std::optional<std::vector<std::uint8_t>> aheadOfI2cAnswer_;
    std::atomic<bool> stopRepeating_{false};
    std::thread repeater_;
};

// The HID interface of the member (usage page 0xFF53, usage 1, its report lengths and strings).
SimHidInterface Ru2070vFamilyInterface(const std::shared_ptr<Ru2070vFamilyModel>& model);

// Registers the profiles of every member; runs from a static initializer as well; idempotent.
void RegisterRu2070vFamilyProfiles();

}  // namespace quillon::sim
