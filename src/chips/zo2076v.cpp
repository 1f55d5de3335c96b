// SPDX-License-Identifier: MIT
#include "chips/zo2076v.h"

#include "base/log.h"
#include "chips/layout_patch.h"

namespace quillon {
namespace {

constexpr std::uint32_t kVariantRegister = 0x1005;
constexpr std::uint32_t kOptionRegister = 0x0007;
constexpr std::uint32_t kRevisionRegister = 0x1002;
constexpr std::uint8_t kLargestSizeCode = 9;  // 128 KiB; beyond that the register holds no size

}  // namespace

DoDudurEreVoz2076x::DoDudurEreVoz2076x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record) {
    InitFromInterfaceInfo(type, flags, record);
    memoryMap[0].access |= kMemoryWritable;
    AutoConfigure();
    // A blank or interrupted EEPROM has no header to give its size, but the chip keeps its own
    // copy of the size code: without a size, neither a restore nor a new patch could repair it.
    const std::int32_t sizeCodeRegister = GetLayoutValue(kLayoutEepromSizeCodeRegister);
    std::uint8_t code = 0;
    if (eepromSize == -1 && GetLayoutValue(kLayoutEepromDetected) == 1 && sizeCodeRegister != -1 &&
        ReadRegisterByte(static_cast<std::uint32_t>(sizeCodeRegister), &code) == kOk && code <= kLargestSizeCode) {
        eepromSize = static_cast<std::int32_t>(EepromSizeFromCode(code));
        LogValue(LOG_CON, "DoDudurEreVoz2076x: EEPROM size from the chip", static_cast<std::uint32_t>(eepromSize));
    }
}

// The variant register picks the chip; parts 1 to 4 tell their option by bit 0 of register 7.
// A register that cannot be read leaves the plain ZO20760.
ResultCode DoDudurEreVoz2076x::GetChipCode(std::uint32_t* out) {
    if (!out) return kNullBuffer;
    *out = 20760;
    std::uint8_t variant = 0;
    if (ReadRegisterByte(kVariantRegister, &variant) != kOk) return kOk;
    if (variant == 0) {
        *out = 20765;
    } else if (variant <= 4) {
        *out = 20762;
        std::uint8_t option = 0;
        if (ReadRegisterByte(kOptionRegister, &option) == kOk && (option & 0x01)) *out = 20763;
    }
    return kOk;
}

ResultCode DoDudurEreVoz2076x::GetChipVersion(std::uint8_t* out) {
    if (!out) return kNullBuffer;
    *out = 0;
    std::uint8_t revision = 0;
    if (ReadRegisterByte(kRevisionRegister, &revision) != kOk) return kOk;
    switch (revision) {
        case 0: *out = 0xA0; break;
        case 1: *out = 0xB1; break;
        case 2: *out = 0xB2; break;
        default: *out = 0xFF; break;
    }
    return kOk;
}

ResultCode DoDudurEreVoz2076x::EepromPatch(std::uint32_t options, const char16_t* path, void* record) {
    const LayoutPatchRules rules{3, memoryMap[0].lastAddress, false, false, false, false};
    return LayoutAwareEepromPatch(*this, rules, options, path, record);
}

}  // namespace quillon
