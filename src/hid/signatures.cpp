// SPDX-License-Identifier: MIT
#include "hid/signatures.h"

#include "hid/memory_access.h"

namespace quillon {

namespace {
// Short forms for the access column of the maps: R | W | S gives 1 + 2 + 4 = 7, while type 5 of
// map A has 0 and so is neither readable nor writable.
constexpr std::uint32_t R = kMemoryReadable;
constexpr std::uint32_t W = kMemoryWritable;
constexpr std::uint32_t S = kMemorySelector;
}  // namespace

// Older 3/6-byte-report parts: single data bytes, 13-bit addresses.
const MemoryTypeDescriptor kMemoryMapA[kMemoryTypeCount] = {
    {0, R, 0x0000, 0x1FFF, 0x1FFF, 8, 9, 1, 4, 2, 0, 0},
    {1, R | W, 0x0000, 0x1BFF, 0x1FFF, 8, 9, 1, 4, 2, 0, 0},
    {2, R, 0x1C00, 0x7BFF, 0x1FFF, 8, 9, 1, 4, 2, 0, 0},
    {3, R | W | S, 0x0000, 0x27FF, 0x1FFF, 8, 9, 2, 3, 1, 0, 0},
    {4, R | S, 0x0000, 0x27FF, 0x1FFF, 8, 9, 2, 3, 1, 0, 0},
    {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// 33/37-byte-report parts: 32-byte chunks, 17-bit EEPROM addresses.
const MemoryTypeDescriptor kMemoryMapB[kMemoryTypeCount] = {
    {0, R | W, 0x0000, 0x1FFFF, 0x1FFFF, 4, 5, 32, 5, 1, 0, 0},
    {1, R | W, 0x0000, 0x27FF, 0xFFFF, 4, 5, 32, 5, 1, 0, 0},
    {2, R, 0x0000, 0x27FF, 0xFFFF, 4, 5, 32, 5, 1, 0, 0},
    {3, R | W | S, 0x0000, 0x27FF, 0x0FFF, 4, 5, 2, 4, 1, 0, 0},
    {4, R | S, 0x0000, 0x27FF, 0x0FFF, 4, 5, 2, 4, 1, 0, 0},
    {5, R | W, 0x0000, 0x1FFF, 0x1FFFF, 4, 5, 32, 5, 1, 0, 0},
};

// Map B with EEPROM (type 0) and type 5 one byte per report.
const MemoryTypeDescriptor kMemoryMapC[kMemoryTypeCount] = {
    {0, R | W, 0x0000, 0x1FFFF, 0x1FFFF, 4, 5, 1, 5, 1, 0, 0},
    {1, R | W, 0x0000, 0x27FF, 0xFFFF, 4, 5, 32, 5, 1, 0, 0},
    {2, R, 0x0000, 0x27FF, 0xFFFF, 4, 5, 32, 5, 1, 0, 0},
    {3, R | W | S, 0x0000, 0x27FF, 0x0FFF, 4, 5, 2, 4, 1, 0, 0},
    {4, R | S, 0x0000, 0x27FF, 0x0FFF, 4, 5, 2, 4, 1, 0, 0},
    {5, R | W, 0x0000, 0x1FFF, 0x1FFFF, 4, 5, 1, 5, 1, 0, 0},
};

// Every family shows a vendor collection 0xFF53/1 without feature reports.
const DeviceSignature kDeviceSignatures[kDeviceSignatureCount] = {
    {0, 0x30, kMemoryMapA, {0x80, 0x40, 0x20, 0x00}, 0xFF53, 1, 0, 3, 6, 0, u"CAT_V033", 8, 0},
    {1, 0x01, kMemoryMapB, {0x40, 0x80, 0x20, 0x00}, 0xFF53, 1, 0, 33, 37, 0, u"CHAN_", 5, 0},
    {2, 0x01, kMemoryMapC, {0x40, 0x80, 0x20, 0x00}, 0xFF53, 1, 0, 33, 37, 0, u"CATP_", 5, 1},
    {3, 0x30, kMemoryMapA, {0x80, 0x40, 0x20, 0x00}, 0xFF53, 1, 0, 3, 6, 0, u"TIKI_", 5, 1},
    {4, 0x01, kMemoryMapC, {0x40, 0x80, 0x20, 0x00}, 0xFF53, 1, 0, 33, 37, 0, u"SHERMAN_", 8, 1},
    {5, 0x01, kMemoryMapC, {0x40, 0x80, 0x20, 0x00}, 0xFF53, 1, 0, 35, 39, 0, u"ANDRUS_", 7, 1},
    // Ahead of FREEMAN_ so that the ZURARAZ_I03 firmware (and a nameless 35/39 part) lands here.
    {6, 0x01, kMemoryMapC, {0x40, 0x80, 0x20, 0x08}, 0xFF53, 1, 0, 35, 39, 0, u"ZURARAZ_I03", 11, 0},
    {7, 0x01, kMemoryMapC, {0x40, 0x80, 0x20, 0x08}, 0xFF53, 1, 0, 35, 39, 0, u"FREEMAN_", 8, 1},
    {8, 0x00, nullptr, {0x00, 0x00, 0x00, 0x00}, 0xFF53, 1, 0, 62, 62, 0, u"CAPE", 4, 0},
};

// The lower bound also turns kAnyDeviceType (-1) into null. Type 8 yields a valid row whose
// memoryMap is null, so a non-null result does not promise a map.
const DeviceSignature* FindSignature(DeviceType type) {
    if (type < 0 || type >= kDeviceSignatureCount) return nullptr;
    return &kDeviceSignatures[type];
}

bool SignatureCapsMatch(const DeviceSignature& row, const os::HidCaps& caps) {
    // The consumer page replaces only the usage page; usage and all three lengths must still be
    // equal. Input 35 and output 39 with no feature report fits rows 5, 6 and 7 alike, which
    // leaves the choice to the name.
    return (caps.usagePage == row.usagePage || caps.usagePage == kConsumerUsagePage) && caps.usage == row.usage &&
           caps.featureReportByteLength == row.featureReportLength &&
           caps.inputReportByteLength == row.inputReportLength &&
           caps.outputReportByteLength == row.outputReportLength;
}

bool SignatureNameMatch(const DeviceSignature& row, const char16_t* name, std::size_t units) {
    // nameRequired matters only here: a name that is present must carry the prefix even where the
    // row could do without one. Of the three 35/39 rows, only row 6 accepts a null name.
    if (name == nullptr) return row.nameRequired == 0;
    // Keeps the loop inside the caller's buffer: "CHAN_" needs 5 units, so a limit of 4 fails
    // before any character is read.
    if (row.prefixLength > units) return false;
    // The name ends at its terminator, which never equals a prefix character.
    for (std::uint32_t i = 0; i < row.prefixLength; ++i)
        if (name[i] != row.namePrefix[i]) return false;
    // Whatever follows the prefix is ignored, so "CHAN_12" fits row 1.
    return true;
}

}  // namespace quillon
