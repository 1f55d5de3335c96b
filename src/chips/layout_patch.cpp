// SPDX-License-Identifier: MIT
#include "chips/layout_patch.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "chips/patch_header.h"
#include "hid/device_base.h"
#include "hid/patch_state.h"

namespace quillon {
namespace {

constexpr std::uint32_t kFlags = LOG_S37;
constexpr std::uint32_t kDeviceInfoAddress = 32;
// Offsets inside the device information (EEPROM address − 32).
constexpr std::size_t kLayoutSignature = 41 - kDeviceInfoAddress;
constexpr std::size_t kLayoutVersion = 42 - kDeviceInfoAddress;
constexpr std::size_t kApplicationStatus = 43 - kDeviceInfoAddress;
constexpr std::size_t kSerialPointer = 56 - kDeviceInfoAddress;
constexpr std::uint32_t kMagicAddress = 0;
constexpr std::uint32_t kSizeCodeAddress = 1;
constexpr std::uint8_t kValidMagic = 0x4C;
constexpr std::uint8_t kWriting = 0xFF;

ResultCode WriteByte(IDoDudurEreVoz& device, std::uint32_t address, std::uint8_t value) {
    return device.WriteMemory(address, 1, &value, 1, nullptr);
}

}  // namespace

ResultCode LayoutAwareEepromPatch(IDoDudurEreVoz& device, const LayoutPatchRules& rules, std::uint32_t options,
                                  const char16_t* path, void* record) {
    const bool write = (options & kPatchWrite) != 0;
    const bool touches = (options & (kPatchWrite | kPatchVerify)) != 0;

    // The analysis and the pass read the file once; a container's split lines live as long as
    // this patch.
    ScopedPatchRecords records;
    ScopedTemporaryPatchFiles temporaries;
    char16_t working[kPatchPathUnits] = {};
    S37FileStats stats;
    ResultCode rc = device.ReadPatchFileInfo(path, &stats, options, working);
    if (options == 0 && record) {
        std::uint32_t capacity = 0;
        std::memcpy(&capacity, record, sizeof capacity);
        std::memcpy(record, &stats, std::min<std::size_t>(capacity, sizeof stats));
    }

    if (rc == kOk) {
        // A file without a data byte has nothing to write or compare: no patch.
        if (touches && stats.payloadBytes == 0) rc = kInvalidPatchFile;
        if (rc == kOk && write && rules.prepareBeforeWrite) rc = device.EepromPrepareForPatch();
        if (rc == kOk && touches) {
            const std::int32_t size = device.GetEepromSize();
            const std::uint64_t highest = HighestAddress(stats);
            if (size == -1 || highest >= static_cast<std::uint32_t>(size) || highest >= rules.eepromLastAddress)
                rc = kPatchConflictsEepromSize;
            else if (stats.deviceType != rules.deviceType)
                rc = kPatchWrongDevice;
        }
    }

    std::uint8_t info[kDeviceInfoSize] = {};
    if (rc == kOk && touches) rc = device.ReadMemory(kDeviceInfoAddress, kDeviceInfoSize, info, kDeviceInfoSize, nullptr);

    HidInterfaceInfo primary;
    device.GetPrimaryInterfaceInfo(&primary);
    const bool deviceLayout = info[kLayoutSignature] == 's' && info[kLayoutVersion] >= 1;
    const bool patchLayout = (stats.LayoutSignature == 'S' || stats.LayoutSignature == 's') && stats.LayoutVersion >= 1;
    const std::uint32_t serialAddress = Load16(info + kSerialPointer);
    const std::uint32_t layoutVersion = info[kLayoutSignature] == 's' ? info[kLayoutVersion] : 0;
    const bool protect = touches && deviceLayout && patchLayout &&
                         (!rules.protectNeedsSealBit || (info[kApplicationStatus] & 0x01)) && serialAddress != 0 &&
                         stats.VendorID == primary.vendorId &&
                         (!rules.protectComparesProduct || stats.ProductID == primary.productId);
    const bool initApplicationStatus = write && !deviceLayout && patchLayout;
    const bool initLayoutSignature = write && deviceLayout && !patchLayout;
    const bool moveSerial = protect && serialAddress != stats.SerialNumberStringAddress;
    LogValue(kFlags, "EepromPatch::eepromLayoutVersion", layoutVersion);
    LogValue(kFlags, "EepromPatch::shouldProtectSerialNumber", protect);
    LogValue(kFlags, "EepromPatch::shouldInitializeApplicationStatus", initApplicationStatus);
    LogValue(kFlags, "EepromPatch::shouldInitializeLayoutSignature", initLayoutSignature);
    LogValue(kFlags, "EepromPatch::shouldMoveSerialNumber", moveSerial);  // nothing moves it
    if (rc != kOk) return rc;

    // From here until the end the header says "not valid": an interrupted write shows.
    if (write && (rc = WriteByte(device, kMagicAddress, kWriting)) != kOk) return rc;
    if (initLayoutSignature) {
        WriteByte(device, kDeviceInfoAddress + kLayoutSignature, 0x00);
        if ((rc = WriteByte(device, kDeviceInfoAddress + kLayoutVersion, 0x00)) != kOk) return rc;
    }
    if (touches) {
        // Ranges are honoured for our own protection or because the caller asked for it; then
        // the analysed ranges stay as they are. Byte 0 gets 0x4C at the end in any case.
        const bool honour = protect || (options & kPatchHonourIgnoreRanges) != 0;
        rc = ApplyPatchHoldingHeader(device, options, honour, working, record, nullptr);
        if (rc != kOk) return rc;
        if (write && rules.writeSizeCode) {
            const std::uint8_t code = EepromCodeFromSize(static_cast<std::uint32_t>(device.GetEepromSize()));
            if ((rc = WriteByte(device, kSizeCodeAddress, code)) != kOk) return rc;
        }
    }
    if (initApplicationStatus && (rc = WriteByte(device, kDeviceInfoAddress + kApplicationStatus, 0x00)) != kOk)
        return rc;
    if (write) return WriteByte(device, kMagicAddress, kValidMagic);
    return kOk;
}

}  // namespace quillon
