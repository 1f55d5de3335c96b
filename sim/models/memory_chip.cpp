// SPDX-License-Identifier: MIT
#include "sim/models/memory_chip.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "sim/profiles.h"

namespace quillon::sim {
namespace {

// Command bits of the two wire formats.
// 3/6-byte families: bit 7 write, bit 6 registers (unless SetNarrowCommand says otherwise), bit 5
// EEPROM, bits 0-4 address bits 8-12.
constexpr std::uint8_t kNarrowEeprom = 0x20;
// Wide families: bit 7 registers, bit 6 write, bit 5 EEPROM, bit 4 address bit 16, bit 3 program
// memory (families 6 and 7); a zero length byte means a register access by selector, whose
// number sits in bits 3-5.
constexpr std::uint8_t kWideWrite = 0x40;
constexpr std::uint8_t kWideEeprom = 0x20;
constexpr std::uint8_t kWideHighAddress = 0x10;
constexpr std::uint8_t kWideProgram = 0x08;

// The selector field has three bits, so eight selectors of two bytes cover every value it can
// take.
constexpr std::size_t kSelectorCount = 8;
constexpr std::uint32_t kSelectorWidth = 2;

// Adds up the complements of the bytes from 1 up to end, leaving out the report id, and keeps the
// low eight bits. For bytes C0 01 12 34 the sum is 3F + FE + ED + CB = 2F5, so the checksum is F5.
std::uint8_t Checksum(const std::uint8_t* report, std::size_t end) {
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < end; ++i) sum += 0xFFu - report[i];
    return static_cast<std::uint8_t>(sum);
}

}  // namespace

// Fixes all that depends on the family: format, report ids and lengths, checksum and whether
// writes are answered. Decode and HandleOutputReport rely on these fields rather than on the
// family number.
MemoryChip::MemoryChip(int family, std::size_t eepromBytes) : family_(family) {
    const bool narrow = family == 0 || family == 3;
    wideFormat_ = !narrow;
    answersWrites_ = narrow;
    checksum_ = narrow;
    programBit_ = family == 6 || family == 7;
    outputId_ = narrow ? 8 : 4;
    inputId_ = narrow ? 9 : 5;
    if (narrow) {
        inputLength_ = 3;
        outputLength_ = 6;
    } else if (family == 1 || family == 2 || family == 4) {
        // Room for 32 data bytes: 37 less the five header bytes going out, 33 less the report id
        // coming in. The branch below has room for 34.
        inputLength_ = 33;
        outputLength_ = 37;
    } else {
        inputLength_ = 35;
        outputLength_ = 39;
    }
    // The default sizes match the reach of the address fields: 13 bits in the narrow format, 17
    // bits in the wide one.
    if (eepromBytes == 0) eepromBytes = narrow ? 0x2000 : 0x20000;
    eeprom_.assign(eepromBytes, 0xFF);
    data_.assign(0x20000, 0);
    registers_.assign(0x10000, 0);
    program_.assign(0x20000, 0);
    selectorRegisters_.assign(kSelectorCount * kSelectorWidth, 0);
}

// Hands out the storage itself, so changes made through it bypass the stuck bytes, the write hook
// and the read-only EEPROM window.
std::vector<std::uint8_t>& MemoryChip::Memory(ChipSpace space) {
    switch (space) {
        case ChipSpace::Eeprom: return eeprom_;
        case ChipSpace::Registers: return registers_;
        case ChipSpace::Program: return program_;
        case ChipSpace::Data: break;
    }
    return data_;
}

void MemoryChip::StickByte(ChipSpace space, std::uint32_t address, std::uint8_t value) {
    std::vector<std::uint8_t>& memory = Memory(space);
    // Wrapped the same way as in WriteByte, so that the key stored here is the one looked up
    // there.
    address %= static_cast<std::uint32_t>(memory.size());
    stuck_[{space, address}] = value;
    memory[address] = value;
}

