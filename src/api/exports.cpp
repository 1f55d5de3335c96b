// SPDX-License-Identifier: MIT
// The exported functions: thin adapters from the host's plain arguments (16-bit text buffers with
// capacities in units, integers) to the operations of the current device object.
#include <cstdio>
#include <type_traits>

#include "api/open_device.h"
#include "hid/device.h"
#include "quillon/quillon.h"

namespace quillon {
namespace {

// Counted in units, not bytes: a char16_t array of this size takes 254 bytes, a char array 127.
constexpr std::uint32_t kStagingUnits = 127;

// Copies a text into the host's buffer as plain units, cut to fit `length` units and always
// terminated. A missing or empty buffer receives nothing.
template <typename Unit>
void CopyToHost(quillon_char16* buffer, std::int32_t length, const Unit* text, std::uint32_t textCapacity) {
    if (!buffer || length <= 0) return;
    // One unit is kept for the terminator. With length 4, "abcdef" arrives as "abc" plus 0; with
    // length 1 only the terminator is written.
    std::uint32_t limit = static_cast<std::uint32_t>(length) - 1;
    std::uint32_t i = 0;
    // textCapacity ends the loop for a text without a terminator. The cast to the unsigned type
    // stops sign extension: a char of 0xE9 becomes 0x00E9, not 0xFFE9.
    for (; i < limit && i < textCapacity && text[i] != 0; ++i)
        buffer[i] = static_cast<quillon_char16>(static_cast<std::make_unsigned_t<Unit>>(text[i]));
    buffer[i] = 0;
}

// The three USB string readers: staged in 127 units, copied only on success.
template <typename Operation>
std::uint32_t ReadString(quillon_char16* buffer, std::int32_t length, Operation operation) {
    IDoDudurEreVoz* device = CurrentDevice();
    if (!device) return kDeviceNotFound;
    char16_t staging[kStagingUnits] = {};
    // The operation receives the size in bytes, 254, while CopyToHost below counts units. It is
    // given the whole staging size whatever the host's length is, so a short host buffer gets a
    // cut text and still kOk.
    if (ResultCode rc = operation(*device, staging, static_cast<std::uint32_t>(sizeof(staging))); rc != kOk)
        return rc;
    CopyToHost(buffer, length, staging, kStagingUnits);
    return kOk;
}

// Runs a setter or command on the current device and hands its result code back unchanged; without
// a device the operation is not called.
template <typename Operation>
std::uint32_t Forward(Operation operation) {
    IDoDudurEreVoz* device = CurrentDevice();
    if (!device) return kDeviceNotFound;
    return operation(*device);
}

// Getters answer the value read, 0 when there is no device or the operation fails.
template <typename Operation>
std::uint32_t ReadValue(Operation operation) {
    IDoDudurEreVoz* device = CurrentDevice();
    // The operation's result code is dropped, so a host cannot tell a real 0 from a missing
    // device. Negative values come out in two's complement: -1 is returned as 0xFFFFFFFF.
    std::int32_t value = 0;
    if (device) operation(*device, &value);
    return static_cast<std::uint32_t>(value);
}

}  // namespace
}  // namespace quillon

using quillon::IDoDudurEreVoz;

