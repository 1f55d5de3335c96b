// SPDX-License-Identifier: MIT
// The EEPROM patch of the RU2070v family: the patch is analysed, checked against the device
// (file type, EEPROM size, the RU2070v's firmware), the serial number and string pointers are
// protected, and the write runs with the EEPROM write enable set, which is cleared again at the
// end. While it writes, the header's first byte reads 0xFF; it is written back last. A patch that
// fails in between leaves the write enable set and a layout that reads invalid.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/bytes.h"
#include "base/log.h"
#include "chips/patch_header.h"
#include "chips/ru2070v.h"
#include "hid/patch_state.h"

namespace quillon {

namespace {

constexpr std::uint32_t kFlags = LOG_S37;
constexpr std::uint32_t kPatchIgnoreSet1 = 0x80;
constexpr std::uint32_t kPatchIgnoreSet2 = 0x100;
constexpr std::uint32_t kPatchIgnoreSet3 = 0x200;
constexpr std::uint32_t kRangeTag = 128;

constexpr std::uint32_t kWriteEnableRegister = 0x1000;
constexpr std::uint32_t kWriteEnableBit = 7;
constexpr std::uint32_t kLayoutRevisionA = 38;
constexpr std::uint32_t kDeviceInfoAddress = 32;
constexpr std::uint32_t kUpperLimitAddress = 15;
constexpr std::uint32_t kRamPatchMarkerAddress = 20;
constexpr std::uint32_t kNameBytes = 120;
constexpr std::uint32_t kHeaderAddress = 0;
constexpr std::uint8_t kHeaderWriting = 0xFF;

constexpr DeviceType kRU2070v = 1, kRU2077z = 2, kVE2085z = 4, kDE2089z = 5, kDE2198z = 6, kRI2098d = 7;

struct Range {
    std::uint32_t first, length;
};
// Every range this operation registers, in both forms it has been known by.
constexpr Range kRemovedRanges[] = {{20, 1}, {32, 2}, {367, 10}, {4096, 4096}, {0, 4156},
                                    {8192, 4096}, {1, 4156}, {1, 8192}};
constexpr Range kSet1Ranges[] = {{20, 1}, {32, 2}, {367, 10}, {4096, 4096}};
constexpr Range kSet2Ranges[] = {{1, 4156}, {8192, 4096}};
constexpr Range kSet3Ranges[] = {{1, 8192}};

// The file types a device accepts; false with the message for the log on a mismatch.
bool FileTypeAccepted(DeviceType type, bool revisionA, std::uint32_t fileType, const char** message) {
    switch (type) {
        case kRU2070v:
            if (revisionA) {
                *message = "EepromPatch(RU2070v): Incompatible patch file type";
                return fileType == 1 || fileType == 2;
            }
            *message = "EepromPatch(RU2070v-21Z): Incompatible patch file type";
            return fileType == 2;
        case kRU2077z: *message = "EepromPatch(RU2077z): Incompatible patch file type"; return fileType == 3;
        case kVE2085z: *message = "EepromPatch(VE2085z): Incompatible patch file type"; return fileType == 5;
        case kDE2089z: *message = "EepromPatch(DE2089z): Incompatible patch file type"; return fileType == 6;
        case kRI2098d: *message = "EepromPatch(RI2098d): Incompatible patch file type"; return fileType == 7;
        case kDE2198z: *message = "EepromPatch(DE2198z): Incompatible patch file type"; return fileType == 8;
        default: *message = "EepromPatch(Unknown): Unknown device type"; return false;
    }
}

// (v[0], v[1], v[2]) above (a, b, c), compared element by element.
bool Above(const std::uint32_t* v, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (v[0] != a) return v[0] > a;
    if (v[1] != b) return v[1] > b;
    return v[2] > c;
}

}  // namespace

ResultCode DoDudurEreVoz2070x::EepromPatch(std::uint32_t options, const char16_t* path, void* record) {
    PatchState& state = ProcessPatchState();
    // The analysis and the pass read the file once; a container's split lines live as long as
    // this patch.
    ScopedPatchRecords records;
    ScopedTemporaryPatchFiles temporaries;
    const bool write = (options & kPatchWrite) != 0;
    const bool verify = (options & kPatchVerify) != 0;
    ResultCode failure = kOk;

    // Step 1: a "Revuru" device with a newer patch keeps its test mark.
    char name[kNameBytes] = {};
    const bool revuru = DeviceGetDefaultNameString(name, sizeof name) == kOk && std::strncmp(name, "Revuru", 6) == 0;
    if (revuru) {
        std::uint32_t version[4] = {};
        failure = GetPatchVersion(version);
        if (failure == kOk) {
            LogValue(LOG_DETAIL, "devPatchVersion.Major = ", version[0]);
            if (Above(version, 68, 136, 37)) state.testMarkProtection = 1;
        }
    }

    // Step 2: the analysis; a container is parsed from the S37 file split out of it.
    S37FileStats stats;
    std::u16string parsed;
    if (failure == kOk) {
        char16_t parsedPath[kPatchPathUnits] = {};
        failure = ReadPatchFileInfo(path, &stats, options, parsedPath);
        if (failure == kOk && parsedPath[0] != 0) {
            parsed = parsedPath;
            path = parsed.c_str();
        }
        if (options == 0 && record != nullptr) {
            std::uint32_t capacity = 0;
            std::memcpy(&capacity, record, sizeof capacity);
            std::memcpy(record, &stats, std::min<std::size_t>(capacity, sizeof stats));
        }

        // Step 3: the ranges of this operation, registered afresh for an analysis or a verify.
        for (const Range& r : kRemovedRanges) RemoveIgnoreRange(r.first, r.length, kRangeTag);
        if (!write) {
            if (options & kPatchIgnoreSet1)
                for (const Range& r : kSet1Ranges) IgnoreRange(r.first, r.length, kRangeTag);
            if (options & kPatchIgnoreSet2)
                for (const Range& r : kSet2Ranges) IgnoreRange(r.first, r.length, kRangeTag);
            if (options & kPatchIgnoreSet3)
                for (const Range& r : kSet3Ranges) IgnoreRange(r.first, r.length, kRangeTag);
        }
    }

    // Step 4: the patch must hold data, be made for this device and fit its EEPROM.
    const bool revisionA = GetLayoutValue(kLayoutRevisionA) == 1;
    if (failure == kOk && options != 0) {
        const char* message = nullptr;
        if ((write || verify) && stats.payloadBytes == 0) {
            failure = kInvalidPatchFile;  // nothing to write or compare: no patch
        } else if (!FileTypeAccepted(deviceType, revisionA, stats.fileType, &message)) {
            LogValue(kFlags, message, stats.fileType);
            failure = kPatchWrongDevice;
        } else if (eepromSize == -1 || HighestAddress(stats) >= static_cast<std::uint32_t>(eepromSize) ||
                   HighestAddress(stats) >= memoryMap[0].lastAddress) {
            failure = kPatchConflictsEepromSize;
        }
    }

    // Step 5: the device information; a RAM patch of the RU2070v needs its firmware's layout.
    std::uint8_t info[kDeviceInfoSize] = {};
    if ((write || verify) && failure == kOk &&
        ReadMemory(kDeviceInfoAddress, kDeviceInfoSize, info, kDeviceInfoSize, nullptr) == kOk && revisionA &&
        stats.fileType == 2) {
        if (info[41 - kDeviceInfoAddress] != 'S' || info[42 - kDeviceInfoAddress] < 2) {
            failure = kPatchWrongFirmware;
        } else {
            std::uint8_t limit[2] = {};
            if (ReadMemory(kUpperLimitAddress, 2, limit, 2, nullptr) != kOk || HighestAddress(stats) >= Load16(limit))
                failure = kPatchConflictsEepromSize;
        }
    }

    // Step 6: what the write keeps of the device.
    const std::uint8_t layoutSignature = info[41 - kDeviceInfoAddress];
    const std::uint8_t layoutVersion = info[42 - kDeviceInfoAddress];
    const std::uint32_t serialAddress = Load16(info + (56 - kDeviceInfoAddress));
    const std::uint32_t eepromLayoutVersion = layoutSignature == 'S' ? layoutVersion : 0;
    LogValue(kFlags, "EepromPatch::eepromLayoutVersion", eepromLayoutVersion);
    std::uint32_t shouldProtectSerialNumber =
        (write || verify) && layoutSignature == 'S' && layoutVersion >= 1 &&
        (stats.LayoutSignature == 'S' || stats.LayoutSignature == 's') && stats.LayoutVersion >= 1 &&
        serialAddress != 0 && stats.VendorID == interfaces[0].vendorId;
    if (deviceType == kRI2098d && failure == kOk && shouldProtectSerialNumber) {
        // The RI2098d keeps its own serial number only when the patch leaves it the same room.
        std::uint8_t length = 0;
        failure = ReadMemory(serialAddress, 1, &length, 1, nullptr);
        if (failure == kOk && length != stats.SerialNumberStringLength) shouldProtectSerialNumber = 0;
    }
    LogValue(kFlags, "EepromPatch::shouldProtectSerialNumber", shouldProtectSerialNumber);
    const std::uint32_t shouldInitializeLayoutSignature = write && stats.fileType == 1 && layoutSignature == 'S' &&
                                                          layoutVersion >= 1 && stats.LayoutVersion == 0;
    LogValue(kFlags, "EepromPatch::shouldInitializeLayoutSignature", shouldInitializeLayoutSignature);

    // Step 7: the write enable, and a layout signature the firmware image rewrites. From the
    // first write on the header's first byte reads 0xFF, until it is written back last: an
    // interrupted patch leaves a layout that reads invalid.
    if (failure == kOk && write) failure = EepromPrepareForPatch();
    std::uint8_t headerByte = 0;
    if (failure == kOk && write) failure = ReadMemory(kHeaderAddress, 1, &headerByte, 1, nullptr);
    if (failure == kOk && write) failure = WriteMemory(kHeaderAddress, 1, &kHeaderWriting, 1, nullptr);
    if (failure == kOk && shouldInitializeLayoutSignature) {
        const std::uint8_t zero = 0;
        WriteMemory(41, 1, &zero, 1, nullptr);
        failure = WriteMemory(42, 1, &zero, 1, nullptr);
    }
    if (failure != kOk) return failure;

    // Step 8: the DE2198z's serial-number descriptor, put back after the write.
    std::unique_ptr<std::uint8_t[]> descriptor;
    std::uint8_t descriptorLength = 0;
    if (deviceType == kDE2198z && write) {
        if (ReadSerialNumberDescriptor(nullptr, &descriptorLength) == kOk && descriptorLength != 0)
            descriptor.reset(new (std::nothrow) std::uint8_t[descriptorLength]);
        if (!descriptor || ReadSerialNumberDescriptor(descriptor.get(), &descriptorLength) != kOk) {
            descriptor.reset();
            descriptorLength = 0;
        }
    }

    // Step 9: the patch itself, its own header byte held back.
    if (options != 0) {
        const bool honour = (options & kPatchHonourIgnoreRanges) || state.testMarkProtection == 1 ||
                            shouldProtectSerialNumber || (!write && (options & (kPatchIgnoreSet2 | kPatchIgnoreSet3)));
        PatchHeaderByte patchHeader;
        if (ResultCode rc = ApplyPatchHoldingHeader(*this, options, honour, path, record, &patchHeader); rc != kOk)
            return rc;
        // The patch's own byte goes in unless the EEPROM's is kept; an EEPROM byte of 0xFF (blank,
        // or left by an interrupted patch) is nothing to keep.
        if (patchHeader.byte && (!patchHeader.kept || headerByte == kHeaderWriting)) headerByte = *patchHeader.byte;
    }

    // Step 10: an old RAM patch of the RU2070v firmware no longer fits a new firmware image.
    if (write) {
        if (stats.fileType == 1) {
            std::uint8_t marker[3] = {};
            if (ResultCode rc = ReadMemory(kRamPatchMarkerAddress, 3, marker, 3, nullptr); rc != kOk) return rc;
            if (marker[0] == 'P') {
                const std::uint8_t zeros[3] = {};
                LogText(kFlags, "EepromPatch", "Invalidated old FW patch for RU2070v (RAM) device");
                if (ResultCode rc = WriteMemory(kRamPatchMarkerAddress, 3, zeros, 3, nullptr); rc != kOk) return rc;
            }
        }
        if (deviceType == kDE2198z) InitStringPointers(descriptor.get(), descriptorLength);
        // Everything else is in place: the header's first byte last.
        const ResultCode rc = verify ? WriteEepromVerified(kHeaderAddress, 1, &headerByte)
                                     : WriteMemory(kHeaderAddress, 1, &headerByte, 1, nullptr);
        if (rc != kOk) return rc;
    }

    // Step 11.
    return ClearRegisterBit(kWriteEnableRegister, kWriteEnableBit);
}

}  // namespace quillon
