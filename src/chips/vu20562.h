// SPDX-License-Identifier: MIT
// DoDudurEreVoz20562: the VU20562 (DeviceType 0). Its identity is fixed; its EEPROM becomes
// writable only once a small program in the chip's RAM has unlocked it.
#pragma once

#include "hid/device_base.h"

namespace quillon {

class DoDudurEreVoz20562 : public DoDudurEreVozice {
public:
    DoDudurEreVoz20562(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    ResultCode ResetDevice() override;
    ResultCode EepromPrepareForPatch() override;
    ResultCode EepromPatch(std::uint32_t options, const char16_t* path, void* record) override;
    ResultCode DeviceGetFirmwareVersionString(char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetChipVersionString(char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetChipCodeString(char* buffer, std::uint32_t size) override;
    ResultCode GetFirmwareVersion(std::uint32_t* out) override;
    ResultCode GetChipVersion(std::uint8_t* out) override;
    ResultCode GetChipCode(std::uint32_t* out) override;

protected:
    ~DoDudurEreVoz20562() override = default;

private:
    // One RAM range filled with `value` and read back; 36 when it does not hold.
    ResultCode CheckRam(std::uint32_t address, std::uint32_t count, std::uint8_t value);
    // The unlock program's answer: "LL" and the EEPROM size code at 0x166E.
    ResultCode WaitForProgram();
};

}  // namespace quillon
