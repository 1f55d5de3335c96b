// SPDX-License-Identifier: MIT
// Feature and serial-number commands of the Tahiti part (firmware module 0x7ADB5C00).
#include "cape/tahiti_device.h"

#include <algorithm>
#include <cstring>

#include "os/os.h"

namespace quillon {

namespace {

constexpr std::uint32_t kAncParameter = 27;      // ANC on
constexpr std::uint32_t kAncStrongParameter = 28;  // the stronger ANC mode
constexpr std::uint32_t kParameter31 = 31;
constexpr std::uint32_t kEqParameter = 87;       // EQ profile as the part reports it
constexpr std::uint32_t kAncMask = 0x00080000;
constexpr std::uint32_t kAncStrongMask = 0x00400000;
constexpr std::uint32_t kParameter31Mask = 0x00100000;
constexpr std::uint32_t kVoicePromptBit = 0x00200000;  // set in the part's flags: prompts off

constexpr std::uint32_t kAncSettleMs = 500;         // the part's filters settle after a change
constexpr std::uint32_t kParameter31SettleMs = 300;

constexpr std::uint32_t kSerialCapacity = 128;       // bytes the part stores
constexpr std::uint32_t kSerialPieceBytes = 48;      // data bytes of one write command
constexpr std::uint32_t kFirstReplyDataBytes = 48;   // reply words 1..12 of the first read
constexpr std::uint32_t kLaterReplyDataBytes = 52;   // reply words 0..12 of a continuation

}  // namespace

DoDudurEreVozTahiti::DoDudurEreVozTahiti(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record)
    : DoDudurEreVoz20805(type, flags, record, PartOnly{}) {}

std::uint32_t DoDudurEreVozTahiti::EqWord(std::uint32_t profile) {
    // The part takes the profile as its lowercase hex digit placed in the top bits.
    const std::uint32_t digit = profile < 10 ? '0' + profile : 'a' + (profile - 10);
    return digit * 0x04000000u + 0x810C6500u;
}

ResultCode DoDudurEreVozTahiti::GetParameter(std::uint32_t id, std::int32_t* value) {
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x50E, 13), cape::kTahitiModule, {id}, &reply, &status);
    if (rc == kOk) *value = static_cast<std::int32_t>(reply.payload(1));
    return rc;
}

ResultCode DoDudurEreVozTahiti::SetParameter(std::uint32_t mask, std::uint32_t id, std::uint32_t value) {
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x40F, 3), cape::kTahitiModule, {mask, id, value}, &reply, &status);
}

// --- audio features ------------------------------------------------------------------------------

ResultCode DoDudurEreVozTahiti::SetEQProfile(std::uint32_t profile) {
    if (profile > 15) return kInvalidParameter;
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x409, 1), cape::kTahitiModule, {EqWord(profile)}, &reply, &status);
}

ResultCode DoDudurEreVozTahiti::GetEQProfile(std::int32_t* out) {
    if (out == nullptr) return kNullBuffer;
    std::int32_t value = 0;
    ResultCode rc = GetParameter(kEqParameter, &value);
    if (rc == kOk) *out = value;
    return rc;
}

ResultCode DoDudurEreVozTahiti::SetVoicePrompt(std::uint32_t state) {
    cape::Frame reply;
    std::int32_t status = 0;
    // The part keeps "prompts off" as a flag: 1 switches them off.
    return Send(cape::Header(0x427, 3), cape::kTahitiModule, {state == 0 ? 1u : 0u, 0, kVoicePromptBit}, &reply,
                &status);
}

ResultCode DoDudurEreVozTahiti::GetVoicePrompt(std::int32_t* out) {
    if (out == nullptr) return kNullBuffer;
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x527, 13), cape::kTahitiModule, {0, kVoicePromptBit}, &reply, &status);
    if (rc == kOk) *out = (reply.payload(0) & kVoicePromptBit) == 0 ? 1 : 0;
    return rc;
}

// Mode 0 is off, 1 is parameter 27 alone, 2 is parameters 27 and 28. Only the value 1 counts as set.
// Both parameters are always asked; a failure of either is reported and nothing is stored, so
// an unreadable ANC state never shows as "off".
ResultCode DoDudurEreVozTahiti::GetANC(std::int32_t* out) {
    if (out == nullptr) return kNullBuffer;
    std::int32_t on = 0, strong = 0;
    const ResultCode first = GetParameter(kAncParameter, &on);
    const ResultCode second = GetParameter(kAncStrongParameter, &strong);
    const ResultCode rc = first != kOk ? first : second;
    if (rc == kOk) *out = on != 1 ? 0 : 1 + (strong == 1 ? 1 : 0);
    return rc;
}

