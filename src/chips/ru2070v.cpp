// SPDX-License-Identifier: MIT
// The RU2070v family: construction of each member, interface lookup, reset, the EEPROM write
// enable and the identity of each member.
#include "chips/ru2070v.h"

#include <cstring>

#include "base/log.h"
#include "hid/identity.h"
#include "hid/signatures.h"

namespace quillon {

namespace {

// AutoConfigureRU2070v tells an A revision by a value below 3 here, and GetChipVersion turns the
// same byte into a version.
constexpr std::uint32_t kRevisionRegister = 0x04B8;
constexpr std::uint32_t kChipVariantRegister = 0x1005;
constexpr std::uint32_t kResetRegister = 0x0400;
constexpr std::uint32_t kWriteEnableRegister = 0x1000;
// A bit number, not a mask: SetRegisterBit takes it as it is.
constexpr std::uint32_t kWriteEnableBit = 7;
constexpr std::uint32_t kWriteEnableSettleMs = 10;

constexpr DeviceType kRU2070v = 1;
constexpr std::uint8_t kResetByte = 0x40;
constexpr std::uint8_t kResetByteRevisionA = 0x42;

// Layout values the family reads or sets by meaning.
constexpr std::uint32_t kLayoutRevisionA = 38;  // 1: an A-revision RU2070v
constexpr std::uint32_t kLayoutEntry13 = 13;
constexpr std::uint32_t kLayoutEntry27 = 27;
constexpr std::int32_t kRevisionA1Entry27 = 0x153A;

// eepromHeader starts at EEPROM byte 32, hence the subtraction: bytes 41 and 42 are its entries 9
// and 10.
constexpr std::uint32_t kHeaderLayoutSignature = 41 - 32;  // eepromHeader offsets of EEPROM bytes 41, 42
constexpr std::uint32_t kHeaderLayoutVersion = 42 - 32;

constexpr std::uint32_t kSmallEeprom = 0x10000;
constexpr std::uint32_t kLargeEeprom = 0x20000;
constexpr std::uint32_t kProbeBytes = 32;
constexpr std::uint8_t kLargestSizeCode = 9;  // 128 KiB; beyond that the register holds no size

constexpr std::uint32_t kSlowWriteDelayMs = 100;
constexpr std::uint32_t kSlowReadDelayMs = 6;
constexpr std::uint32_t kMinimumWriteDelayMs = 14;
constexpr std::uint32_t kOldPatchMajor = 9;

constexpr std::uint32_t kRamPatchMarkerAddress = 20;

// strcmp without regard to ASCII case.
int CompareIgnoringCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        // Also ends the loop for strings of unequal length, since the shorter one's terminator
        // differs from the other's character. The unsigned copies keep bytes above 0x7F from
        // comparing as negative.
        if (x != y || x == 0) return static_cast<int>(x) - static_cast<int>(y);
    }
}

// The chip version of the successors: from their revision flags.
std::uint8_t RevisionFlagsVersion(std::uint32_t revisionB0, std::uint32_t revisionA1) {
    return revisionB0 ? 0xB0 : revisionA1 ? 0xA1 : 0;
}

}  // namespace

// --- construction ----------------------------------------------------------------------------------

DoDudurEreVoz2070x::DoDudurEreVoz2070x() = default;

DoDudurEreVoz2070x::DoDudurEreVoz2070x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record,
                                       BaseInitialisationOnly) {
    InitFromInterfaceInfo(type, flags, record);
}

DoDudurEreVoz2070x::DoDudurEreVoz2070x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record)
    : DoDudurEreVoz2070x(type, flags, record, BaseInitialisationOnly{}) {
    if (flags & kInterfaceFlagForcedRU2070v) ApplyForcedMode();
    i2cOptionA = i2cOptionB = 0;
    AutoConfigureRU2070v();
    SizeFromChip();
}

