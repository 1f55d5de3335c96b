// SPDX-License-Identifier: MIT
#include "sim/models/narrow_chip.h"

#include <algorithm>
#include <cstdio>

#include "sim/profiles.h"

namespace quillon::sim {
namespace {

constexpr std::uint8_t kOutputId = 8;
constexpr std::uint8_t kInputId = 9;
constexpr std::size_t kOutputLength = 6;
constexpr std::size_t kInputLength = 3;
constexpr std::uint8_t kWrite = 0x80;
constexpr std::uint8_t kPairs = 0x40;
constexpr std::uint8_t kEeprom = 0x20;
constexpr std::uint32_t kRamSize = 0x2000;

// The VU20562's unlock program as the host loads it (address, bytes); once all of it sits in RAM
// the chip runs it: it raises its start flag, and after a few polls of its answer area it shows
// "LL" and the EEPROM's size code there and opens the EEPROM for writing.
struct ProgramPiece {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
};
const std::vector<ProgramPiece>& UnlockProgram() {
    static const std::vector<ProgramPiece> pieces = [] {
        const char* const lines[] = {
            "S32500001671004C9C163200F271160117D201711620ECB878AD98148D7016A94C8D6E168D6F8E",
            "S325000016911658E27116800320721660A9B28D7316A9168D7416A90A8551A9008552C2023489",
            "S325000016B114E234140228C210010DC201010DA9D78D7316A9168D7416AD75168551AD761647",
            "S325000016D18552C2023414E2341402036CFEFF604B6FAEE61660AD9B14100EA5408542A54148",
            "S313000016F18543AD9E1420E5BC20EBBC4C82AEBA",
            "S307000015E2771674",
            "S306000015E14CB7",
            "S3070000166CE01680",
            "S3060000166B4C2C",
        };
        auto hex = [](const char* p) {
            unsigned v = 0;
            std::sscanf(p, "%2x", &v);
            return static_cast<std::uint8_t>(v);
        };
        std::vector<ProgramPiece> out;
        for (const char* line : lines) {
            const std::uint32_t count = hex(line + 2);
            ProgramPiece piece;
            piece.address = static_cast<std::uint32_t>(hex(line + 4) << 24 | hex(line + 6) << 16 | hex(line + 8) << 8 |
                                                       hex(line + 10));
            // The count covers the four address bytes and the trailing checksum as well as the
            // data, so a count of 0x07 leaves two data bytes. The checksum is neither stored nor
            // verified.
            for (std::uint32_t i = 0; i + 5 < count; ++i) piece.bytes.push_back(hex(line + 12 + 2 * i));
            out.push_back(piece);
        }
        return out;
    }();
    return pieces;
}
constexpr std::uint32_t kStartFlag = 0x1671;  // also the reset register (bit 7)
constexpr std::uint8_t kResetBit = 0x80;
constexpr std::uint32_t kAnswerArea = 0x166E;
constexpr int kPollsBeforeAnswer = 3;

// Sums the complements of the bytes after the report id and keeps the low eight bits. For 0x20,
// 0x10, 0, 0 the sum is 0xDF + 0xEF + 0xFF + 0xFF = 0x3CC, giving 0xCC.
std::uint8_t Checksum(const std::uint8_t* report, std::size_t end) {
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < end; ++i) sum += 0xFFu - report[i];
    return static_cast<std::uint8_t>(sum);
}

// Finds the smallest code for which 256 << code holds `bytes`: 256 gives 0 and 0x2000 gives 5. A
// size between two powers of two rounds up.
std::uint8_t SizeCode(std::size_t bytes) {
    std::uint8_t code = 0;
    while ((std::size_t{256} << code) < bytes) ++code;
    return code;
}

// Writes a USB string descriptor: total length in bytes, type 3, then the text as little-endian
// 16-bit units. Ten characters give a length byte of 22.
void PutDescriptor(std::vector<std::uint8_t>& memory, std::uint32_t address, const std::u16string& text) {
    memory[address] = static_cast<std::uint8_t>(2 + 2 * text.size());
    memory[address + 1] = 3;
    for (std::size_t i = 0; i < text.size(); ++i) {
        memory[address + 2 + 2 * i] = static_cast<std::uint8_t>(text[i]);
        memory[address + 3 + 2 * i] = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

}  // namespace

NarrowChipIdentity DefaultIdentity(NarrowFamily family) {
    if (family == NarrowFamily::VU20562)
        return {0x1209, 0x2056, u"CAT_V033_SIM", u"RESET", u"Divovare VU20562 USB Audio", u"VU00000001"};
    return {0x1209, 0x2076, u"TIKI_V021_SIM", u"", u"Divovare ZO2076v USB Audio", u"ZO00000001"};
}

NarrowChipModel::NarrowChipModel(NarrowFamily family, std::size_t eepromBytes)
    : family_(family), eeprom_(eepromBytes, 0xFF), ram_(kRamSize, 0), pairs_(kRamSize * 2, 0),
      programSizeCode_(SizeCode(eepromBytes)) {
    // A valid layout: header, device information with the layout signature "s" version 1, the
    // application status with its seal bit, the IDs, a serial-number descriptor at 0x100.
    const NarrowChipIdentity id = DefaultIdentity(family);
    eeprom_[0] = 0x4C;
    eeprom_[1] = SizeCode(eepromBytes);
    for (std::uint32_t a = 2; a < 0x100 && a < eepromBytes; ++a) eeprom_[a] = 0x00;
    eeprom_[0x22] = 1;  // patch version 1.0.0
    eeprom_[41] = 's';
    eeprom_[42] = 1;
    eeprom_[43] = 0x01;
    eeprom_[44] = static_cast<std::uint8_t>(id.vendorId);
    eeprom_[45] = static_cast<std::uint8_t>(id.vendorId >> 8);
    eeprom_[46] = static_cast<std::uint8_t>(id.productId);
    eeprom_[47] = static_cast<std::uint8_t>(id.productId >> 8);
    eeprom_[48] = 0x00;
    eeprom_[49] = 0x01;
    eeprom_[56] = 0x00;
    eeprom_[57] = 0x01;
    PutDescriptor(eeprom_, 0x100, id.serialNumber);
    if (family == NarrowFamily::ZO2076v) {
        ram_[0x1005] = 0x03;  // variant 3 with the option bit: CX20763
        ram_[0x0007] = 0x01;
        ram_[0x1002] = 0x01;  // revision B1
        ram_[0x149B] = eeprom_[1];  // the chip's own copy of the size code (it knows its EEPROM)
        const std::uint8_t version[4] = {0x02, 0x01, 0x07, 0x00};  // firmware 1.2.0.7
        // The bytes of each version pair are stored swapped. The range covers 0x1001 to 0x1004, so
        // its second byte also lands on the revision register 0x1002 set above; both are 0x01
        // here, and changing that version byte would change the revision too.
        for (int i = 0; i < 4; ++i) ram_[0x1001 + i] = version[i];
    }
}

bool NarrowChipModel::eepromWritable() const { return family_ == NarrowFamily::ZO2076v || programRunning_; }

// Compares RAM with every piece, so the host may load the pieces in any order. One differing byte
// is enough to keep the program from starting.
bool NarrowChipModel::ProgramLoaded() const {
    for (const ProgramPiece& piece : UnlockProgram())
        for (std::size_t i = 0; i < piece.bytes.size(); ++i)
            if (ram_[(piece.address + i) & 0x1FFF] != piece.bytes[i]) return false;
    return true;
}

std::uint8_t NarrowChipModel::ReadRam(std::uint32_t address) {
    address &= 0x1FFF;
    if (auto it = stuckRam_.find(address); it != stuckRam_.end()) return it->second;
    // Reads one to three of the answer area's first byte return what RAM holds; the fourth stores
    // the answer and already returns 'L'. The read-back after a host write to this address counts
    // as a poll too. Once the count has passed the limit, the area behaves as plain RAM.
    if (family_ == NarrowFamily::VU20562 && programRunning_ && address == kAnswerArea && answerPolls_ <= kPollsBeforeAnswer) {
        if (++answerPolls_ > kPollsBeforeAnswer && programAnswers_) {
            ram_[kAnswerArea] = 'L';
            ram_[kAnswerArea + 1] = 'L';
            ram_[kAnswerArea + 2] = programSizeCode_;
        }
    }
    return ram_[address];
}

void NarrowChipModel::WriteRam(std::uint32_t address, std::uint8_t value) {
    address &= 0x1FFF;
    // Checked before the reset test, so a stuck start flag register also blocks resets.
    if (stuckRam_.count(address)) return;
    if (family_ == NarrowFamily::VU20562 && address == kStartFlag && (value & kResetBit)) {
        ResetChip();  // the write is still answered (with the register as it reads after the reset)
        return;
    }
    ram_[address] = value;
    // Tested after the store, so the write that completes the program also starts it. Once
    // running, the program is not compared again, and later changes to its bytes do not stop it.
    if (family_ == NarrowFamily::VU20562 && !programRunning_ && ProgramLoaded()) {
        programRunning_ = true;
        answerPolls_ = 0;
        ram_[kStartFlag] = 0x01;
        // The value is held in a wider signed type so that −1 can mean "none" while 0 remains a
        // byte that can be set.
        if (extraProgramByte_.second >= 0) ram_[extraProgramByte_.first] = static_cast<std::uint8_t>(extraProgramByte_.second);
    }
}

// Register pairs, stuck bytes, ignored reads and the counters survive; a pending power cut is
// disarmed.
void NarrowChipModel::PowerCycle() {
    dead_ = false;
    writesUntilCut_ = -1;
    std::fill(ram_.begin(), ram_.end(), 0);
    programRunning_ = false;
    answerPolls_ = 0;
    if (family_ == NarrowFamily::ZO2076v) {
        // The identification registers live in RAM and were just cleared, so they are taken from a
        // newly built chip of the same EEPROM size.
        NarrowChipModel fresh(family_, eeprom_.size());
        ram_ = fresh.ram_;
    }
}

// The chip restarts behind its USB interface, which stays on the bus: RAM and the unlock
// program are gone, the EEPROM is kept.
void NarrowChipModel::ResetChip() {
    ++resets_;
    PowerCycle();
}

WriteOutcome NarrowChipModel::OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) {
    // Logged before any check, so refused reports and those sent to a dead chip appear as well.
    received_.emplace_back(report, report + length);
    // A dropped report returns the same outcome as an accepted one; the host can tell only by the
    // missing answer.
    if (dead_ || length < kOutputLength || report[0] != kOutputId) return {};
    if (report[5] != Checksum(report, 5)) return {};
    const std::uint8_t command = report[1];
    // Gives a 13-bit address: command 0x96 with low byte 0x71 is a write to RAM 0x1671.
    const std::uint32_t address = static_cast<std::uint32_t>(command & 0x1F) << 8 | report[2];
    const bool write = (command & kWrite) != 0;
    std::vector<std::uint8_t> answer(kInputLength, 0);
    answer[0] = kInputId;

    // Tested first, so a command with both the pair and EEPROM bits set accesses the pairs. Only
    // pairs use both data bytes; the other spaces take report[4] and answer in answer[2], leaving
    // answer[1] zero.
    if (command & kPairs) {
        const std::size_t at = (address * 2) % pairs_.size();
        if (write) {
            pairs_[at] = report[3];
            pairs_[at + 1] = report[4];
        }
        answer[1] = pairs_[at];
        answer[2] = pairs_[at + 1];
    } else if (command & kEeprom) {
        // A smaller EEPROM repeats across the address range: with 0x400 bytes, address 0x405
        // reaches byte 5.
        const std::size_t at = address % eeprom_.size();
        // A write to a closed EEPROM is still answered, with the unchanged byte, and does not
        // count towards the power cut.
        if (write && eepromWritable()) {
            // Tested before the decrement: with 2 set, two writes are stored and the third kills
            // the chip unanswered. A negative count never reaches zero.
            if (writesUntilCut_ == 0) {
                dead_ = true;
                return {};
            }
            if (writesUntilCut_ > 0) --writesUntilCut_;
            eeprom_[at] = report[4];
            ++eepromWrites_;
        }
        answer[2] = eeprom_[at];
    } else {
        if (write) WriteRam(address, report[4]);
        // Returns before ReadRam, so an ignored read does not advance the answer poll count.
        // Writes to the same address are still answered.
        if (!write && std::find(unanswered_.begin(), unanswered_.end(), address & 0x1FFF) != unanswered_.end())
            return {};
        answer[2] = ReadRam(address);
    }
    if (DevicePort* p = port()) p->QueueInputReport(collection, answer);
    return {};
}

const char* NarrowChipModel::StateFileName() const {
    return family_ == NarrowFamily::VU20562 ? "vu20562_eeprom.bin" : "zo2076v_eeprom.bin";
}

StateProblem NarrowChipModel::Save(const std::filesystem::path& dir) { return WriteStateFile(dir / StateFileName(), eeprom_); }

StateProblem NarrowChipModel::Load(const std::filesystem::path& dir) {
    StateProblem problem;
    std::optional<std::vector<std::uint8_t>> bytes = ReadStateFile(dir / StateFileName(), &problem);
    if (!bytes) return problem;  // none yet: the fresh EEPROM
    // A file of another size is refused and the current EEPROM stays, since address wrapping and
    // the reported size code follow the size given at construction.
    if (bytes->size() != eeprom_.size())
        return "cannot load " + (dir / StateFileName()).string() + ": " + std::to_string(bytes->size()) +
               " bytes, the EEPROM holds " + std::to_string(eeprom_.size());
    eeprom_ = std::move(*bytes);
    return {};
}

SimHidInterface NarrowChipInterface(const std::shared_ptr<NarrowChipModel>& model, const NarrowChipIdentity& identity) {
    SimHidInterface hid;
    char path[160];
    std::snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x#7&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                  static_cast<unsigned>(identity.vendorId), static_cast<unsigned>(identity.productId));
    // Widening char by char is enough because the path is plain ASCII.
    for (const char* p = path; *p; ++p) hid.devicePath.push_back(static_cast<char16_t>(*p));
    hid.attributes.vendorId = identity.vendorId;
    hid.attributes.productId = identity.productId;
    hid.attributes.versionNumber = 0x0100;
    hid.caps.usagePage = 0xFF53;
    hid.caps.usage = 1;
    hid.caps.inputReportByteLength = kInputLength;
    hid.caps.outputReportByteLength = kOutputLength;
    hid.caps.featureReportByteLength = 0;
    hid.caps.numberLinkCollectionNodes = 1;
    hid.manufacturer = u"Divovare";
    hid.product = identity.product;
    hid.serialNumber = identity.serialNumber;
    hid.indexedStrings[41] = identity.firmwareName;
    if (!identity.features.empty()) hid.indexedStrings[50] = identity.features;
    hid.model = model;
    hid.collection = 0;
    return hid;
}

void RegisterNarrowChipProfiles() {
    for (NarrowFamily family : {NarrowFamily::VU20562, NarrowFamily::ZO2076v}) {
        // The family is captured by value because the callback outlives the loop. Each call of it
        // builds a new model, so machines do not share chip state.
        RegisterProfile(family == NarrowFamily::VU20562 ? "vu20562" : "zo2076v", [family](Machine& machine) {
            machine.AddInterface(NarrowChipInterface(std::make_shared<NarrowChipModel>(family), DefaultIdentity(family)));
        });
    }
}

namespace {
// The variable exists for its initializer, which registers the profiles during static
// initialization; RegisterProfile must therefore be usable that early.
[[maybe_unused]] const bool kProfilesRegistered = (RegisterNarrowChipProfiles(), true);
}

}  // namespace quillon::sim
