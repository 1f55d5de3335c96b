// SPDX-License-Identifier: MIT
// DoDudurEreVoz2076x: the ZO2076v (DeviceType 3). Its EEPROM is writable from the start; one
// class serves four chip codes, told apart by chip registers.
#pragma once

#include "hid/device_base.h"

namespace quillon {

class DoDudurEreVoz2076x : public DoDudurEreVozice {
public:
    DoDudurEreVoz2076x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    ResultCode EepromPatch(std::uint32_t options, const char16_t* path, void* record) override;
    ResultCode GetChipVersion(std::uint8_t* out) override;
    ResultCode GetChipCode(std::uint32_t* out) override;

protected:
    ~DoDudurEreVoz2076x() override = default;
};

}  // namespace quillon