bool MemoryChip::Decode(const std::uint8_t* report, std::size_t length, Command* command) const {
    // The length is tested first, so an empty report is never read. Longer reports are accepted
    // and their tail ignored.
    if (length < outputLength_ || report[0] != outputId_) return false;
    const std::uint8_t b1 = report[1];
    Command c;
    if (!wideFormat_) {
        c.write = (b1 & narrowWrite_) != 0;
        // Five bits of the command byte lie above the address byte: 0x1F and 0xFF give 0x1FFF.
        c.address = (static_cast<std::uint32_t>(b1 & 0x1F) << 8) | report[2];
        if (b1 & narrowRegisters_) {
            c.space = ChipSpace::Registers;
            c.chunk = 2;
            c.outOffset = 3;
            c.inOffset = 1;
        } else {
            c.space = (b1 & kNarrowEeprom) ? ChipSpace::Eeprom : ChipSpace::Data;
            c.chunk = 1;
            c.outOffset = 4;
            c.inOffset = 2;
        }
    } else {
        c.write = (b1 & kWideWrite) != 0;
        // Has to be decided before the space bits are looked at, because the selector number
        // occupies bits 3 to 5, which otherwise mean program memory, high address and EEPROM. With
        // b1 = 0x18 the selector is 3 and its bytes are 6 and 7.
        if (report[2] == 0) {
            c.selector = true;
            c.space = ChipSpace::Registers;
            c.address = ((b1 >> 3) & 0x07) * kSelectorWidth;
            c.chunk = kSelectorWidth;
            c.outOffset = 4;
        } else {
            if (b1 & kWideEeprom)
                c.space = ChipSpace::Eeprom;
            else if (programBit_ && (b1 & kWideProgram))
                c.space = ChipSpace::Program;
            else
                c.space = ChipSpace::Data;
            c.address = ((b1 & kWideHighAddress) ? 0x10000u : 0u) | (static_cast<std::uint32_t>(report[3]) << 8) |
                        report[4];
            // The length byte is the chunk as it stands; the check below bounds it against both
            // reports, which keeps the later copy loops inside their buffers.
            c.chunk = report[2];
            c.outOffset = 5;
        }
        c.inOffset = 1;
    }
    // The chip refuses a length its reports cannot carry.
    if (c.outOffset + c.chunk + (checksum_ ? 1 : 0) > outputLength_ || c.inOffset + c.chunk > inputLength_)
        return false;
    *command = c;
    return true;
}

std::uint8_t MemoryChip::ReadByte(const Command& command, std::uint32_t i) {
    // Selector registers have storage of their own, although the command's space says Registers.
    if (command.selector) return selectorRegisters_[(command.address + i) % selectorRegisters_.size()];
    std::vector<std::uint8_t>& memory = Memory(command.space);
    // An access that runs past the end of the space goes on at its start.
    return memory[(command.address + i) % memory.size()];
}

void MemoryChip::WriteByte(const Command& command, std::uint32_t i, std::uint8_t value) {
    if (command.selector) {
        selectorRegisters_[(command.address + i) % selectorRegisters_.size()] = value;
        return;
    }
    // The 3/6-byte families keep their EEPROM behind a read-only window.
    if (command.space == ChipSpace::Eeprom && !wideFormat_ && !narrowEepromWritable_) return;
    std::vector<std::uint8_t>& memory = Memory(command.space);
    const std::uint32_t address = static_cast<std::uint32_t>((command.address + i) % memory.size());
    // Stuck bytes are tested before the hook, so the hook is not called for them.
    if (stuck_.count({command.space, address})) return;
    // The hook sees the wrapped address and can veto a single byte by returning false; the other
    // bytes of the chunk are still handled.
    if (writeHook_ && !writeHook_(command.space, address, value)) return;
    memory[address] = value;
}

std::vector<std::vector<std::uint8_t>> MemoryChip::HandleOutputReport(const std::uint8_t* report, std::size_t length) {
    // Recorded before decoding, so refused reports and checksum failures are in the log too.
    received_.emplace_back(report, report + length);
    std::vector<std::vector<std::uint8_t>> answers;
    Command command;
    if (!Decode(report, length, &command)) return answers;
    if (checksum_) {
        const std::size_t at = command.outOffset + command.chunk;
        // In the narrow format the checksum is byte 5 for both kinds of access (3 + 2 or 4 + 1). A
        // mismatch changes no memory and gets no answer, only a count.
        if (report[at] != Checksum(report, at)) {
            ++checksumFailures_;
            return answers;
        }
    }
    if (command.write)
        for (std::uint32_t i = 0; i < command.chunk; ++i) WriteByte(command, i, report[command.outOffset + i]);
    // Stands ahead of the answer budget, so a write that gets no answer does not use it up.
    if (command.write && !answersWrites_) return answers;

    // Zero means silent, a positive count runs down, a negative one sets no limit. A write has
    // already taken effect by now, even if its answer is withheld.
    if (answersLeft_ == 0) return answers;
    if (answersLeft_ > 0) --answersLeft_;
    // Reads, and on the answering families every write, get the chunk as it now reads.
    std::vector<std::uint8_t> answer(inputLength_, 0);
    answer[0] = inputId_;
    // Read back from memory, not echoed from the report, so a stuck, vetoed or read-only byte
    // shows its real value.
    for (std::uint32_t i = 0; i < command.chunk; ++i) answer[command.inOffset + i] = ReadByte(command, i);
    answers.push_back(std::move(answer));
    return answers;
}