ResultCode DoDudurEreVozTahiti::SetANC(std::uint32_t mode) {
    if (mode > 2) return kInvalidParameter;
    ResultCode rc = SetParameter(kAncMask, kAncParameter, mode != 0 ? 1 : 0);
    if (rc == kOk) rc = SetParameter(kAncStrongMask, kAncStrongParameter, mode == 2 ? 1 : 0);
    os::Current().Sleep(kAncSettleMs);  // also after a failure: the first step may have taken effect
    return rc;
}

ResultCode DoDudurEreVozTahiti::SetParameter31(std::uint32_t v) {
    ResultCode rc = SetParameter(kParameter31Mask, kParameter31, v & 0xFF);
    os::Current().Sleep(kParameter31SettleMs);
    return rc;
}

ResultCode DoDudurEreVozTahiti::GetParameter31(std::int32_t* out) {
    if (out == nullptr) return kNullBuffer;
    std::int32_t value = 0;
    ResultCode rc = GetParameter(kParameter31, &value);
    if (rc == kOk) *out = value;
    return rc;
}

// The part's firmware download (EepromPatchI2C): cape/tahiti_download.cpp.

// --- serial number ------------------------------------------------------------------------------------

// The first reply carries the total length T in word 0 and data from word 1; each continuation,
// asked by byte offset, carries data from word 0. Its num_32b_words counts the words carried.
ResultCode DoDudurEreVozTahiti::ReadTahitiSerialNumber(char16_t* buffer, std::uint32_t size) {
    if (buffer == nullptr) return kNullBuffer;
    std::uint8_t work[kSerialCapacity] = {};
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x538, 13), cape::kTahitiModule, {0}, &reply, &status);
    if (rc != kOk) return rc;

    const std::uint32_t total = reply.payload(0);
    if (total == 0) return kSerialTooShort;
    if (total > kSerialCapacity) return kSerialTooLong;
    if (total > size) return kBufferTooSmall;

    auto take = [&](std::uint32_t offset, std::uint32_t firstWord, std::uint32_t bytes) {
        std::uint8_t raw[cape::kFrameBytes];
        reply.ToBytes(raw);
        const std::uint32_t n = std::min(bytes, total - offset);
        std::memcpy(work + offset, raw + 4 * (2 + firstWord), n);
    };
    const std::int32_t words = reply.length();
    std::uint32_t copied = std::min<std::uint32_t>(words > 1 ? 4 * static_cast<std::uint32_t>(words - 1) : 0,
                                                   kFirstReplyDataBytes);
    take(0, 1, copied);
    while (copied < total) {
        rc = Send(cape::Header(0x538, 13), cape::kTahitiModule, {copied}, &reply, &status);
        if (rc != kOk) break;
        const std::int32_t more = reply.length();
        const std::uint32_t bytes =
            std::min<std::uint32_t>(more > 0 ? 4 * static_cast<std::uint32_t>(more) : 0, kLaterReplyDataBytes);
        if (bytes == 0) {
            // A continuation without data would ask for the same offset forever.
            rc = kDeviceReadError;
            break;
        }
        take(copied, 0, bytes);
        copied += bytes;
    }
    std::memcpy(buffer, work, total);
    return rc;
}

ResultCode DoDudurEreVozTahiti::WriteTahitiSerialNumber(const char16_t* data, std::uint32_t length) {
    if (length == 0) return kSerialTooShort;
    if (length > kSerialCapacity) return kSerialTooLong;
    if (data == nullptr) return kNullBuffer;

    const std::uint32_t padded = (length + 3) & ~3u;
    std::uint8_t work[kSerialCapacity] = {};
    std::memcpy(work, data, length);

    for (std::uint32_t offset = 0; offset < padded; offset += kSerialPieceBytes) {
        const std::uint32_t piece = std::min(padded - offset, kSerialPieceBytes);
        const std::uint32_t words = piece / 4;
        cape::Frame command = cape::Frame::Make(cape::Header(0x438, words + 1), cape::kTahitiModule, {});
        // The first piece announces the padded total in the upper half; the others give their offset.
        command.words[2] = offset == 0 ? padded << 16 : offset;
        for (std::uint32_t i = 0; i < words; ++i) {
            const std::uint8_t* p = work + offset + 4 * i;
            command.words[3 + i] = static_cast<std::uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 |
                                   static_cast<std::uint32_t>(p[3]) << 24;
        }
        cape::Frame reply;
        std::int32_t status = 0;
        if (ResultCode rc = SendFrame(command, &reply, &status); rc != kOk) return rc;
    }

    // Open, commit, close: only the commit tells whether the part kept the number.
    Send(cape::Header(0x436, 0), cape::kTahitiModule, {});
    const ResultCode rc = Send(cape::Header(0x439, 0), cape::kTahitiModule, {});
    Send(cape::Header(0x437, 0), cape::kTahitiModule, {});
    return rc;
}

}  // namespace quillon
