// SPDX-License-Identifier: MIT
// EEPROM contents as a raw image file: the whole EEPROM saved to a file, a file written back
// (the first byte last, so that an interrupted restore leaves no valid header), or the EEPROM
// erased to 0xFF.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/log.h"
#include "hid/device_base.h"
#include "os/os.h"

namespace quillon {
namespace {

constexpr std::uint32_t kSave = 1;
constexpr std::uint32_t kRestore = 2;
constexpr std::uint32_t kBlank = 3;
constexpr std::uint32_t kError = LOG_ERROR;
constexpr std::uint32_t kKeptError = LOG_ERROR | LOG_KEEP_ERROR;
constexpr std::uint8_t kErased = 0xFF;

const char* KindMessage(std::uint32_t kind) {
    switch (kind) {
        case kSave: return "Saving EEPROM contents";
        case kRestore: return "Restoring EEPROM contents";
        case kBlank: return "Blanking EEPROM contents";
        default: return "";
    }
}

}  // namespace

// A verified write whose read-back differs is a failed write, not a success.
ResultCode DoDudurEreVozice::WriteEepromVerified(std::uint32_t address, std::uint32_t count, const std::uint8_t* data) {
    TransferStatus status;
    status.size = sizeof status;
    ResultCode rc = AccessMemory(kMemoryWrite, 0, kAccessVerify, address, count, const_cast<std::uint8_t*>(data), count,
                                 &status);
    if (rc == kOk && status.verified && status.mismatches != 0) rc = kPatchVerifyFailed;
    return rc;
}

ResultCode DoDudurEreVozice::EepromContentsOperation(std::uint32_t kind, const char16_t* path) {
    const bool withFile = kind == kSave || kind == kRestore;
    ResultCode rc = kOk;
    if (path) {
        LogWideText(LOG_DETAIL, KindMessage(kind), path);
    } else if (withFile) {
        LogMessage(kError, "EepromContentsOperation: No EEPROM image file is specified");
        rc = kInvalidParameter;
    }
    if (rc == kOk) {
        rc = EepromPrepareForPatch();
        if (rc == kOk && GetLayoutValue(kLayoutEepromDetected) != 1) {
            LogMessage(kError, "EepromContentsOperation: No EEPROM detected or EEPROM is disabled");
            rc = kEepromNotDetected;
        }
    }
    const std::int32_t size = GetEepromSize();
    if (rc == kOk && size == -1) {
        LogMessage(kError, "EepromContentsOperation: EEPROM size is unknown");
        rc = kEepromSizeUnknown;
    }
    LogValue(LOG_DETAIL, "EepromContentsOperation: EEPROM size", static_cast<std::uint32_t>(size));

    std::FILE* file = nullptr;
    if (rc == kOk && withFile && path) {
        file = os::Current().OpenFile(path, kind == kSave ? "wb" : "rb");
        if (!file) {
            LogMessage(kKeptError, "EepromContentsOperation: Failed to open file");
            rc = kFileOpenError;
        }
    }

    std::uint32_t n = static_cast<std::uint32_t>(size);
    if (rc == kOk && kind == kRestore) {
        long fileSize = -1;
        if (std::fseek(file, 0, SEEK_END) != 0 || (fileSize = std::ftell(file)) < 0) {
            LogMessage(kKeptError, "EepromContentsOperation: Failed to seek to the end of file");
            rc = kFileReadError;
        } else if (std::fseek(file, 0, SEEK_SET) != 0) {
            LogMessage(kKeptError, "EepromContentsOperation: Failed to seek to the beginning of file");
            rc = kFileReadError;
        } else {
            LogValue(LOG_DETAIL, "EepromContentsOperation: File size", static_cast<std::uint32_t>(fileSize));
            if (static_cast<std::uint64_t>(fileSize) != n) {
                LogValueChange(kError, "File size doesn't match EEPROM size", static_cast<std::uint32_t>(fileSize), n);
                rc = kInvalidOperation;
            }
            n = static_cast<std::uint32_t>(fileSize);
        }
    }

    if (rc == kOk && n == 0) {
        LogMessage(kKeptError, "INTERNAL ERROR: buffer size is zero");
        rc = kZeroBufferSize;
    }
    std::unique_ptr<std::uint8_t[]> buffer;
    if (rc == kOk) {
        buffer.reset(new (std::nothrow) std::uint8_t[n]);
        if (!buffer) {
            LogValue(kKeptError, "Failed to allocate buffer", n);
            rc = kNullBuffer;
        }
    }

    if (rc == kOk) {
        std::uint8_t* bytes = buffer.get();
        if (kind == kSave) {
            rc = ReadMemory(0, n, bytes, n, nullptr);
            if (rc == kOk) {
                const std::size_t written = std::fwrite(bytes, 1, n, file);
                if (written != n) {
                    LogValueChange(kKeptError, "Written bytes, expected bytes)", static_cast<std::uint32_t>(written), n);
                    rc = kFileWriteError;
                }
            }
        } else if (kind == kRestore) {
            const std::size_t read = std::fread(bytes, 1, n, file);
            if (read != n) {
                LogValueChange(kKeptError, "Read bytes, expected bytes)", static_cast<std::uint32_t>(read), n);
                rc = kFileReadError;
            } else {
                std::uint8_t first = bytes[0];
                bytes[0] = kErased;
                rc = WriteEepromVerified(0, n, bytes);
                if (rc == kOk) rc = WriteEepromVerified(0, 1, &first);
            }
        } else if (kind == kBlank) {
            std::memset(bytes, kErased, n);
            rc = WriteEepromVerified(0, n, bytes);
        }
    }
    buffer.reset();

    if (file && std::fclose(file) != 0) {
        LogMessage(kKeptError, "EepromContentsOperation: Failed to close file");
        rc = kFileCloseError;
    }
    return rc;
}

}  // namespace quillon