// Does nothing once eepromSize is known, so the successors' constructors can repeat it after their
// own configuration steps.
void DoDudurEreVoz2070x::SizeFromChip() {
    const std::int32_t sizeCodeRegister = GetLayoutValue(kLayoutEepromSizeCodeRegister);
    std::uint8_t code = 0;
    // The order of the tests matters: -1 marks a part without a size-code register, as on an A
    // revision, and must be ruled out before the value is cast to an address. A code above 9
    // leaves the size at -1.
    if (eepromSize == -1 && GetLayoutValue(kLayoutEepromDetected) == 1 && sizeCodeRegister != -1 &&
        ReadRegisterByte(static_cast<std::uint32_t>(sizeCodeRegister), &code) == kOk && code <= kLargestSizeCode) {
        eepromSize = static_cast<std::int32_t>(EepromSizeFromCode(code));
        LogValue(LOG_CON, "DoDudurEreVoz2070x: EEPROM size from the chip", static_cast<std::uint32_t>(eepromSize));
    }
}

void DoDudurEreVoz2070x::ApplyForcedMode() {
    const DeviceSignature* vu = FindSignature(0);
    // Without the table entry or its memory map the object keeps what InitFromInterfaceInfo gave
    // it.
    if (vu == nullptr || vu->memoryMap == nullptr) return;
    signature.inputReportLength = vu->inputReportLength;
    signature.outputReportLength = vu->outputReportLength;
    // The flag is added, not OR-ed, which gives the same result only while the table entry does
    // not carry it already.
    signature.protocolFlags = vu->protocolFlags + kInterfaceFlagForcedRU2070v;
    // Copied field by field so that the access bits and delays already in memoryMap survive; only
    // entry 0, the EEPROM, has its access replaced below.
    for (int i = 0; i < kMemoryTypeCount; ++i) {
        const MemoryTypeDescriptor& a = vu->memoryMap[i];
        memoryMap[i].lastAddress = a.lastAddress;
        memoryMap[i].inputReportId = a.inputReportId;
        memoryMap[i].maxChunk = a.maxChunk;
        memoryMap[i].outputDataOffset = a.outputDataOffset;
        memoryMap[i].inputDataOffset = a.inputDataOffset;
    }
    memoryMap[0].access = kMemoryReadable | kMemoryWritable;
}

