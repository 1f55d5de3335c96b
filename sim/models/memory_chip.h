// SPDX-License-Identifier: MIT
// The older Divovare chip families as seen from the device side of their memory-access
// protocol: an output report carries a command byte, an address and for writes the data; the
// chip answers reads (and, on the families that do so, every write) with an input report.
//
// The chip knows its own family's wire format (address format, checksum byte, command bits,
// report ids and data offsets); nothing here is taken from the library's tables, so the model
// is an independent check of what the host sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/device_model.h"
#include "sim/machine.h"
#include "sim/models/report_i2c.h"

namespace quillon::sim {

// The chip's memories as its command byte selects them.
enum class ChipSpace {
    Eeprom,     // memory type 0
    Data,       // RAM / register memory: memory types 1 and 2 (and 5 where it has no bit of its own)
    Registers,  // memory types 3 and 4: addressed on the 3/6-byte families, by selector on the others
    Program,    // memory type 5 of the families that give it its own bit
};

class MemoryChip {
public:
    // `family` is the chip family number the chip reports itself as (0 to 7, the families with a
    // memory-access protocol). `eepromBytes` 0 takes the family's usual EEPROM size.
    explicit MemoryChip(int family, std::size_t eepromBytes = 0);

    int family() const { return family_; }
    std::uint16_t inputReportLength() const { return inputLength_; }    // report id included
    std::uint16_t outputReportLength() const { return outputLength_; }  // report id included

    // One output report from the host. Returns the input reports the chip sends in answer
    // (none or one). A report with a foreign id or a bad checksum byte is ignored.
    std::vector<std::vector<std::uint8_t>> HandleOutputReport(const std::uint8_t* report, std::size_t length);
    // The same, the answers sent through `port` (none: the report is only worked on), each when
    // the chip sends it.
    void Answer(DevicePort* port, std::uint32_t collection, const std::uint8_t* report, std::size_t length);

    // Direct access for set-up and inspection.
    std::vector<std::uint8_t>& Memory(ChipSpace space);
    // The 2-byte registers reached by selector (0 to 7).
    std::vector<std::uint8_t>& SelectorRegisters() { return selectorRegisters_; }

    // Called before every byte a write command stores (registers by selector excluded); false
    // leaves the byte as it is. For chips whose registers act (a reset, a write enable).
    using WriteHook = std::function<bool(ChipSpace space, std::uint32_t address, std::uint8_t value)>;
    void SetWriteHook(WriteHook hook) { writeHook_ = std::move(hook); }
    // A 3/6-byte chip whose EEPROM window takes writes (a wide-family chip in that format).
    void SetNarrowEepromWritable(bool writable) { narrowEepromWritable_ = writable; }
    // The 3/6-byte format with another chip's output report id and command bits for a write and
    // for the registers (a wide-family chip that speaks that format).
    void SetNarrowCommand(std::uint8_t outputId, std::uint8_t writeBit, std::uint8_t registersBit) {
        outputId_ = outputId;
        narrowWrite_ = writeBit;
        narrowRegisters_ = registersBit;
    }

    // --- fault injection -------------------------------------------------------------------
    // The byte at `address` of `space` ignores writes and always reads `value` (a stuck cell).
    void StickByte(ChipSpace space, std::uint32_t address, std::uint8_t value);
    // After `answers` more answers the chip stops answering (−1: never).
    void SilenceAfter(int answers) { answersLeft_ = answers; }
    // The `nth` answer from now (1: the next) is sent `micros` of virtual time late, as by a chip
    // still busy when the host's read of it times out (Answer only).
    void AnswerLate(int nth, std::uint64_t micros) {
        lateAnswer_ = nth;
        lateMicros_ = micros;
    }

