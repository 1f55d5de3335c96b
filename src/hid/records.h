// SPDX-License-Identifier: MIT
// Records shared by discovery, the device classes and the memory-access engine.
#pragma once

#include <cstdint>

#include "os/os.h"

namespace quillon {

using DeviceType = std::int32_t;  // 0..8: row of the signature table; -1: none / any
inline constexpr DeviceType kAnyDeviceType = -1;
inline constexpr DeviceType kDeviceTypeVA20805 = 8;
inline constexpr int kMaxInterfaces = 6;

inline constexpr std::uint32_t kInterfaceFlagForcedRU2070v = 0x40;

// One entry of a family's memory map.
struct MemoryTypeDescriptor {
    std::uint32_t type = 0;
    std::uint32_t access = 0;  // bit 0 readable, bit 1 writable, bit 2 selector addressing
    std::uint32_t firstAddress = 0;
    std::uint32_t lastStartAddress = 0;
    std::uint32_t lastAddress = 0;
    std::uint8_t outputReportId = 0;
    std::uint8_t inputReportId = 0;
    std::uint8_t maxChunk = 0;
    std::uint8_t outputDataOffset = 0;
    std::uint8_t inputDataOffset = 0;
    std::uint32_t writeDelayMs = 0;
    std::uint32_t readDelayMs = 0;
};
inline constexpr std::uint32_t kMemoryReadable = 1;
inline constexpr std::uint32_t kMemoryWritable = 2;
inline constexpr std::uint32_t kMemorySelector = 4;
inline constexpr int kMemoryTypeCount = 6;

// One row of the signature table.
struct DeviceSignature {
    std::uint32_t type = 0;
    std::uint32_t protocolFlags = 0;  // bits 0-3 address format; 0x10 writes answered; 0x20 checksum byte
    const MemoryTypeDescriptor* memoryMap = nullptr;  // six entries, or none
    std::uint8_t headerBits[4] = {};  // [0] write, [1] type 3, [2] type 0, [3] type 5
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    std::uint16_t featureReportLength = 0;
    std::uint16_t inputReportLength = 0;
    std::uint16_t outputReportLength = 0;
    std::uint16_t reserved = 0;
    const char16_t* namePrefix = nullptr;
    std::uint32_t prefixLength = 0;
    std::uint32_t nameRequired = 0;
};

// One opened HID interface. A plain record: copies share the handles; the device object that
// holds record 0..5 is their owner and closes them (CloseInterfaceInfo).
struct HidInterfaceInfo {
    DeviceType deviceType = kAnyDeviceType;
    std::uint32_t flags = 0;
    char16_t* devicePath = nullptr;  // owned by the device object; none if the path was empty
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    std::uint16_t featureReportLength = 0;
    std::uint16_t inputReportLength = 0;
    std::uint16_t outputReportLength = 0;
    std::uint16_t linkCollectionNodes = 0;
    std::uint16_t inputButtonCaps = 0;
    std::uint16_t inputValueCaps = 0;
    std::uint16_t inputDataIndices = 0;
    std::uint16_t outputButtonCaps = 0;
    std::uint16_t outputValueCaps = 0;
    std::uint16_t outputDataIndices = 0;
    std::uint16_t featureButtonCaps = 0;
    std::uint16_t featureValueCaps = 0;
    std::uint16_t featureDataIndices = 0;
    os::Handle queryHandle = os::kInvalidHandle;
    os::Handle writeHandle = os::kInvalidHandle;
    os::Handle readHandle = os::kInvalidHandle;
    os::Handle event = os::kInvalidHandle;  // none: kInvalidHandle
    os::Handle mutex = os::kInvalidHandle;  // none: kInvalidHandle
};

// Copies the HID attributes and capabilities of an interface into its record.
void FillInterfaceInfo(HidInterfaceInfo& record, const os::HidAttributes& attributes, const os::HidCaps& caps);

// Frees the path copy and closes every handle of the record, then empties it.
void CloseInterfaceInfo(HidInterfaceInfo& record);

// Status record of a memory transfer, given to callbacks and copied back to the caller up to the
// size in its first field.
struct TransferCompareEntry {
    std::uint32_t mismatch = 0;
    std::uint32_t address = 0;
    std::uint8_t expected = 0;
    std::uint8_t actual = 0;
};

struct TransferStatus {
    std::uint32_t size = 0;
    std::uint32_t operation = 0;  // 0 read, 1 write
    std::uint32_t memoryType = 0;
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t remaining = 0;
    std::uint32_t mismatches = 0;
    std::uint32_t ignoredBytes = 0;  // patch passes: bytes left alone for the ignore table
    std::uint32_t chunkLength = 0;
    std::uint32_t mismatches2 = 0;
    std::uint32_t ignoredMismatches = 0;  // patch passes: differences forgiven by the ignore table
    std::uint32_t firstAddress = 0;
    std::uint32_t lastAddress = 0;
    std::uint32_t verified = 0;
    std::uint8_t data[60] = {};
    TransferCompareEntry compare[100] = {};
};
static_assert(sizeof(TransferStatus) == 1316);

// Progress callback (SetProgressCallback) and transfer callback (SetTransferCallback): a non-zero
// answer stops the running operation with code 1.
using ProgressCallback = std::int32_t (*)(std::uintptr_t context, std::uint32_t done, TransferStatus* status);
using TransferCallback = ProgressCallback;

// Statistics of an S37 patch gathered by an analysis pass (60 bytes, first field its size).
// Also the template WriteSerialNumber takes its serial-number layout from.
struct S37FileStats {
    std::uint32_t size = 60;
    std::uint32_t s3Count = 0;
    std::uint32_t s7Count = 0;
    std::uint32_t payloadBytes = 0;
    // The last address a data record reaches, in 64 bits: a record near the end of the address
    // space reaches past 0xFFFFFFFF, and its low 32 bits alone would read as a small address.
    std::uint32_t highestAddress = 0;      // bits 0..31
    std::uint32_t highestAddressHigh = 0;  // bits 32..63 (0 unless a record reaches past 0xFFFFFFFF)
    std::uint32_t reserved1 = 0;
    std::uint32_t magicCount = 0;
    std::uint32_t deviceType = 0;
    std::uint8_t LayoutVersion = 0;    // patch image byte 42
    std::uint8_t LayoutSignature = 0;  // patch image byte 41
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    std::uint16_t RevisionID = 0;
    std::uint16_t SerialNumberStringAddress = 0;
    std::uint8_t SerialNumberStringLength = 0;
    std::uint8_t reserved2 = 0;
    std::uint32_t fileType = 0;
    std::uint32_t reserved3 = 0;
    std::uint8_t imageBytes34[3] = {};  // patch image bytes 34..36
    std::uint8_t reserved4 = 0;
};
static_assert(sizeof(S37FileStats) == 60);

inline std::uint64_t HighestAddress(const S37FileStats& stats) {
    return static_cast<std::uint64_t>(stats.highestAddressHigh) << 32 | stats.highestAddress;
}

// Bytes of the patched memory an S37 pass keeps (addresses 0..0x1FFF; hid/patch_state.h).
inline constexpr std::uint32_t kPatchImageSize = 8192;

}  // namespace quillon