// The first failure is held back until the delays are set, so even an object that could not be
// configured uses cautious EEPROM timing. deviceReady and the size are touched only after success.
ResultCode DoDudurEreVoz2070x::AutoConfigureRU2070v() {
    std::uint8_t revision = 0;
    ResultCode failure = ReadRegisterByte(kRevisionRegister, &revision);
    // These layout values have to be in place before AutoConfigure() runs. The -1 for the
    // size-code register also keeps SizeFromChip from reading it on an A revision.
    if (failure == kOk && revision < 3) {
        SetLayoutValue(kLayoutRevisionA, 1);
        SetLayoutValue(kLayoutEntry13, -1);
        SetLayoutValue(kLayoutEepromSizeCodeRegister, -1);
        SetLayoutValue(kLayoutEntry27, -1);
    }
    if (failure == kOk) failure = AutoConfigure();

    // Slow timing is the fallback whenever the header cannot vouch for the part: configuration
    // failed, the signature is not 'S', or the layout version is below 3.
    if (failure != kOk || eepromHeader[kHeaderLayoutSignature] != 'S' || eepromHeader[kHeaderLayoutVersion] < 3) {
        memoryMap[0].writeDelayMs = kSlowWriteDelayMs;
        memoryMap[0].readDelayMs = kSlowReadDelayMs;
    }
    if (GetLayoutValue(kLayoutRevisionA) == 0) {
        std::uint32_t patch[4] = {};
        const ResultCode patchRead = GetPatchVersion(patch);
        // This only ever raises the delay: 5 ms becomes 14, while the 100 ms set above stays. An
        // unreadable patch version counts like an old one.
        if ((patchRead != kOk || patch[0] == kOldPatchMajor) && memoryMap[0].writeDelayMs < kMinimumWriteDelayMs) {
            LogValue(LOG_WARN, "DoDudurEreVoz2070x::AutoConfigure: forcing delay after write operation",
                     kMinimumWriteDelayMs);
            memoryMap[0].writeDelayMs = kMinimumWriteDelayMs;
        }
    }
    if (failure != kOk) return failure;

    // Layout version 2 is enough for a reset although it still gets the slow delays; with version
    // 0 or 1 ResetDevice answers kNotImplemented.
    deviceReady = eepromHeader[kHeaderLayoutVersion] >= 2 ? 1 : 0;

    if (eepromSize == static_cast<std::int32_t>(kSmallEeprom)) {
        if (GetLayoutValue(kLayoutRevisionA) == 1) {
            eepromSize = static_cast<std::int32_t>(kLargeEeprom);
        } else {
            // A 64 KiB code on a 128 KiB part: the upper half reads differently from the lower
            // one unless it is blank or the address wraps.
            std::uint8_t high[kProbeBytes] = {};
            std::uint8_t low[kProbeBytes] = {};
            // Address 0x10000 is the first byte past 64 KiB. A failed probe is returned as the
            // result, with deviceReady already set and the size still 64 KiB.
            if (ResultCode rc = ReadMemory(kSmallEeprom, kProbeBytes, high, kProbeBytes, nullptr); rc != kOk)
                return rc;
            bool blank = true;
            for (std::uint8_t b : high) blank = blank && b == 0xFF;
            // A blank upper half proves nothing about the size, so 64 KiB stands and the second
            // read is spared.
            if (blank) return kOk;
            if (ResultCode rc = ReadMemory(0, kProbeBytes, low, kProbeBytes, nullptr); rc != kOk) return rc;
            // Equal bytes mean the address wrapped to 0, so the size remains 64 KiB.
            if (std::memcmp(high, low, kProbeBytes) != 0) eepromSize = static_cast<std::int32_t>(kLargeEeprom);
        }
    }
    return kOk;
}

DoDudurEreVoz2077x::DoDudurEreVoz2077x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record,
                                       BaseInitialisationOnly only)
    : DoDudurEreVoz2070x(type, flags, record, only) {}

DoDudurEreVoz2077x::DoDudurEreVoz2077x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record)
    : DoDudurEreVoz2077x(type, flags, record, BaseInitialisationOnly{}) {
    revisionA1 = revisionB0 = 0;
    ApplyFirmwareVersionRules();
    SizeFromChip();
}

void DoDudurEreVoz2077x::ApplyFirmwareVersionRules() {
    // Every way out ends with the log line of the payload size.
    [this] {
        char firmware[28] = {};
        // Without a firmware version both revision flags stay 0, and GetChipVersion then reports
        // 0.
        if (DeviceGetFirmwareVersionString(firmware, sizeof firmware) != kOk) return;
        if (CompareIgnoringCase(firmware, "00.15.00.00") >= 0) {
            revisionB0 = 1;
        } else if (CompareIgnoringCase(firmware, "00.07.00.00") >= 0) {
            revisionA1 = 1;
            SetLayoutValue(kLayoutEntry27, kRevisionA1Entry27);
        }
        // Run again because entry 27 may just have changed. A failure leaves the payload size as
        // it was, but keeps the revision flags.
        if (AutoConfigure() != kOk) return;
        if (!revisionB0) {
            if (!revisionA1) return;
            // An A1 part takes the larger payload only with a RAM patch of its firmware installed.
            char patch[9] = {};
            if (DeviceGetCurrentPatchVersionString(patch, sizeof patch) != kOk) return;
            // The constant comes first, so the result is >= 0 when the patch is not above zero:
            // "00-00-00" gives 0 and leaves, "00-01-00" gives a negative value and goes on.
            if (CompareIgnoringCase("00-00-00", patch) >= 0) return;
            std::uint8_t marker[3] = {};
            if (ReadMemory(kRamPatchMarkerAddress, 3, marker, 3, nullptr) != kOk) return;
            // The marker counts only as 'P' followed by two bytes that are not both zero.
            if (marker[0] != 'P' || (marker[1] == 0 && marker[2] == 0)) return;
        }
        if (GetLayoutValue(kLayoutPayloadSizeKnown) == 1) memoryMap[0].maxChunk = 32;
    }();
    LogValue(LOG_CON, "RU2077z: EEPROM I/O maximal payload size", memoryMap[0].maxChunk);
}