extern "C" {

// An open device is closed before the search starts, so a failed call does not bring the earlier
// one back. An error code does not prove that nothing is open: a device created before a later
// failure stays current.
QUILLON_API uint32_t openDevice(uint16_t vendorId, uint16_t productId) {
    return quillon::OpenCurrentDevice(vendorId, productId);
}

// Succeeds with nothing open too, since CloseCurrentDevice skips references that are already null.
QUILLON_API uint32_t closeDevice(void) {
    quillon::CloseCurrentDevice();
    return quillon::kOk;
}

QUILLON_API uint32_t ReadManufacturer(quillon_char16* buffer, int32_t length) {
    return quillon::ReadString(buffer, length, [](IDoDudurEreVoz& d, char16_t* b, std::uint32_t s) {
        return d.GetManufacturerString(b, s);
    });
}

QUILLON_API uint32_t ReadProductString(quillon_char16* buffer, int32_t length) {
    return quillon::ReadString(buffer, length, [](IDoDudurEreVoz& d, char16_t* b, std::uint32_t s) {
        return d.GetProductString(b, s);
    });
}

QUILLON_API uint32_t ReadDeviceSN(quillon_char16* buffer, int32_t length) {
    return quillon::ReadString(buffer, length, [](IDoDudurEreVoz& d, char16_t* b, std::uint32_t s) {
        return d.GetSerialNumberString(b, s);
    });
}

// Formats a number from the interface record instead of reading a text from the device.
QUILLON_API uint32_t ReadUSBVersion(quillon_char16* buffer, int32_t length) {
    IDoDudurEreVoz* device = quillon::CurrentDevice();
    if (!device) return quillon::kDeviceNotFound;
    // Asks the device for its record again instead of using the copy kept at opening.
    quillon::HidInterfaceInfo record;
    if (quillon::ResultCode rc = device->GetPrimaryInterfaceInfo(&record); rc != quillon::kOk) return rc;
    char text[8] = {};
    // Four hex digits with leading zeros and no dot: 0x0123 gives "0123".
    std::snprintf(text, sizeof(text), "%04X", static_cast<unsigned>(record.versionNumber));
    quillon::CopyToHost(buffer, length, text, sizeof(text));
    return quillon::kOk;
}

QUILLON_API uint32_t ReadFirmwareVersion(quillon_char16* buffer, int32_t length) {
    IDoDudurEreVoz* device = quillon::CurrentDevice();
    if (!device) return quillon::kDeviceNotFound;
    // Narrow staging, unlike the USB strings: bytes and units are both 127 here, and CopyToHost
    // widens the text.
    char staging[quillon::kStagingUnits] = {};
    if (quillon::ResultCode rc = device->DeviceGetFirmwareVersionString(staging, sizeof(staging));
        rc != quillon::kOk)
        return rc;
    // Version texts are ASCII: each byte becomes one unit.
    quillon::CopyToHost(buffer, length, staging, quillon::kStagingUnits);
    return quillon::kOk;
}

// Only the low byte reaches the device: 1 stays 1, 256 becomes 0 and -1 becomes 255.
QUILLON_API uint32_t SetANCStatus(int32_t on) {
    return quillon::Forward([on](IDoDudurEreVoz& d) { return d.SetANCStatus(on & 0xFF); });
}

QUILLON_API uint32_t SetAFStatus(int32_t on) {
    return quillon::Forward([on](IDoDudurEreVoz& d) { return d.SetAFStatus(on & 0xFF); });
}

// The number is passed on unmasked, with no range check at this level.
QUILLON_API uint32_t SetEQProfile(uint32_t profile) {
    return quillon::Forward([profile](IDoDudurEreVoz& d) { return d.SetEQProfile(profile); });
}

QUILLON_API uint32_t GetEQProfile(void) {
    return quillon::ReadValue([](IDoDudurEreVoz& d, std::int32_t* v) { return d.GetEQProfile(v); });
}

// A separate device operation from SetANCStatus, and it receives all 32 bits of the mode.
QUILLON_API uint32_t SetANC(uint32_t mode) {
    return quillon::Forward([mode](IDoDudurEreVoz& d) { return d.SetANC(mode); });
}

QUILLON_API uint32_t GetANC(void) {
    return quillon::ReadValue([](IDoDudurEreVoz& d, std::int32_t* v) { return d.GetANC(v); });
}

QUILLON_API uint32_t SetSideTone(uint32_t value) {
    return quillon::Forward([value](IDoDudurEreVoz& d) { return d.SetSideTone(value); });
}

QUILLON_API uint32_t GetSideTone(void) {
    return quillon::ReadValue([](IDoDudurEreVoz& d, std::int32_t* v) { return d.GetSideTone(v); });
}

QUILLON_API uint32_t SetVoicePrompt(uint32_t value) {
    return quillon::Forward([value](IDoDudurEreVoz& d) { return d.SetVoicePrompt(value); });
}

QUILLON_API uint32_t GetVoicePrompt(void) {
    return quillon::ReadValue([](IDoDudurEreVoz& d, std::int32_t* v) { return d.GetVoicePrompt(v); });
}

// Only forwards the command: the device object stays current, and closing it remains a separate
// call.
QUILLON_API uint32_t ResetDevice(void) {
    return quillon::Forward([](IDoDudurEreVoz& d) { return d.ResetDevice(); });
}

}  // extern "C"
