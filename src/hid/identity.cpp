// SPDX-License-Identifier: MIT
#include "hid/identity.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "os/os.h"

namespace quillon {
namespace {

constexpr std::uint32_t kLogFailure = LOG_ERROR | LOG_KEEP_ERROR;
constexpr std::uint32_t kUsbStringBytes = 254;  // the class driver's longest string
constexpr char16_t kLanguageUsEnglish = 0x0409;

// Formats into a buffer that already passed its check. A text that does not fit leaves the
// buffer empty and is reported as 2 with the caller's log line.
ResultCode FormatInto(char* buffer, std::uint32_t size, const char* logLine, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    // vsnprintf returns the length the full text needs without its terminator, so n equal to size
    // is already too long: 8 characters fit a size of 9, but 9 do not.
    if (n < 0 || static_cast<std::uint32_t>(n) >= size) {
        std::memset(buffer, 0, size);
        LogMessage(kLogFailure, logLine);
        return kSystemError;
    }
    return kOk;
}

}  // namespace

// sizeBytes counts bytes although the buffer holds 16-bit units. index matters only for
// UsbString::Indexed.
ResultCode GetUsbString(const HidInterfaceInfo& primary, UsbString which, std::uint32_t index, char16_t* buffer,
                        std::uint32_t sizeBytes) {
    if (ResultCode rc = CheckBuffer(buffer, sizeBytes, 2); rc != kOk) return rc;

    // Staging buffer one unit longer than the driver may fill, so the text always ends in it.
    char16_t staging[kUsbStringBytes / 2 + 1] = {};
    os::Os& os = os::Current();
    bool delivered = false;
    // Each case records the name of its system call so that the shared failure path below can log
    // which one failed.
    const char* call = "";
    switch (which) {
        case UsbString::Manufacturer:
            call = "HidD_GetManufacturerString";
            delivered = os.HidD_GetManufacturerString(primary.queryHandle, staging, kUsbStringBytes);
            break;
        case UsbString::Product:
            call = "HidD_GetProductString";
            delivered = os.HidD_GetProductString(primary.queryHandle, staging, kUsbStringBytes);
            break;
        case UsbString::SerialNumber:
            call = "HidD_GetSerialNumberString";
            delivered = os.HidD_GetSerialNumberString(primary.queryHandle, staging, kUsbStringBytes);
            break;
        case UsbString::Indexed:
            call = "HidD_GetIndexedString";
            delivered = os.HidD_GetIndexedString(primary.queryHandle, index, staging, kUsbStringBytes);
            break;
    }
    if (!delivered) {
        LogMessage(kLogFailure, call);
        return kSystemError;
    }

    // A device without a serial string hands back its language table instead.
    if (which == UsbString::SerialNumber && staging[0] == kLanguageUsEnglish) return kOk;

    std::uint32_t copyBytes = sizeBytes < kUsbStringBytes ? sizeBytes : kUsbStringBytes;
    std::memcpy(buffer, staging, copyBytes);
    // Text that is too long is cut without an error, unlike in the converters below. With 20
    // bytes, 10 units are copied and the tenth is overwritten by the terminator, leaving 9
    // characters.
    buffer[sizeBytes / 2 - 1] = 0;
    return kOk;
}

ResultCode ConvertFirmwareVersionToString(char* buffer, std::uint32_t size, const std::uint32_t* record,
                                          bool hexadecimal) {
    // 28 is a minimum and not a bound on the text: a signed number can take 11 characters, so four
    // large ones still overflow it. FormatInto then catches that.
    if (ResultCode rc = CheckBuffer(buffer, size, 28); rc != kOk) return rc;
    if (!record) return kNullPointer;
    const char* line = "DoDudurEreVozice::ConvertFirmwareVersionToString(sprintf_s)";
    if (hexadecimal)
        return FormatInto(buffer, size, line, "%02X.%02X.%02X.%02X", static_cast<unsigned>(record[0]),
                          static_cast<unsigned>(record[1]), static_cast<unsigned>(record[2]),
                          static_cast<unsigned>(record[3]));
    // Signed, as hosts and stored logs know it: an unset record (all ones) reads "-1.-1.-1.-1".
    return FormatInto(buffer, size, line, "%d.%d.%d.%d", static_cast<int>(record[0]), static_cast<int>(record[1]),
                      static_cast<int>(record[2]), static_cast<int>(record[3]));
}

ResultCode ConvertPatchVersionToString(char* buffer, std::uint32_t size, const std::uint32_t* record) {
    // Three two-digit numbers and two dashes make 8 characters, plus the terminator. Only the
    // first three elements of the record are read.
    if (ResultCode rc = CheckBuffer(buffer, size, 9); rc != kOk) return rc;
    if (!record) return kNullPointer;
    return FormatInto(buffer, size, "DoDudurEreVozice::ConvertPatchVersionToString(sprintf_s)", "%02X-%02X-%02X",
                      static_cast<unsigned>(record[0]), static_cast<unsigned>(record[1]),
                      static_cast<unsigned>(record[2]));
}

ResultCode ConvertPatchBuildToString(char* buffer, std::uint32_t size, const std::uint8_t* record) {
    // Seven characters, a blank and two more make 10, plus the terminator. The record must have at
    // least 10 bytes, as index 9 is read, and it needs no terminator of its own.
    if (ResultCode rc = CheckBuffer(buffer, size, 11); rc != kOk) return rc;
    if (!record) return kNullPointer;
    // Byte 7 of the build record is a separator the device stores; the text shows a blank there.
    return FormatInto(buffer, size, "DoDudurEreVozice::ConvertPatchVersionToString(sprintf_s)", "%c%c%c%c%c%c%c %c%c",
                      record[0], record[1], record[2], record[3], record[4], record[5], record[6], record[8],
                      record[9]);
}

ResultCode ConvertChipVersionToString(char* buffer, std::uint32_t size, std::uint8_t version) {
    if (ResultCode rc = CheckBuffer(buffer, size, 3); rc != kOk) return rc;
    return FormatInto(buffer, size, "DoDudurEreVozice::ConvertChipVersionToString(sprintf_s)", "%02X",
                      static_cast<unsigned>(version));
}

ResultCode ConvertChipCodeToString(char* buffer, std::uint32_t size, std::uint32_t code, const char* suffix) {
    std::uint32_t suffixLength = suffix ? static_cast<std::uint32_t>(std::strlen(suffix)) : 0;
    if (ResultCode rc = CheckBuffer(buffer, size, 7 + suffixLength); rc != kOk) return rc;
    const char* line = "DoDudurEreVozice::ConvertChipVersionToString(sprintf_s)";
    // The code is padded to five digits: 2070 with the suffix "11Z" gives "CX02070-11Z", and
    // without a suffix the dash goes too.
    if (suffix) return FormatInto(buffer, size, line, "CX%05u-%s", static_cast<unsigned>(code), suffix);
    return FormatInto(buffer, size, line, "CX%05u", static_cast<unsigned>(code));
}

ResultCode DeviceCopyString(char* buffer, std::uint32_t size, const char* source, const char* label) {
    if (ResultCode rc = CheckBuffer(buffer, size, 1); rc != kOk) return rc;
    if (!source) return kNullPointer;
    ResultCode rc = kOk;
    // The comparison is strict to leave room for the terminator: a size of 8 takes 7 characters.
    // Longer text is refused as a whole, with nothing copied.
    if (std::strlen(source) < size) {
        std::memcpy(buffer, source, std::strlen(source));
    } else {
        // label is optional and only tells the log which text did not fit.
        if (label)
            LogText(kLogFailure, "DeviceCopyString(strncpy_s)", label);
        else
            LogMessage(kLogFailure, "DeviceCopyString(strncpy_s)");
        rc = kSystemError;
    }
    buffer[size - 1] = 0;
    return rc;
}

namespace {

const char* FormFactorName(std::uint32_t formFactor) {
    // Names must stay within 10 characters, because GetTerminalTypeName copies them into a buffer
    // it takes to hold 11 bytes.
    switch (formFactor) {
        case 1: return "Speakers";
        case 2: return "Line";
        case 3: return "Headphones";
        case 4: return "Microphone";
        case 5: return "Headset";
        case 6: return "Handset";
        default: return "Unknown";
    }
}

// Only A to Z are changed, which is enough for the ASCII pattern searched for, and other
// characters pass through as they are.
std::u16string LowerAscii(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

}  // namespace

// There is no size parameter, so the caller must provide at least 11 bytes; the check below can
// only compare that number with itself.
ResultCode GetTerminalTypeName(std::uint16_t vendorId, std::uint16_t productId, char* buffer) {
    constexpr std::uint32_t kMinimum = 11;  // "Headphones" and "Microphone" with their terminator
    if (ResultCode rc = CheckBuffer(buffer, kMinimum, kMinimum); rc != kOk) return rc;

    std::vector<os::AudioEndpoint> endpoints;
    if (!os::Current().EnumerateRenderEndpoints(&endpoints)) return kInvalidHandle;

    char id[32];
    // The IDs are written as four lower-case hex digits each, so 0x0572 and 0x1B10 give
    // "vid_0572&pid_1b10". Endpoint texts are lowered before the search because their letter case
    // may differ.
    std::snprintf(id, sizeof id, "vid_%04x&pid_%04x", static_cast<unsigned>(vendorId), static_cast<unsigned>(productId));
    const std::u16string needle(id, id + std::strlen(id));

    // The first endpoint that matches decides, even if its form factor is unknown and a later
    // match would have one. An endpoint without an ID text cannot be matched and is passed over.
    for (const os::AudioEndpoint& endpoint : endpoints) {
        if (!endpoint.hasDeviceIdText) continue;
        if (LowerAscii(endpoint.deviceIdText).find(needle) == std::u16string::npos) continue;
        // An endpoint whose form factor cannot be read counts as an unknown terminal.
        const char* name = FormFactorName(endpoint.hasFormFactor ? endpoint.formFactor : 0);
        std::memcpy(buffer, name, std::strlen(name) + 1);
        return kOk;
    }
    // Reached when the enumeration worked but no endpoint matched, which the caller can tell apart
    // from kInvalidHandle for a failed enumeration.
    return kDeviceNotFound;
}

}  // namespace quillon