DoDudurEreVoz2085x::DoDudurEreVoz2085x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record,
                                       BaseInitialisationOnly only)
    : DoDudurEreVoz2077x(type, flags, record, only) {}

DoDudurEreVoz2085x::DoDudurEreVoz2085x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record)
    : DoDudurEreVoz2085x(type, flags, record, BaseInitialisationOnly{}) {
    ConfigureAsVE2085z();
}

void DoDudurEreVoz2085x::ConfigureAsVE2085z() {
    if (AutoConfigure() == kOk) memoryMap[0].maxChunk = 32;
    SizeFromChip();
}

DoDudurEreVoz2089x::DoDudurEreVoz2089x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record)
    : DoDudurEreVoz2085x(type, flags, record, BaseInitialisationOnly{}) {
    ConfigureAsVE2085z();
    deviceReady = 1;
}

DoDudurEreVoz2098x::DoDudurEreVoz2098x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record,
                                       BaseInitialisationOnly only)
    : DoDudurEreVoz2085x(type, flags, record, only) {}

DoDudurEreVoz2098x::DoDudurEreVoz2098x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record)
    : DoDudurEreVoz2098x(type, flags, record, BaseInitialisationOnly{}) {
    ConfigureAsVE2085z();
    deviceReady = 1;
}

DoDudurEreVoz2198x::DoDudurEreVoz2198x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record)
    : DoDudurEreVoz2098x(type, flags, record, BaseInitialisationOnly{}) {
    ConfigureAsVE2085z();
    std::memset(nameArea, 0, sizeof nameArea);
    DeviceGetDefaultNameString(nameArea, sizeof nameArea);  // a device without a name keeps it empty
    deviceReady = 1;
}

// --- lookup, references, teardown ------------------------------------------------------------------

ICxAudioBase* DoDudurEreVoz2070x::QueryInterface(const char* name) {
    if (name == nullptr) return nullptr;
    ICxAudioBase* found = nullptr;
    if (SameInterfaceName(name, "IDoDudurEreVoz"))
        found = static_cast<IDoDudurEreVoz*>(this);
    else if (SameInterfaceName(name, "IDoDudurEreVozI2C"))
        found = static_cast<IDoDudurEreVozI2C*>(this);
    // The caller owns the reference taken here and gives it back with Release; an unknown name
    // returns null and takes none.
    if (found != nullptr) AddRef();
    return found;
}

// One override serves both base interfaces, so references taken through either one go to the same
// count.
std::int32_t DoDudurEreVoz2070x::AddRef() { return DoDudurEreVozice::AddRef(); }
std::int32_t DoDudurEreVoz2070x::Release() { return DoDudurEreVozice::Release(); }

ResultCode DoDudurEreVoz2070x::Destroy(std::uint32_t flags) { return DoDudurEreVozice::Destroy(flags); }
ResultCode DoDudurEreVoz2077x::Destroy(std::uint32_t flags) { return DoDudurEreVoz2070x::Destroy(flags); }

// --- reset and write enable ------------------------------------------------------------------------