    // Every output report received, as it arrived, and the reports refused for their checksum.
    const std::vector<std::vector<std::uint8_t>>& Received() const { return received_; }
    std::size_t ChecksumFailures() const { return checksumFailures_; }

private:
    struct Command {
        bool write = false;
        ChipSpace space = ChipSpace::Data;
        std::uint32_t address = 0;
        std::uint32_t chunk = 0;
        std::size_t outOffset = 0;
        std::size_t inOffset = 0;
        bool selector = false;
    };
    bool Decode(const std::uint8_t* report, std::size_t length, Command* command) const;
    std::uint8_t ReadByte(const Command& command, std::uint32_t i);
    void WriteByte(const Command& command, std::uint32_t i, std::uint8_t value);

    int family_;
    bool wideFormat_;      // address format 1 (33/37 and 35/39-byte reports); else format 0
    bool answersWrites_;   // every write command is answered with the chunk read back
    bool checksum_;        // a checksum byte follows the data
    bool programBit_;      // memory type 5 has a command bit of its own (0x08)
    std::uint8_t outputId_;
    std::uint8_t inputId_;
    std::uint16_t inputLength_;
    std::uint16_t outputLength_;

    std::vector<std::uint8_t> eeprom_;
    std::vector<std::uint8_t> data_;
    std::vector<std::uint8_t> registers_;
    std::vector<std::uint8_t> program_;
    std::vector<std::uint8_t> selectorRegisters_;
    std::map<std::pair<ChipSpace, std::uint32_t>, std::uint8_t> stuck_;
    int answersLeft_ = -1;
    int lateAnswer_ = 0;
    std::uint64_t lateMicros_ = 0;
    WriteHook writeHook_;
    bool narrowEepromWritable_ = false;
    std::uint8_t narrowWrite_ = 0x80;
    std::uint8_t narrowRegisters_ = 0x40;
    std::vector<std::vector<std::uint8_t>> received_;
    std::size_t checksumFailures_ = 0;
};

// The chip as the accessory behind a simulated HID interface: each output report goes to the
// chip and its answers come back as input reports of the same interface. The EEPROM is the
// persistent state ("memory_chip_eeprom.bin" in the state directory).
class MemoryChipModel : public DeviceModel {
public:
    explicit MemoryChipModel(int family, std::size_t eepromBytes = 0)
        : chip_(family, eepromBytes), i2c_(chip_.inputReportLength()) {}
    MemoryChip& chip() { return chip_; }
    // The chip's I2C request (reports 6 and 7) and the bus behind it.
    ReportI2cMaster& i2c() { return i2c_; }

    WriteOutcome OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) override;
    StateProblem Save(const std::filesystem::path& dir) override;
    StateProblem Load(const std::filesystem::path& dir) override;

private:
    MemoryChip chip_;
    ReportI2cMaster i2c_;
};

// Identity of a simulated memory-access accessory.
struct MemoryChipIdentity {
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x2070;
    std::uint16_t versionNumber = 0x0100;
    std::u16string firmwareName;  // USB string 41; empty: the device has none
    std::u16string features;      // USB string 50; empty: the device has none
    std::u16string manufacturer = u"Divovare";
    std::u16string product = u"Divovare USB Audio";
    std::u16string serialNumber = u"0000000001";
    std::u16string devicePath;  // empty: made from the vendor and product id
};

// The HID interface (usage page 0xFF53, usage 1, the family's report lengths) of `model`.
SimHidInterface MemoryChipInterface(const std::shared_ptr<MemoryChipModel>& model, const MemoryChipIdentity& identity);
// The same for any model that answers through `chip` (report lengths from the chip).
SimHidInterface MemoryChipInterface(const std::shared_ptr<DeviceModel>& model, const MemoryChip& chip,
                                    const MemoryChipIdentity& identity);

// Registers the machine profile `legacy`: one RU2070v-family accessory (family 1, string 41
// "CHAN_V012", vendor/product 0x1209/0x2070) whose firmware version registers read 2.7.0.12,
// with a register device at kChipBusDeviceAddress (report_i2c.h) on its report 6/7 I2C bus.
// Runs from a static initializer of this file as well; idempotent.
void RegisterMemoryChipProfiles();

}  // namespace quillon::sim
