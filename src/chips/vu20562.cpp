// SPDX-License-Identifier: MIT
#include "chips/vu20562.h"

#include <iterator>

#include "base/log.h"
#include "chips/layout_patch.h"
#include "hid/identity.h"
#include "hid/patch_state.h"
#include "os/os.h"

namespace quillon {
namespace {

constexpr std::uint32_t kRam = 1;  // RAM and registers of the chip
constexpr std::uint32_t kResetRegister = 0x1671;
constexpr std::uint32_t kResetBit = 7;
constexpr std::uint32_t kAnswerAddress = 0x166E;
constexpr std::uint8_t kAnswerMark = 0x4C;  // "L"
constexpr std::uint8_t kNoSize = 0xFF;
// With a pause of 5 ms after each unsuccessful try, the pauses add up to 500 ms before the wait is
// given up; the reads come on top.
constexpr int kAnswerTries = 100;
constexpr std::uint32_t kAnswerPauseMs = 5;
constexpr std::uint32_t kChipVersion = 0xB0;
constexpr std::uint32_t kChipCode = 20562;
constexpr const char* kLabel = "DoDudurEreVoz20562::EepromPrepareForPatch";

// The unlock program, written and verified.
const char* const kProgram[] = {
    "S32500001671004C9C163200F271160117D201711620ECB878AD98148D7016A94C8D6E168D6F8E",
    "S325000016911658E27116800320721660A9B28D7316A9168D7416A90A8551A9008552C2023489",
    "S325000016B114E234140228C210010DC201010DA9D78D7316A9168D7416AD75168551AD761647",
    "S325000016D18552C2023414E2341402036CFEFF604B6FAEE61660AD9B14100EA5408542A54148",
    "S313000016F18543AD9E1420E5BC20EBBC4C82AEBA",
    "S307000015E2771674",
    "S306000015E14CB7",
    "S3070000166CE01680",
    "S3060000166B4C2C",
    "S70500000000FA",
};

// The same program with the entry area as it must read once the program runs: verified only,
// the one expected difference being the program's own start flag at 0x1671.
const char* const kProgramCheck[] = {
    "S32500001671004C9C163200F271160117D201711620ECB878AD98148D7016A94C8D6E168D6F8E",
    "S325000016911658E27116800320721660A9B28D7316A9168D7416A90A8551A9008552C2023489",
    "S325000016B114E234140228C210010DC201010DA9D78D7316A9168D7416AD75168551AD761647",
    "S325000016D18552C2023414E2341402036CFEFF604B6FAEE61660AD9B14100EA5408542A54148",
    "S313000016F18543AD9E1420E5BC20EBBC4C82AEBA",
    "S325000015DB6060606060604C7716606060606060606060606060606060606060606060606031",
    "S325000015FB6060606060606060606060606060606060606060606060606060606060606060CA",
    "S3250000161B6060606060606060606060606060606060606060606060606060606060606060A9",
    "S3250000163B606060606060606060606060606060606060606060606060606060606060606089",
    "S3180000165B606060606060606060606060606060604CE01634",
    "S70500000000FA",
};

}  // namespace

DoDudurEreVoz20562::DoDudurEreVoz20562(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record) {
    InitFromInterfaceInfo(type, flags, record);
    std::uint8_t ignored = 0;
    ReadRegisterByte(0, &ignored);  // one register read first; its value and result are not used
    AutoConfigure();
}

ResultCode DoDudurEreVoz20562::ResetDevice() {
    if (IsDeviceReady() == 0) return kNotImplemented;
    return SetRegisterBit(kResetRegister, kResetBit);
}

ResultCode DoDudurEreVoz20562::CheckRam(std::uint32_t address, std::uint32_t count, std::uint8_t value) {
    if (ResultCode rc = FillMemory(kRam, address, count, value); rc != kOk) return rc;
    // The buffer bounds count to 147, the largest value passed by EepromPrepareForPatch. It starts
    // zeroed and is compared before the read's result is returned, so a failed read that leaves it
    // untouched gives kMemoryNotPatchable for a fill of 0x60 or 0xFF.
    std::uint8_t back[147] = {};
    const ResultCode rc = ReadMemoryOfType(kRam, 0, address, count, back, count, nullptr);
    for (std::uint32_t i = 0; i < count; ++i)
        if (back[i] != value) return kMemoryNotPatchable;
    return rc;
}

ResultCode DoDudurEreVoz20562::WaitForProgram() {
    for (int tries = 0; tries < kAnswerTries; ++tries) {
        std::uint8_t answer[3] = {};
        if (ReadMemoryOfType(kRam, 0, kAnswerAddress, 3, answer, 3, nullptr) != kOk) return kMemoryNotPatchable;
        // Both marks must be present before the third byte counts as a size code. A third byte of
        // 0xFF, the value the area was filled with, keeps the polling going.
        if (answer[0] == kAnswerMark && answer[1] == kAnswerMark) {
            if (answer[2] != kNoSize) {
                eepromSize = static_cast<std::int32_t>(EepromSizeFromCode(answer[2]));
                return kOk;
            }
            eepromSize = -1;
        }
        os::Current().Sleep(kAnswerPauseMs);
    }
    return kMemoryNotPatchable;
}

ResultCode DoDudurEreVoz20562::EepromPrepareForPatch() {
    // The sequence must not run twice: its fills would overwrite RAM that the running program
    // occupies.
    if (IsMemoryWritable(0)) return kOk;
    // The 147 bytes run from 0x15DB to 0x166D. The fill stays in place, as kProgramCheck expects
    // 0x60 in each byte of this area that kProgram does not set.
    if (ResultCode rc = CheckRam(0x15DB, 147, 0x60); rc != kOk) return rc;
    if (ResultCode rc = CheckRam(0xF30, 8, 0x00); rc != kOk) return rc;
    // These three bytes are the answer area, cleared to 0xFF so that an answer left from an
    // earlier run cannot be taken for a new one.
    if (ResultCode rc = CheckRam(0x166E, 3, 0xFF); rc != kOk) return rc;

    // The program's lines are no part of a patch's progress.
    const ProgressCallback progress = SetProgressCallback(0, nullptr);
    // The path is null because the lines come from the array.
    ResultCode rc = ApplyPatch(kRam, kPatchWrite | kPatchVerify, nullptr, kProgram, std::size(kProgram), nullptr);
    TransferStatus status;
    status.size = sizeof status;
    if (rc == kOk)
        rc = ApplyPatch(kRam, kPatchVerify, nullptr, kProgramCheck, std::size(kProgramCheck), &status);
    // The callback is put back before rc is looked at, so a failed load does not leave the object
    // without it.
    SetProgressCallback(0, progress);
    if (rc != kOk) return rc;
    const PatchFailure first = PatchFailureAt(status, 0);
    // The listing has 0x00 at 0x1671 and a started program has made it 0x01. A comparison with no
    // mismatch therefore fails as well: the flag would still be 0.
    if (!status.verified || status.mismatches != 1 || first.address != 0x1671 || first.expected != 0x00 ||
        first.read != 0x01)
        return kMemoryNotPatchable;

    if ((rc = WaitForProgram()) != kOk) return rc;
    memoryMap[0].access |= kMemoryWritable;

    std::uint8_t header[2] = {};
    rc = ReadMemory(0, 2, header, 2, nullptr);
    if (rc == kOk) {
        eepromMagic = header[0];
        eepromSizeCode = header[1];
        // Header bytes of 0x00 or 0xFF count as blank. Detected and valid are separate: a header
        // of FF FF with a known size is detected, but only a first byte of 0x4C makes it valid.
        auto inRange = [](std::uint8_t b) { return b >= 1 && b <= 254; };
        // A blank or interrupted header hides the EEPROM, but the program's size answer shows it
        // is there: without that, a blanked EEPROM could never be restored.
        if ((inRange(header[0]) && inRange(header[1])) || eepromSize != -1) {
            SetLayoutValue(kLayoutEepromDetected, 1);
            LogText(LOG_CON, kLabel, "EEPROM is detected");
            if (header[0] == 0x4C) {
                LogText(LOG_CON, kLabel, "EEPROM is valid");
                SetLayoutValue(kLayoutEepromValid, 1);
                LogValue(LOG_CON, kLabel, static_cast<std::uint32_t>(eepromSize));
            }
        }
    }
    // The program is running at this point, so the device counts as ready even if the header read
    // failed; rc still reports that failure.
    deviceReady = 1;
    return rc;
}

ResultCode DoDudurEreVoz20562::EepromPatch(std::uint32_t options, const char16_t* path, void* record) {
    const LayoutPatchRules rules{0, memoryMap[0].lastAddress, true, true, true, true};
    return LayoutAwareEepromPatch(*this, rules, options, path, record);
}

ResultCode DoDudurEreVoz20562::DeviceGetFirmwareVersionString(char* buffer, std::uint32_t size) {
    return DeviceCopyString(buffer, size, "00.33.00.00", "DoDudurEreVoz20562::DeviceGetFirmwareVersionString");
}

ResultCode DoDudurEreVoz20562::DeviceGetChipVersionString(char* buffer, std::uint32_t size) {
    return DeviceCopyString(buffer, size, "B0", "DoDudurEreVoz20562::DeviceGetChipVersionString");
}

ResultCode DoDudurEreVoz20562::DeviceGetChipCodeString(char* buffer, std::uint32_t size) {
    return DeviceCopyString(buffer, size, "VU20562", "DoDudurEreVoz20562::DeviceGetChipCodeString");
}

ResultCode DoDudurEreVoz20562::GetFirmwareVersion(std::uint32_t* out) {
    if (ResultCode rc = CheckBuffer(out, 16, 16); rc != kOk) return rc;
    // 51 is 0x33, the second field of the string form 00.33.00.00.
    out[1] = 51;
    return kOk;
}

ResultCode DoDudurEreVoz20562::GetChipVersion(std::uint8_t* out) {
    if (!out) return kNullBuffer;
    *out = kChipVersion;
    return kOk;
}

// The code is the decimal number in the string form, 20562 for VU20562, while the version 0xB0 is
// read as hexadecimal digits.
ResultCode DoDudurEreVoz20562::GetChipCode(std::uint32_t* out) {
    if (!out) return kNullBuffer;
    *out = kChipCode;
    return kOk;
}

}  // namespace quillon