ResultCode DoDudurEreVoz2070x::ResetDevice() {
    if (deviceReady == 0) return kNotImplemented;
    // Only an A-revision RU2070v takes the other reset byte. The chip restarts on the write and
    // may not answer it.
    const bool revisionA = deviceType == kRU2070v && GetLayoutValue(kLayoutRevisionA) == 1;
    WriteRegisterByte(kResetRegister, revisionA ? kResetByteRevisionA : kResetByte);
    return kOk;
}

ResultCode DoDudurEreVoz2089x::ResetDevice() {
    if (deviceReady == 0) return kNotImplemented;
    WriteRegisterByte(kResetRegister, kResetByte);
    return kOk;
}

ResultCode DoDudurEreVoz2098x::ResetDevice() {
    if (deviceReady == 0) return kNotImplemented;
    WriteRegisterByte(kResetRegister, kResetByte);
    return kOk;
}

ResultCode DoDudurEreVoz2070x::EepromPrepareForPatch() {
    // The pause follows even a failed write, whose code is returned afterwards.
    const ResultCode rc = SetRegisterBit(kWriteEnableRegister, kWriteEnableBit);
    os::Current().Sleep(kWriteEnableSettleMs);
    return rc;
}

// Save, restore and blank prepare the EEPROM as a patch does; like a patch they leave the chip
// read-only again (a save above all, which writes nothing). A save or restore without a file is
// refused before the preparation and leaves the chip alone.
ResultCode DoDudurEreVoz2070x::EepromContentsOperation(std::uint32_t kind, const char16_t* path) {
    constexpr std::uint32_t kSave = 1, kRestore = 2;
    const ResultCode rc = DoDudurEreVozice::EepromContentsOperation(kind, path);
    if (path == nullptr && (kind == kSave || kind == kRestore)) return rc;
    const ResultCode cleared = ClearRegisterBit(kWriteEnableRegister, kWriteEnableBit);
    return rc != kOk ? rc : cleared;
}

// --- identity --------------------------------------------------------------------------------------

bool DoDudurEreVoz2070x::ReadChipVariant(std::uint8_t* b) {
    std::uint8_t value = 0;
    if (ReadRegisterByte(kChipVariantRegister, &value) != kOk) return false;
    *b = value;
    return true;
}

// GetChipCode is virtual, so each successor's own number is printed. The 2198x relies on this: it
// inherits the 2098x string method and overrides only the number.
ResultCode DoDudurEreVoz2070x::ChipCodeText(char* buffer, std::uint32_t size, const char* suffix) {
    std::uint32_t code = 0;
    if (ResultCode rc = GetChipCode(&code); rc != kOk) return rc;
    return ConvertChipCodeToString(buffer, size, code, suffix);
}

ResultCode DoDudurEreVoz2070x::GetChipCode(std::uint32_t* out) {
    if (ResultCode rc = DoDudurEreVozice::GetChipCode(out); rc != kOk) return rc;
    std::uint8_t b = 0;
    // Variant 5 gives 20705; 0 or anything above 9 gives plain 20700. If the variant cannot be
    // read, the base class's code stands and the call still succeeds.
    if (ReadChipVariant(&b)) *out = (b >= 1 && b <= 9) ? 20700u + b : 20700u;
    return kOk;
}

ResultCode DoDudurEreVoz2070x::DeviceGetChipCodeString(char* buffer, std::uint32_t size) {
    return ChipCodeText(buffer, size, GetLayoutValue(kLayoutRevisionA) == 1 ? nullptr : "21Z");
}

ResultCode DoDudurEreVoz2070x::GetChipVersion(std::uint8_t* out) {
    if (out == nullptr) return kNullBuffer;
    *out = 0;
    std::uint8_t value = 0;
    if (ResultCode rc = ReadRegisterByte(kRevisionRegister, &value); rc != kOk) return rc;
    // The subtraction wraps in a byte to form the version: 1 and 2 become 0xA0 and 0xA1, 3 to 9
    // become 0xB0 to 0xB6. Other values pass through unchanged.
    if (value == 1 || value == 2)
        *out = static_cast<std::uint8_t>(value - 0x61);
    else if (value >= 3 && value <= 9)
        *out = static_cast<std::uint8_t>(value - 0x53);
    else
        *out = value;
    return kOk;
}

