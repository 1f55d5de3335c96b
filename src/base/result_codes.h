// SPDX-License-Identifier: MIT
// Result codes: every operation of the library reports its outcome as one of these.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace quillon {

using ResultCode = std::uint32_t;

inline constexpr ResultCode kResultCodeCount = 75;

// Named codes used across the layers. The catalogue in result_codes.cpp holds all 75 messages.
enum : ResultCode {
    kOk = 0,
    kAborted = 1,
    kSystemError = 2,
    kDeviceNotFound = 3,
    kDeviceNotReady = 4,
    kInsufficientMemory = 5,
    kNotImplemented = 6,
    kNullPointer = 7,
    kInvalidHandle = 8,
    kInvalidInterface = 9,
    kInvalidDeviceType = 10,
    kInvalidOperation = 11,
    kInvalidParameter = 12,
    kInvalidConfiguration = 13,
    kInvalidMemoryType = 14,
    kInvalidMemoryAccess = 15,
    kInvalidMemoryAddress = 16,
    kNullBuffer = 17,
    kZeroBufferSize = 18,
    kBufferTooSmall = 19,
    kInvalidBitField = 20,
    kInvalidBitFieldValue = 21,
    kInvalidUsbStringLength = 22,
    kInvalidUsbStringDescriptor = 23,
    kDeviceReadError = 24,
    kDeviceWriteError = 25,
    kFileOpenError = 26,
    kFileReadError = 27,
    kFileWriteError = 28,
    kFileCloseError = 29,
    kInvalidPatchFile = 30,
    kPatchConflictsEepromSize = 31,
    kPatchWrongDevice = 32,
    kPatchWrongFirmware = 33,
    kPatchUnsafe = 34,
    kPatchVerifyFailed = 35,
    kMemoryNotPatchable = 36,
    kSerialNotSupported = 37,
    kSerialNotProgrammed = 38,
    kSerialAlreadyProgrammed = 39,
    kSerialTooLong = 40,
    kSerialTooShort = 41,
    kSerialTemplateUndefined = 42,
    kInvalidSerial = 43,
    kEepromNotDetected = 44,
    kEepromSizeUnknown = 45,
    kStorageNotSupported = 46,
    kOtpAlreadyProgrammed = 47,
    kCapeCommandError = 48,
    kCapeInvalidImage = 49,
    kCapeInvalidUpgradeType = 50,
    kCapeSpiWriteFailure = 51,
    kCapeSpiInvalidateFailure = 52,
    kCapeSpiValidateFailure = 53,
    kCapeCorruptedFileSystem = 54,
    kCapeInvalidFileLocation = 55,
    kCapeInvalidFileSize = 56,
    kCapeInvalidFileIndex = 57,
    kCapeInvalidFileName = 58,
    kCapeFileAlreadyOpen = 59,
    kCapeFileNotFound = 60,
    kCapeFileSystemFull = 61,
    kCapeFileTableFull = 62,
    kCapeBeyondFile = 63,
    kCapeInvalidBootloader = 64,
    kCapeI2cTimeout = 65,
    kI2cDataNotAligned = 66,
    kI2cAddressNotAligned = 67,
    kI2cFatalError = 68,
    kLoadImageTimeout = 69,
    kCrcVerifyFailed = 70,
    kI2cError = 71,
    kBlockNumberError = 72,
    kFlashNotSupported = 73,
    kNoMoreData = 74,
};

extern const char* const kResultMessages[kResultCodeCount];
extern const char16_t* const kResultMessagesWide[kResultCodeCount];

// Message for a code; codes outside the catalogue get a fixed "Unknown result code".
const char* ResultMessage(ResultCode code);

// One (condition, code) pair of an argument check.
struct Check {
    bool failed;
    ResultCode code;
};

// Evaluates the pairs front to back and returns the code of the first failed one, else kOk.
inline ResultCode FirstFailure(std::initializer_list<Check> checks) {
    for (const Check& c : checks)
        if (c.failed) return c.code;
    return kOk;
}

// The buffer check of every operation that fills a caller's buffer: null 17, size 0 18,
// below `minimum` 19; a buffer that passes is zero-filled. A failing buffer is left untouched.
inline ResultCode CheckBuffer(void* buffer, std::uint32_t size, std::uint32_t minimum) {
    ResultCode rc = FirstFailure({{buffer == nullptr, kNullBuffer},
                                  {size == 0, kZeroBufferSize},
                                  {size < minimum, kBufferTooSmall}});
    if (rc == kOk) std::memset(buffer, 0, size);
    return rc;
}

}  // namespace quillon
