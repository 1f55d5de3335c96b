// SPDX-License-Identifier: MIT
// EEPROM auto-configuration of the older chip families: whether an EEPROM sits behind the chip,
// whether it carries a valid layout, its size and storage area, whether the chip knows the size,
// whether a patch is installed and whether the device offers a reset.
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "hid/device_base.h"

namespace quillon {
namespace {

constexpr std::uint32_t kFlags = LOG_CON;
constexpr const char* kLabel = "Base::AutoConfigure";
// This is byte 11 of the device information block, which starts at address 32 (32 + 11 = 43).
constexpr std::uint32_t kTestByteAddress = 43;
constexpr std::uint8_t kTestValue = 0x54;  // "T"
constexpr std::uint8_t kValidMagic = 0x4C;
constexpr std::uint32_t kStorageSizeAddress = 5;
constexpr std::uint32_t kDeviceInfoAddress = 32;
constexpr std::uint32_t kStorageTrailer = 4;  // bytes between the storage area and the EEPROM's end
constexpr DeviceType kTypeWithoutStorage = 0;
constexpr std::uint32_t kFeatureStringIndex = 50;
constexpr std::uint32_t kFeatureStringBytes = 254;
constexpr std::uint32_t kFeaturePiecesExamined = 16;

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// True when one of the first pieces of `text` (split at ";") is "reset" in any letter case.
bool ListsReset(const char16_t* text, std::size_t units) {
    static const char16_t kReset[] = u"reset";
    std::size_t start = 0;
    // Pieces are compared whole and untrimmed. In "Mute;RESET" the first piece has 4 units and is
    // passed over, and the second starts at unit 5 and matches; " reset" has 6 units and does not.
    // A ";" as the very last unit leaves start equal to units, which gives one empty piece.
    for (std::uint32_t piece = 0; piece < kFeaturePiecesExamined && start <= units; ++piece) {
        std::size_t end = start;
        while (end < units && text[end] != u';' && text[end] != 0) ++end;
        const std::size_t length = end - start;
        if (length == 5) {
            bool same = true;
            for (std::size_t i = 0; i < length && same; ++i) same = Lower(text[start + i]) == kReset[i];
            if (same) return true;
        }
        // A zero unit ends the list just as the end of the buffer does, so stale text behind the
        // terminator is not searched.
        if (end >= units || text[end] != u';') break;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Results go into layout values and members; the return code tells whether the required accesses
// worked. The order matters: the first two bytes decide detection, the magic byte decides whether
// sizes and device information are read, and the chip's own size code is looked at only for a
// detected EEPROM.
ResultCode DoDudurEreVozice::AutoConfigure() {
    // Everything is reset before the first read, so a failure there cannot leave the result of an
    // earlier run standing. A size of -1 means unknown, and the string and serial-number methods
    // refuse to work while eepromSize holds it.
    SetLayoutValue(kLayoutEepromDetected, 0);
    SetLayoutValue(kLayoutEepromValid, 0);
    eepromSize = -1;
    storageSize = -1;

    std::uint8_t header[2] = {};
    ResultCode rc = ReadMemory(0, 2, header, 2, nullptr);
    eepromMagic = header[0];
    eepromSizeCode = header[1];
    LogValue(kFlags, "Base::AutoConfigure:Eeprom.MagicByte (initial)", eepromMagic);
    LogValue(kFlags, "Base::AutoConfigure:Eeprom.EeepromSizeCode (initial)", eepromSizeCode);
    if (rc != kOk) return rc;

    // A blank writable EEPROM may still be there: a byte of the device information that takes a
    // test value proves it (and gets its old value back).
    if (eepromMagic == 0xFF && eepromSizeCode == 0xFF && IsMemoryWritable(0)) {
        std::uint8_t saved = 0;
        // The old value has to be read before the test write, or it could not be put back.
        if ((rc = ReadMemory(kTestByteAddress, 1, &saved, 1, nullptr)) != kOk) return rc;
        std::uint8_t value = kTestValue;
        rc = WriteMemory(kTestByteAddress, 1, &value, 1, nullptr);
        LogValue(kFlags, "Base::AutoConfigure:Writing to EEPROM[0]", kTestValue);
        if (rc != kOk) return rc;
        std::uint8_t readBack = 0;
        rc = ReadMemory(kTestByteAddress, 1, &readBack, 1, nullptr);
        LogValue(kFlags, "Base::AutoConfigure:Reading from EEPROM[0]", readBack);
        if (rc == kOk) {
            if (readBack == kTestValue) {
                SetLayoutValue(kLayoutEepromDetected, 1);
                LogText(kFlags, kLabel, "EEPROM test succeeded");
            }
            // Only a changed byte needs restoring. If it already held 0x54, the test passes
            // without a second write; if it ignored the write, it still reads as saved.
            if (readBack != saved) {
                WriteMemory(kTestByteAddress, 1, &saved, 1, nullptr);  // best effort
                LogValue(kFlags, "Base::AutoConfigure:Writing back to EEPROM[0]", saved);
            }
        }
        if ((rc = ReadMemory(0, 2, header, 2, nullptr)) != kOk) return rc;
        eepromMagic = header[0];
        eepromSizeCode = header[1];
    }
    LogValue(kFlags, "Base::AutoConfigure:Eeprom.MagicByte (final)", eepromMagic);
    LogValue(kFlags, "Base::AutoConfigure:Eeprom.EeepromSizeCode (final)", eepromSizeCode);

    const std::uint8_t m = eepromMagic, s = eepromSizeCode;
    // This branch only logs. A blank EEPROM proven by the write test also arrives here with FF FF:
    // it keeps its detected flag at 1, while the valid flag stays 0 and both sizes stay -1.
    if (m == 0xFF && s == 0xFF) {
        LogText(kFlags, kLabel, "No EEPROM: FF FF");
    } else if (m == 0xFF && s == 0x00) {
        LogText(kFlags, kLabel, "No EEPROM: FF 00");
    } else if (m == 0x00 && s == 0x00) {
        LogText(kFlags, kLabel, "No EEPROM: 00 00");
    } else {
        SetLayoutValue(kLayoutEepromDetected, 1);
        LogText(kFlags, kLabel, "EEPROM is detected");
        if (m == kValidMagic) {
            LogText(kFlags, kLabel, "EEPROM is valid");
            SetLayoutValue(kLayoutEepromValid, 1);
            const std::uint32_t size = EepromSizeFromCode(s);
            eepromSize = static_cast<std::int32_t>(size);
            LogValue(kFlags, "Base::AutoConfigure: EEPROM size", size);
            if (deviceType == kTypeWithoutStorage) {
                storageSize = 0;
            } else if (size <= kStorageTrailer) {
                // A size code beyond the table gives no usable size: no storage area either,
                // rather than one computed from a wrapped address.
                LogText(kFlags, kLabel, "EEPROM storage area refused (EEPROM size unusable)");
            } else {
                std::uint8_t bytes[2] = {};
                // A failed read here does not fail the configuration; storageSize just stays -1.
                if (ReadMemory(kStorageSizeAddress, 2, bytes, 2, nullptr) == kOk) {
                    storageSize = Load16(bytes);
                    const std::uint32_t storage = static_cast<std::uint32_t>(storageSize);
                    // The storage area ends right before the trailer. With an EEPROM of 8192 bytes
                    // and a storage size of 1024 the offset is 8192 - 1024 - 4 = 7164. The
                    // comparison comes first because the subtraction is unsigned and would wrap
                    // for a storage size that does not fit.
                    if (storage < size - kStorageTrailer)
                        storageOffset = static_cast<std::int32_t>(size - storage - kStorageTrailer);
                }
            }
            LogValue(kFlags, "Base::AutoConfigure: EEPROM storage size", static_cast<std::uint32_t>(storageSize));
            LogValue(kFlags, "Base::AutoConfigure: EEPROM storage address", static_cast<std::uint32_t>(storageOffset));
        }
    }

    // eepromHeader is what the serial-number methods and IsPatchNewer work from later, so byte n
    // of it stands for EEPROM address 32 + n.
    if (GetLayoutValue(kLayoutEepromValid) == 1) {
        if ((rc = ReadMemory(kDeviceInfoAddress, kDeviceInfoSize, eepromHeader, kDeviceInfoSize, nullptr)) != kOk)
            return rc;
    }

    const std::int32_t sizeCodeRegister = GetLayoutValue(kLayoutEepromSizeCodeRegister);
    if (GetLayoutValue(kLayoutEepromDetected) == 1 && sizeCodeRegister != -1) {
        std::uint8_t chipCode = 0;
        if ((rc = ReadRegisterByte(static_cast<std::uint32_t>(sizeCodeRegister), &chipCode)) != kOk) return rc;
        // s was taken after the write test, so this compares the chip's code with what the EEPROM
        // holds now. On a mismatch transfers drop to one byte at a time.
        if (chipCode != s) {
            memoryMap[0].maxChunk = 1;
            SetLayoutValue(kLayoutPayloadSizeKnown, 0);
            LogText(kFlags, kLabel, "Changing EEPROM payload size to 1 (device is unaware about EEPROM size)");
        }
    }

    std::uint32_t patchVersion[4] = {};
    if ((rc = GetPatchVersion(patchVersion)) != kOk) return rc;
    // The fourth element does not count: 0, 0, 0 in the first three means no patch.
    SetLayoutValue(kLayoutPatchPresent, (patchVersion[0] || patchVersion[1] || patchVersion[2]) ? 1 : 0);

    char16_t features[kFeatureStringBytes / 2 + 1] = {};
    // The feature string is optional. By now the configuration is complete, so a device without
    // the string still succeeds and deviceReady is left as it was.
    if (GetIndexedString(kFeatureStringIndex, features, kFeatureStringBytes) != kOk) return kOk;
    // 254 bytes are 127 units; the array has one more, which stays zero.
    if (ListsReset(features, kFeatureStringBytes / 2)) deviceReady = 1;
    return kOk;
}

}  // namespace quillon