ResultCode DoDudurEreVoz2077x::GetChipCode(std::uint32_t* out) {
    if (ResultCode rc = DoDudurEreVozice::GetChipCode(out); rc != kOk) return rc;
    std::uint8_t b = 0;
    if (!ReadChipVariant(&b)) return kOk;
    // 0 and 7 have numbers of their own and must be caught before the range test: 3 gives 20773, 7
    // gives 31022 rather than 20777, and 9 or more gives 20770.
    if (b == 0)
        *out = 31021;
    else if (b == 7)
        *out = 31022;
    else if (b <= 8)
        *out = 20770u + b;
    else
        *out = 20770;
    return kOk;
}

ResultCode DoDudurEreVoz2077x::DeviceGetChipCodeString(char* buffer, std::uint32_t size) {
    return ChipCodeText(buffer, size, nullptr);
}

// Answers from the flags set at construction, without touching the chip.
ResultCode DoDudurEreVoz2077x::GetChipVersion(std::uint8_t* out) {
    if (out == nullptr) return kNullBuffer;
    *out = RevisionFlagsVersion(revisionB0, revisionA1);
    return kOk;
}

ResultCode DoDudurEreVoz2085x::GetChipCode(std::uint32_t* out) {
    if (ResultCode rc = DoDudurEreVozice::GetChipCode(out); rc != kOk) return rc;
    std::uint8_t b = 0;
    // No range check: the whole byte is added, so 4 gives 20854.
    if (ReadChipVariant(&b)) *out = 20850u + b;
    return kOk;
}

ResultCode DoDudurEreVoz2085x::DeviceGetChipCodeString(char* buffer, std::uint32_t size) {
    return ChipCodeText(buffer, size, nullptr);
}

ResultCode DoDudurEreVoz2089x::GetChipCode(std::uint32_t* out) {
    if (ResultCode rc = DoDudurEreVozice::GetChipCode(out); rc != kOk) return rc;
    std::uint8_t b = 0;
    if (!ReadChipVariant(&b)) return kOk;
    // Two ranges map to their own number blocks: 18 to 24 give 20612 to 20618, and 146 to 153 give
    // 20892 to 20899. Any other byte is added to 20000, so 25 gives 20025.
    if (b >= 18 && b <= 24)
        *out = 20594u + b;
    else if (b >= 146 && b <= 153)
        *out = 20746u + b;
    else
        *out = 20000u + b;
    return kOk;
}

ResultCode DoDudurEreVoz2089x::DeviceGetChipCodeString(char* buffer, std::uint32_t size) {
    return ChipCodeText(buffer, size, nullptr);
}

ResultCode DoDudurEreVoz2098x::GetChipCode(std::uint32_t* out) {
    if (ResultCode rc = DoDudurEreVozice::GetChipCode(out); rc != kOk) return rc;
    std::uint8_t b = 0;
    if (ReadChipVariant(&b)) *out = 20980u + b;
    return kOk;
}

ResultCode DoDudurEreVoz2098x::DeviceGetChipCodeString(char* buffer, std::uint32_t size) {
    return ChipCodeText(buffer, size, nullptr);
}

ResultCode DoDudurEreVoz2198x::GetChipCode(std::uint32_t* out) {
    if (ResultCode rc = DoDudurEreVozice::GetChipCode(out); rc != kOk) return rc;
    std::uint8_t b = 0;
    // The same sum as the 2098x on another base: variant 8 gives 21988 here and 20988 there.
    if (ReadChipVariant(&b)) *out = 21980u + b;
    return kOk;
}

}  // namespace quillon
