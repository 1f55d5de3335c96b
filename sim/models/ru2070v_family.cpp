// SPDX-License-Identifier: MIT
#include "sim/models/ru2070v_family.h"

#include <algorithm>
#include <utility>

#include "sim/profiles.h"

namespace quillon::sim {
namespace {

constexpr std::uint32_t kRevisionRegister = 0x04B8;
constexpr std::uint32_t kFirmwareRegisters = 0x1001;
constexpr std::uint32_t kVariantRegister = 0x1005;
constexpr std::uint32_t kResetRegister = 0x0400;
constexpr std::uint32_t kWriteEnableRegister = 0x1000;
constexpr std::uint8_t kWriteEnableBit = 0x80;

constexpr std::uint8_t kVendorModeReport = 16;
constexpr std::uint8_t kUnsolicitedReport = 1;

// The factory layout.
constexpr std::uint16_t kStorageBytes = 0x100;
constexpr std::uint16_t kNameAddress = 0x180;
constexpr std::uint16_t kSerialAddress = 66;
constexpr std::uint16_t kManufacturerAddress = 100;
constexpr std::uint16_t kProductAddress = 122;
constexpr std::uint32_t kBackupOffset = 144;
constexpr std::uint32_t kBackupFrom = 48;
constexpr std::uint16_t kVersionWord = 0x0102;  // EEPROM 48..49
constexpr std::uint16_t kPatchLimit = 0x1F00;    // EEPROM 15..16: where a RAM patch must end

void Put16(std::vector<std::uint8_t>& m, std::uint32_t at, std::uint16_t v) {
    m[at] = static_cast<std::uint8_t>(v);
    m[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A USB string descriptor: length, type 3, UTF-16LE text; returns its length.
std::uint8_t PutDescriptor(std::vector<std::uint8_t>& m, std::uint32_t at, const std::u16string& text) {
    // The length is a single byte, so the text may have at most 126 UTF-16 units (254 bytes). The
    // ten-digit serial number takes 22 bytes, 66 to 87, and so ends before the manufacturer string
    // at 100.
    const std::uint8_t length = static_cast<std::uint8_t>(2 + 2 * text.size());
    m[at] = length;
    m[at + 1] = 3;
    for (std::size_t i = 0; i < text.size(); ++i) Put16(m, static_cast<std::uint32_t>(at + 2 + 2 * i), text[i]);
    return length;
}

MemberSpec Member(const char* profile, int family, const char16_t* firmwareName, std::uint16_t productId,
                  std::uint16_t sizeCodeRegister) {
    MemberSpec s;
    s.profile = profile;
    s.family = family;
    s.firmwareName = firmwareName;
    s.productId = productId;
    s.sizeCodeRegister = sizeCodeRegister;
    return s;
}

std::vector<MemberSpec> MakeMembers() {
    std::vector<MemberSpec> members;
    members.push_back(Member("ru2070v", 1, u"CHAN_V012", 0x2070, 0x1293));
    members.push_back(Member("ru2077z", 2, u"CATP_V031", 0x2077, 0x123B));
    members.push_back(Member("ve2085z", 4, u"SHERMAN_V01", 0x2085, 0x1283));
    members.push_back(Member("de2089z", 5, u"ANDRUS_V01", 0x2089, 0x128B));
    members.push_back(Member("ri2098d", 7, u"FREEMAN_V01", 0x2098, 0x128B));
    members.push_back(Member("de2198z", 6, u"ZURARAZ_I03_V01", 0x2198, 0x128B));
    // back() is the member pushed last, so these settings have to stay directly behind the
    // DE2198z's push. The size code must match the byte count: code 9 means 2^17, which is
    // 0x20000.
    members.back().backupPointers = true;
    members.back().otp = true;
    members.back().name = "Revuru DE2198z";
    members.back().eepromBytes = 0x20000;
    members.back().eepromSizeCode = 9;
    // An old A-revision RU2070v that presents itself as a VU20562.
    MemberSpec forced = Member("vu20562-forced", 0, u"CAT_V033", 0x1410, 0x1293);
    forced.wearsVu20562Face = true;
    forced.vendorId = 0x0572;
    forced.siliconRevision = 2;
    forced.eepromBytes = 0x2000;
    forced.eepromSizeCode = 5;
    members.push_back(forced);
    return members;
}

}  // namespace

const std::vector<MemberSpec>& Ru2070vFamilyMembers() {
    // Built on the first call, so the static initializer at the end of the file can use the list
    // whatever the order of initialization. The reference stays valid for later callers.
    static const std::vector<MemberSpec> members = MakeMembers();
    return members;
}

std::vector<std::uint8_t> Ru2070vFactoryEeprom(const MemberSpec& spec) {
    std::vector<std::uint8_t> m(spec.eepromBytes, 0xFF);
    // The first 512 bytes, which hold the layout and the name, start as zero; the rest keeps the
    // erased value 0xFF.
    std::fill(m.begin(), m.begin() + std::min<std::size_t>(m.size(), 0x200), 0);
    m[0] = 0x4C;
    m[1] = spec.eepromSizeCode;
    Put16(m, 5, kStorageBytes);
    Put16(m, 15, kPatchLimit);
    Put16(m, 32, kNameAddress);
    std::copy(std::begin(spec.patchVersion), std::end(spec.patchVersion), m.begin() + 34);
    m[41] = 'S';
    m[42] = spec.layoutVersion;
    Put16(m, 44, spec.vendorId);
    Put16(m, 46, spec.productId);
    Put16(m, 48, kVersionWord);
    Put16(m, 52, kManufacturerAddress);
    Put16(m, 54, kProductAddress);
    Put16(m, 56, kSerialAddress);
    PutDescriptor(m, kSerialAddress, u"0000000001");
    PutDescriptor(m, kManufacturerAddress, u"Divovare");
    const std::uint8_t productLength = PutDescriptor(m, kProductAddress, spec.product);
    // The name starts at 0x180 and the zeroed area ends at 0x200, which leaves 128 bytes for the
    // text and its terminator.
    std::copy(spec.name.begin(), spec.name.end(), m.begin() + kNameAddress);
    m[kNameAddress + spec.name.size()] = 0;
    if (spec.backupPointers) {
        // The copy runs from 48 to the end of the product string, the last item of the block. With
        // the default 18-character product that is 122 + 38 - 48 = 112 bytes, so 48..159 land at
        // 192..303. The source must end by 192, or the two ranges would overlap.
        const std::uint32_t n = kProductAddress + productLength - kBackupFrom;
        std::copy(m.begin() + kBackupFrom, m.begin() + kBackupFrom + n, m.begin() + kBackupFrom + kBackupOffset);
        // The copied pointers still name the first set of strings, so each is raised by the same
        // 144. The serial pointer at 56 holds 66; its twin at 200 becomes 210.
        for (std::uint32_t pointer : {52u, 54u, 56u})
            Put16(m, pointer + kBackupOffset, static_cast<std::uint16_t>(m[pointer] + (m[pointer + 1] << 8) + kBackupOffset));
    }
    return m;
}

Ru2070vFamilyModel::Ru2070vFamilyModel(const MemberSpec& spec) : spec_(spec), chip_(spec.family, spec.eepromBytes) {
    eeprom() = Ru2070vFactoryEeprom(spec_);
    i2c_.bus().Attach(kChipBusDeviceAddress, std::make_shared<I2cRegisterDevice>());
    if (spec_.wearsVu20562Face) {
        // Its own report id and command bits (write 0x40, registers 0x80) in the 3/6-byte layout.
        chip_.SetNarrowEepromWritable(true);
        chip_.SetNarrowCommand(4, 0x40, 0x80);
    }
    // The hook sees the host's writes through the chip. The model's own changes through eeprom()
    // and registers() go straight to the vectors and bypass it, so Restart() can fill registers
    // without triggering a reset.
    chip_.SetWriteHook([this](ChipSpace space, std::uint32_t address, std::uint8_t value) {
        return OnWrite(space, address, value);
    });
    Restart();
    // The call above was the first power-on, which does not count as a restart.
    restarts_ = 0;
}

void Ru2070vFamilyModel::Restart() {
    std::vector<std::uint8_t>& r = registers();
    // Clearing everything first also drops the write-enable bit at 0x1000. Only registers are
    // touched; the EEPROM and the one-time-programmable memory keep their contents.
    std::fill(r.begin(), r.end(), 0);
    r[kRevisionRegister] = spec_.siliconRevision;
    r[kVariantRegister] = spec_.chipVariant;
    // The version text reads bytes 1, 0, 3, 2 of the registers.
    r[kFirmwareRegisters] = spec_.firmware[1];
    r[kFirmwareRegisters + 1] = spec_.firmware[0];
    r[kFirmwareRegisters + 2] = spec_.firmware[3];
    r[kFirmwareRegisters + 3] = spec_.firmware[2];
    r[spec_.sizeCodeRegister] = spec_.eepromSizeCode;
    ++restarts_;
}

void Ru2070vFamilyModel::FailEepromWritesAfter(long bytes, bool restart) {
    writesLeft_ = bytes;
    restartAtFailure_ = restart;
    // Arming the fault again, or passing −1, also lifts a refusal left by an earlier one.
    writesRefused_ = false;
}

// Decides for each written byte whether the chip may store it. False means that the byte is
// refused or that this method has already dealt with it.
bool Ru2070vFamilyModel::OnWrite(ChipSpace space, std::uint32_t address, std::uint8_t value) {
    if (space == ChipSpace::Data && address == kResetRegister) {
        resetWrites_.push_back(value);
        Restart();
        // Returning true here would put the written value into the register that Restart() has
        // just cleared.
        return false;
    }
    if (space == ChipSpace::Program && spec_.otp) {
        std::uint8_t& cell = chip_.Memory(ChipSpace::Program)[address];
        // The merge is done here because a plain store could clear bits. A cell of 0x05 written
        // with 0x02 becomes 0x07, and writing 0 changes nothing.
        cell = static_cast<std::uint8_t>(cell | value);  // a programmed bit stays programmed
        return false;
    }
    if (space != ChipSpace::Eeprom) return true;
    if (writesRefused_) return false;
    // With a limit of 3, three writes count down to 0 and the fourth ends up here.
    if (writesLeft_ == 0) {
        if (restartAtFailure_) {
            // The write that triggers the restart is not refused by this branch but goes on to the
            // write-enable test. With enforcement on it fails there, as do later ones until the
            // host sets bit 7 again; with enforcement off it is stored. The −1 keeps the restart
            // from happening twice.
            Restart();
            writesLeft_ = -1;  // the chip comes back whole; the write-enable bit is what it lost
        } else {
            writesRefused_ = true;
            return false;
        }
    }
    // Counted before the write-enable test, so a byte refused there uses up one of the limit too.
    if (writesLeft_ > 0) --writesLeft_;
    if (enforceWriteEnable_ && !(registers()[kWriteEnableRegister] & kWriteEnableBit)) return false;
    return true;
}

void Ru2070vFamilyModel::SendReport1(const std::vector<std::uint8_t>& bytes) {
    Report report(chip_.inputReportLength(), 0);
    report[0] = kUnsolicitedReport;
    // Bytes that do not fit behind the id are cut off, and a short list leaves the rest of the
    // report zero.
    std::copy_n(bytes.begin(), std::min(bytes.size(), report.size() - 1), report.begin() + 1);
    if (port())
        port()->QueueInputReport(0, report);
    else
        pending_.push_back(std::move(report));
}

void Ru2070vFamilyModel::RepeatReport1(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds period) {
    // Only the first call starts a thread; later ones are ignored, and the first bytes and period
    // stay in force.
    if (repeater_.joinable()) return;
    repeater_ = std::thread([this, bytes, period] {
        while (!stopRepeating_.load()) {
            std::this_thread::sleep_for(period);
            // Ticks without a port are skipped; otherwise SendReport1() would pile up reports in
            // pending_ until the model is attached.
            if (port()) SendReport1(bytes);
        }
    });
}

Ru2070vFamilyModel::~Ru2070vFamilyModel() {
    stopRepeating_.store(true);
    // The thread uses this object, so it must end before the members go away, and destroying a
    // joinable std::thread would terminate the program. The sleep is not interrupted, so this can
    // wait for up to about one period.
    if (repeater_.joinable()) repeater_.join();
}

void Ru2070vFamilyModel::Attach(DevicePort& port) {
    DeviceModel::Attach(port);
    // Reports sent before there was a port go out now, oldest first; clearing the list keeps a
    // second attach from sending them again.
    for (const Report& report : pending_) port.QueueInputReport(0, report);
    pending_.clear();
}

WriteOutcome Ru2070vFamilyModel::OnOutputReport(std::uint32_t collection, const std::uint8_t* report,
                                                std::size_t length) {
    // Vendor-mode reports are only recorded and report 6 goes to the I2C master, so neither
    // reaches the memory-access chip, which gets everything else.
    if (length >= 2 && report[0] == kVendorModeReport) {
        vendorModes_.push_back(report[1]);
        return {};
    }
    if (length > 0 && report[0] == 6) {
        if (auto answer = i2c_.Handle(report, length); answer && port()) {
            // The exchange empties the slot, so the report goes out once. I2C writes and malformed
            // requests produce no answer and leave it waiting for the next read.
            if (aheadOfI2cAnswer_) SendReport1(*std::exchange(aheadOfI2cAnswer_, std::nullopt));
            port()->QueueInputReport(collection, *answer);
        }
        return {};
    }
    chip_.Answer(port(), collection, report, length);
    return {};
}

StateProblem Ru2070vFamilyModel::Save(const std::filesystem::path& dir) {
    StateProblem problem = WriteStateFile(dir / (spec_.profile + "_eeprom.bin"), eeprom());
    if (problem.empty() && spec_.otp)
        problem = WriteStateFile(dir / (spec_.profile + "_otp.bin"), chip_.Memory(ChipSpace::Program));
    return problem;
}

namespace {
StateProblem LoadInto(const std::filesystem::path& file, std::vector<std::uint8_t>& memory) {
    StateProblem problem;
    std::optional<std::vector<std::uint8_t>> bytes = ReadStateFile(file, &problem);
    if (!bytes) return problem;  // none yet: as the factory left it
    // A file of another size is rejected before the memory is touched, since the rest of the model
    // relies on the size given by the spec.
    if (bytes->size() != memory.size())
        return "cannot load " + file.string() + ": " + std::to_string(bytes->size()) + " bytes, the memory holds " +
               std::to_string(memory.size());
    memory = std::move(*bytes);
    return {};
}
}  // namespace

StateProblem Ru2070vFamilyModel::Load(const std::filesystem::path& dir) {
    StateProblem problem = LoadInto(dir / (spec_.profile + "_eeprom.bin"), eeprom());
    // The second file is read only if the first gave no problem. If this one fails, the EEPROM
    // already loaded stays in place.
    if (problem.empty() && spec_.otp)
        problem = LoadInto(dir / (spec_.profile + "_otp.bin"), chip_.Memory(ChipSpace::Program));
    return problem;
}

SimHidInterface Ru2070vFamilyInterface(const std::shared_ptr<Ru2070vFamilyModel>& model) {
    const MemberSpec& spec = model->spec();
    MemoryChipIdentity identity;
    identity.vendorId = spec.vendorId;
    identity.productId = spec.productId;
    identity.firmwareName = spec.firmwareName;
    identity.product = spec.product;
    identity.features = spec.features;
    return MemoryChipInterface(model, model->chip(), identity);
}

void RegisterRu2070vFamilyProfiles() {
    for (const MemberSpec& spec : Ru2070vFamilyMembers())
        RegisterProfile(spec.profile, [spec](Machine& machine) {
            machine.AddInterface(Ru2070vFamilyInterface(std::make_shared<Ru2070vFamilyModel>(spec)));
        });
}

namespace {
[[maybe_unused]] const bool kProfilesRegistered = (RegisterRu2070vFamilyProfiles(), true);
}

}  // namespace quillon::sim