void MemoryChip::Answer(DevicePort* port, std::uint32_t collection, const std::uint8_t* report, std::size_t length) {
    for (const std::vector<std::uint8_t>& answer : HandleOutputReport(report, length)) {
        const bool late = lateAnswer_ > 0 && --lateAnswer_ == 0;
        if (port) port->QueueInputReportAfter(collection, answer.data(), answer.size(), late ? lateMicros_ : 0);
    }
}

WriteOutcome MemoryChipModel::OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) {
    if (length > 0 && report[0] == 6) {
        if (auto answer = i2c_.Handle(report, length); answer && port()) port()->QueueInputReport(collection, *answer);
        return {};
    }
    chip_.Answer(port(), collection, report, length);
    return {};
}

namespace {
constexpr const char* kEepromFile = "memory_chip_eeprom.bin";
}

StateProblem MemoryChipModel::Save(const std::filesystem::path& dir) {
    return WriteStateFile(dir / kEepromFile, chip_.Memory(ChipSpace::Eeprom));
}

StateProblem MemoryChipModel::Load(const std::filesystem::path& dir) {
    StateProblem problem;
    std::optional<std::vector<std::uint8_t>> bytes = ReadStateFile(dir / kEepromFile, &problem);
    if (!bytes) return problem;  // none yet: a fresh chip
    std::vector<std::uint8_t>& eeprom = chip_.Memory(ChipSpace::Eeprom);
    // Checked before the assignment, so a file of the wrong size leaves the current EEPROM as it
    // was.
    if (bytes->size() != eeprom.size())
        return "cannot load " + (dir / kEepromFile).string() + ": " + std::to_string(bytes->size()) +
               " bytes, the EEPROM holds " + std::to_string(eeprom.size());
    eeprom = std::move(*bytes);
    return {};
}

SimHidInterface MemoryChipInterface(const std::shared_ptr<MemoryChipModel>& model, const MemoryChipIdentity& identity) {
    return MemoryChipInterface(model, model->chip(), identity);
}

SimHidInterface MemoryChipInterface(const std::shared_ptr<DeviceModel>& model, const MemoryChip& chip,
                                    const MemoryChipIdentity& identity) {
    SimHidInterface hid;
    hid.devicePath = identity.devicePath;
    if (hid.devicePath.empty()) {
        char path[160];
        std::snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                      static_cast<unsigned>(identity.vendorId), static_cast<unsigned>(identity.productId));
        for (const char* p = path; *p; ++p) hid.devicePath.push_back(static_cast<char16_t>(*p));
    }
    hid.attributes.vendorId = identity.vendorId;
    hid.attributes.productId = identity.productId;
    hid.attributes.versionNumber = identity.versionNumber;
    hid.caps.usagePage = 0xFF53;
    hid.caps.usage = 1;
    hid.caps.inputReportByteLength = chip.inputReportLength();
    hid.caps.outputReportByteLength = chip.outputReportLength();
    hid.caps.featureReportByteLength = 0;
    hid.caps.numberLinkCollectionNodes = 1;
    hid.manufacturer = identity.manufacturer;
    hid.product = identity.product;
    hid.serialNumber = identity.serialNumber;
    if (!identity.firmwareName.empty()) hid.indexedStrings[41] = identity.firmwareName;
    if (!identity.features.empty()) hid.indexedStrings[50] = identity.features;
    hid.model = model;
    hid.collection = 0;
    return hid;
}

void RegisterMemoryChipProfiles() {
    RegisterProfile("legacy", [](Machine& machine) {
        auto model = std::make_shared<MemoryChipModel>(1);
        // Firmware version registers from 0x1001, low byte of each pair first: 2.7.0.12.
        std::vector<std::uint8_t>& data = model->chip().Memory(ChipSpace::Data);
        const std::uint8_t version[4] = {0x07, 0x02, 0x0C, 0x00};
        std::copy(std::begin(version), std::end(version), data.begin() + 0x1001);
        model->i2c().bus().Attach(kChipBusDeviceAddress, std::make_shared<I2cRegisterDevice>());
        MemoryChipIdentity identity;
        identity.firmwareName = u"CHAN_V012";
        identity.product = u"Divovare Legacy USB Audio";
        identity.serialNumber = u"LEG0000001";
        machine.AddInterface(MemoryChipInterface(model, identity));
    });
}

namespace {
// The comma expression calls the function during static initialisation and yields true to
// initialise the constant.
[[maybe_unused]] const bool kProfilesRegistered = (RegisterMemoryChipProfiles(), true);
}

}  // namespace quillon::sim
