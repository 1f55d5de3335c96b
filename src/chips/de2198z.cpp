// SPDX-License-Identifier: MIT
// The DE2198z: USB strings through the EEPROM string pointers and their backups (144 bytes
// higher), the serial-number descriptor, the pointer repair with the backup refresh, the vendor
// mode of the devices named "Revuru".
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/bytes.h"
#include "chips/ru2070v.h"
#include "hid/identity.h"
#include "hid/transport.h"

namespace quillon {

namespace {

// Addresses and values both shift by this: the word at 52 is backed up at 196, and a pointer of
// 100 is stored there as 244, so a backup leads to the copied string, not the original.
constexpr std::uint32_t kBackupOffset = 144;
constexpr std::uint32_t kBackupAreaFrom = 48;
// Has to stay kBackupAreaFrom + kBackupOffset (48 + 144 = 192); at another distance the backup
// pointers would miss the copied strings.
constexpr std::uint32_t kBackupAreaTo = 192;
constexpr std::uint32_t kVersionBackupWord = 192;

struct StringPointer {
    std::uint32_t pointer;
    std::uint32_t backup;
    std::uint16_t fallback;
};
constexpr StringPointer kManufacturer = {52, 196, 100};
constexpr StringPointer kProduct = {54, 198, 122};
constexpr StringPointer kSerialNumber = {56, 200, 66};
constexpr StringPointer kStringPointers[] = {kManufacturer, kProduct, kSerialNumber};

constexpr std::uint8_t kVendorModeReport = 16;

// Looser than IsLost: 0x00FF counts as set when strings are read, but as lost in the repair.
bool IsSet(std::uint16_t value) { return value != 0 && value != 0xFFFF; }
// A pointer the repair replaces: never written (0, 0xFFFF) or half written (0x00FF).
bool IsLost(std::uint16_t value) { return value == 0 || value == 0x00FF || value == 0xFFFF; }

}  // namespace

// The copy of an EEPROM word in the header read at construction (EEPROM 32..57).
static std::uint16_t HeaderWord(const std::uint8_t* header, std::uint32_t address) {
    // Valid for addresses 32 to 56 only: the word at 56 takes bytes 24 and 25, the last two of the
    // header.
    return Load16(header + (address - 32));
}

ResultCode DoDudurEreVoz2198x::GetInterfaceInfo(std::int32_t index, HidInterfaceInfo* out) {
    if (index < 0 || index >= interfaceCount) return kInvalidOperation;
    if (out == nullptr) return kNullPointer;
    *out = interfaces[index];
    std::uint16_t word = 0;
    // A set product backup stands for a filled backup area; without it the word at 192 is not
    // trusted and the record's own version stays. A failed read counts the same and is no error
    // for the caller.
    if (ReadMemoryWord(kProduct.backup, &word) != kOk || !IsSet(word)) return kOk;
    if (ReadMemoryWord(kVersionBackupWord, &word) == kOk && word != 0xFFFF) out->versionNumber = word;
    return kOk;
}

ResultCode DoDudurEreVoz2198x::StringThroughPointer(std::uint32_t pointerAddress, std::uint32_t backupAddress,
                                                    bool manufacturer, char16_t* buffer, std::uint32_t size) {
    if (ResultCode rc = CheckBuffer(buffer, size, 2); rc != kOk) return rc;
    const std::uint32_t units = size / 2;
    const std::uint16_t pointer = HeaderWord(eepromHeader, pointerAddress);
    // The cached header decides first; only an unset pointer costs a read of the backup, and an
    // unset or unreadable backup leads to the ordinary USB string request.
    if (IsSet(pointer)) return ReadUsbStringDescriptor(pointer, buffer, units);
    std::uint16_t backup = 0;
    if (ReadMemoryWord(backupAddress, &backup) == kOk && IsSet(backup))
        return ReadUsbStringDescriptor(backup, buffer, units);
    return GetUsbString(interfaces[0], manufacturer ? UsbString::Manufacturer : UsbString::Product, 0, buffer, size);
}

ResultCode DoDudurEreVoz2198x::GetManufacturerString(char16_t* buffer, std::uint32_t size) {
    return StringThroughPointer(kManufacturer.pointer, kManufacturer.backup, true, buffer, size);
}

ResultCode DoDudurEreVoz2198x::GetProductString(char16_t* buffer, std::uint32_t size) {
    return StringThroughPointer(kProduct.pointer, kProduct.backup, false, buffer, size);
}

ResultCode DoDudurEreVoz2198x::SerialNumberAddress(bool backupFailureIsUnset, std::uint16_t* address) {
    std::uint16_t value = HeaderWord(eepromHeader, kSerialNumber.pointer);
    if (!IsSet(value)) {
        // Overwrites the unset pointer, so the test below judges the backup.
        // ReadSerialNumberDescriptor wants a read failure passed on; ReadSerialNumber has it end
        // as kSerialTemplateUndefined.
        if (ResultCode rc = ReadMemoryWord(kSerialNumber.backup, &value); rc != kOk) {
            if (!backupFailureIsUnset) return rc;
            value = 0;
        }
    }
    if (!IsSet(value)) return kSerialTemplateUndefined;
    *address = value;
    return kOk;
}

ResultCode DoDudurEreVoz2198x::ReadSerialNumberDescriptor(std::uint8_t* buffer, std::uint8_t* size) {
    if (size == nullptr) return kNullPointer;
    std::uint16_t address = 0;
    if (ResultCode rc = SerialNumberAddress(false, &address); rc != kOk) return rc;
    // With a buffer, *size is the number of bytes to read. Without one the call is a length query:
    // *size receives the descriptor's first byte, or 0 when the read fails.
    if (buffer != nullptr) return ReadMemory(address, *size, buffer, *size, nullptr);
    std::uint8_t head[2] = {};
    const ResultCode rc = ReadMemory(address, 2, head, 2, nullptr);
    *size = rc == kOk ? head[0] : 0;
    return rc;
}

ResultCode DoDudurEreVoz2198x::ReadSerialNumber(char16_t* buffer, std::uint32_t count, std::uint8_t) {
    const std::uint8_t signature = eepromHeader[41 - 32];
    if (eepromSize == -1 || (signature != 'S' && signature != 's') || eepromHeader[42 - 32] == 0)
        return kSerialNotSupported;
    std::uint16_t address = 0;
    if (ResultCode rc = SerialNumberAddress(true, &address); rc != kOk) return rc;
    return ReadUsbStringDescriptor(address, buffer, count);
}

ResultCode DoDudurEreVoz2198x::InitStringPointers(const std::uint8_t* descriptor, std::uint8_t length) {
    // Lost pointers come back from their backups, or else take their factory place.
    for (const StringPointer& p : kStringPointers) {
        std::uint16_t pointer = 0;
        if (ReadMemoryWord(p.pointer, &pointer) != kOk || !IsLost(pointer)) continue;
        std::uint16_t backup = 0;
        // The lower bound keeps the subtraction from wrapping: a backup of 244 gives 100, but 90
        // would give 65482, so the fallback is taken instead.
        const bool usable = ReadMemoryWord(p.backup, &backup) == kOk && !IsLost(backup) && backup >= kBackupOffset;
        const std::uint16_t repaired = usable ? static_cast<std::uint16_t>(backup - kBackupOffset) : p.fallback;
        std::uint8_t bytes[2];
        Store16(bytes, repaired);
        WriteMemory(p.pointer, 2, bytes, 2, nullptr);
    }

    // Comes after the repair, so the descriptor goes where the restored pointer leads, and before
    // the refresh, so that the copy can include it.
    if (descriptor != nullptr && length != 0) {
        std::uint16_t pointer = 0;
        if (ReadMemoryWord(kSerialNumber.pointer, &pointer) == kOk) WriteMemory(pointer, length, descriptor, length, nullptr);
    }

    // The backup area: the bytes from 48 up to the end of the product string, then the pointers.
    std::uint16_t product = 0;
    if (ResultCode rc = ReadMemoryWord(kProduct.pointer, &product); rc != kOk) return rc;
    std::uint8_t productLength = 0;
    if (ResultCode rc = ReadMemory(product, 1, &productLength, 1, nullptr); rc != kOk) return rc;
    // The descriptor's first byte is its length: a 20-byte product string at 122 ends before 142,
    // so n is 142 - 48 = 94 and bytes 48 to 141 go to 192 to 285.
    const std::uint8_t n = static_cast<std::uint8_t>((product & 0xFF) + productLength - kBackupAreaFrom);
    if (n != 0) {
        std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[n]);
        if (!copy) return kInsufficientMemory;
        if (ResultCode rc = ReadMemory(kBackupAreaFrom, n, copy.get(), n, nullptr); rc != kOk) return rc;
        if (ResultCode rc = WriteMemory(kBackupAreaTo, n, copy.get(), n, nullptr); rc != kOk) return rc;
    }
    // Must follow the block copy, which can cover 52 to 57 and so leave unshifted pointers at 196
    // to 201; these writes replace them with the shifted values.
    for (const StringPointer& p : kStringPointers) {
        std::uint16_t pointer = 0;
        if (ResultCode rc = ReadMemoryWord(p.pointer, &pointer); rc != kOk) return rc;
        std::uint8_t bytes[2];
        Store16(bytes, static_cast<std::uint16_t>(pointer + kBackupOffset));
        if (ResultCode rc = WriteMemory(p.backup, 2, bytes, 2, nullptr); rc != kOk) return rc;
    }
    return kOk;
}

ResultCode DoDudurEreVoz2198x::SetVendorMode(std::uint8_t mode) {
    // Held until the return, so the name check and the report happen under one lock.
    DeviceLock lock(interfaces[0]);
    if (lock.code() != kOk) return lock.code();
    if (std::strncmp(nameArea, "Revuru", 6) != 0) return kInvalidOperation;
    std::vector<std::uint8_t> report(interfaces[0].outputReportLength, 0);
    if (report.size() < 2) return kInvalidConfiguration;
    report[0] = kVendorModeReport;
    // Bit 0 goes out inverted: mode 0 sends 1 and mode 1 sends 0. The other bits pass unchanged,
    // so 2 sends 3.
    report[1] = static_cast<std::uint8_t>(mode ^ 1);
    std::uint32_t written = 0;
    return WriteOutputReport(report.data(), static_cast<std::uint16_t>(report.size()), &written);
}

ResultCode DoDudurEreVoz2198x::Destroy(std::uint32_t flags) { return DoDudurEreVoz2098x::Destroy(flags); }

}  // namespace quillon
