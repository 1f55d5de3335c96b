// SPDX-License-Identifier: MIT
// Identity texts shared by every device class: USB strings through the class driver, the version
// and code converters, the fixed-text copy and the audio endpoint lookup.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/records.h"

namespace quillon {

enum class UsbString { Manufacturer, Product, SerialNumber, Indexed };

// Asks the class driver through the query handle of `primary` (sizes in bytes; index only for
// UsbString::Indexed).
ResultCode GetUsbString(const HidInterfaceInfo& primary, UsbString which, std::uint32_t index, char16_t* buffer,
                        std::uint32_t sizeBytes);

ResultCode ConvertFirmwareVersionToString(char* buffer, std::uint32_t size, const std::uint32_t* record,
                                          bool hexadecimal);                                      // 4 values
ResultCode ConvertPatchVersionToString(char* buffer, std::uint32_t size, const std::uint32_t* record);  // 4 values
ResultCode ConvertPatchBuildToString(char* buffer, std::uint32_t size, const std::uint8_t* record);     // >= 10 bytes
ResultCode ConvertChipVersionToString(char* buffer, std::uint32_t size, std::uint8_t version);
ResultCode ConvertChipCodeToString(char* buffer, std::uint32_t size, std::uint32_t code, const char* suffix);
ResultCode DeviceCopyString(char* buffer, std::uint32_t size, const char* source, const char* label);

// Name of the form factor of the render endpoint that belongs to vendorId/productId; buffer of at
// least 11 bytes.
ResultCode GetTerminalTypeName(std::uint16_t vendorId, std::uint16_t productId, char* buffer);

}  // namespace quillon
