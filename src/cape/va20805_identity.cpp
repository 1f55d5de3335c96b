// SPDX-License-Identifier: MIT
// Identity, version, serial-number and maintenance operations of the VA20805.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/log.h"
#include "cape/tahiti_device.h"
#include "cape/va20805.h"
#include "hid/identity.h"

namespace quillon {

namespace {

constexpr std::uint32_t kStoreSpace = 3;         // the string store's area of the serial number
constexpr std::uint32_t kStoreReplyBytes = 52;   // bytes per read reply
constexpr std::uint32_t kStorePieceBytes = 44;   // bytes per write command
// Equals kMaxSerialText plus the two leading bytes (length and type), so the longest text
// WriteSerialNumber accepts still passes the length check in ReadSerialNumber.
constexpr std::uint32_t kMaxSerialDescriptor = 130;
constexpr std::uint32_t kMaxSerialText = 128;
constexpr std::uint32_t kChipCode = 20805;

// The value the firmware expects before it accepts the lock command: "LOCK".
constexpr std::uint32_t kLockConfirmation[4] = {'L', 'O', 'C', 'K'};

}  // namespace

ResultCode DoDudurEreVoz20805::ResetDevice() {
    deviceReady = 1;
    return Send(cape::Header(0x0AF, 0), cape::kSystemModule, {});
}

// Polls the firmware: any failure of the command counts as not ready, and deviceReady is
// overwritten with the outcome of each call, so the field only mirrors the last poll.
std::int32_t DoDudurEreVoz20805::IsDeviceReady() {
    deviceReady = Send(cape::Header(0x1AF, 0), cape::kSystemModule, {}) == kOk ? 1 : 0;
    return deviceReady;
}

// EepromPatchFile runs this before it hands the patch to the memory engine and gives up if the
// command fails, so no chunk is written while the streamer has not accepted its reset.
ResultCode DoDudurEreVoz20805::EepromPrepareForPatch() {
    ResultCode rc = Send(cape::Header(0x001, 0), cape::kStreamerModule, {});
    if (rc == kOk) LogMessage(LOG_SFS, "EepromPrepareForPatch: Reset streamer app");
    return rc;
}

// --- string store ----------------------------------------------------------------------------

ResultCode DoDudurEreVoz20805::ReadStringBlock(std::uint32_t offset, std::uint32_t length, std::uint8_t* out,
                                               std::uint32_t* got) {
    cape::Frame reply;
    std::int32_t status = 0;
    // The reply carries its own byte count, so the caller may ask for length 0 and still learn how
    // much came back through `got`.
    ResultCode rc = Send(cape::Header(0x13A, 3), cape::kSystemModule, {kStoreSpace, offset, length}, &reply, &status);
    if (rc != kOk) return rc;
    // num_32b_words counts bytes here; never more than the reply can carry.
    std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint16_t>(reply.length()), kStoreReplyBytes);
    // The payload starts after the frame's two header words, hence the 8 bytes skipped in the
    // copy. `out` needs room for 52 bytes whatever `length` was, because n follows the reply and
    // not the request.
    std::uint8_t bytes[cape::kFrameBytes];
    reply.ToBytes(bytes);
    std::memcpy(out, bytes + 8, n);
    *got = n;
    return kOk;
}

// `wordOffset` counts 32-bit words, while ReadStringBlock takes its offset in bytes. `length` must
// not exceed kStorePieceBytes, the size of the local padding buffer.
ResultCode DoDudurEreVoz20805::WriteStringBlock(std::uint32_t wordOffset, const std::uint8_t* data,
                                                std::uint32_t length) {
    // Rounds up to whole words: 42 bytes give 11 words, as do 44. With the two leading payload
    // words the command then has 13 payload words.
    std::uint32_t words = (length + 3) / 4;
    cape::Frame command = cape::Frame::Make(cape::Header(0x03A, 2 + words), cape::kSystemModule, {kStoreSpace, wordOffset});
    // The zeroed copy lets the last word be built without reading past `data` when the length is
    // not a multiple of four; the missing bytes go out as zero.
    std::uint8_t padded[kStorePieceBytes] = {};
    std::memcpy(padded, data, length);
    // Words are packed least significant byte first, independent of the host: the bytes 0x82, 3,
    // 0x41, 0 become 0x00410382. Index 4 skips two header words and the two payload words already
    // set by Make.
    for (std::uint32_t i = 0; i < words; ++i)
        command.words[4 + i] = static_cast<std::uint32_t>(padded[4 * i]) | padded[4 * i + 1] << 8 |
                               padded[4 * i + 2] << 16 | static_cast<std::uint32_t>(padded[4 * i + 3]) << 24;
    cape::Frame reply;
    std::int32_t status = 0;
    return SendFrame(command, &reply, &status);
}

// WriteSerialNumber sends value 1 before its pieces and value 2 after them; StoreControl sends 3.
ResultCode DoDudurEreVoz20805::StoreControlValue(std::uint32_t value) {
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x0CB, 1), cape::kSystemModule, {value}, &reply, &status);
}

ResultCode DoDudurEreVoz20805::StoreControl() { return StoreControlValue(3); }

// `size` in bytes: the text of the stored descriptor and a 16-bit terminator.
ResultCode DoDudurEreVoz20805::ReadSerialNumber(char16_t* buffer, std::uint32_t size, std::uint8_t flag) {
    if (flag != 0) return TahitiServes() ? tahiti->ReadTahitiSerialNumber(buffer, size) : kDeviceNotFound;
    // Room for the terminator at least; the copy below stays inside the caller's bytes.
    ResultCode rc = FirstFailure({{buffer == nullptr, kNullBuffer}, {size == 0, kZeroBufferSize}, {size < 2, kBufferTooSmall}});
    if (rc != kOk) return rc;

    // Three full replies fit here, 156 bytes. The longest descriptor of 130 bytes is read at
    // offsets 0, 52 and 104, so even the last piece stays inside.
    std::uint8_t work[3 * kStoreReplyBytes] = {};
    std::uint32_t got = 0;
    // This first read only serves to get the descriptor's length byte; the loop below fetches the
    // whole descriptor again from offset 0.
    if ((rc = ReadStringBlock(0, 0, work, &got)) != kOk) return rc;
    std::uint32_t total = work[0];
    if (total > kMaxSerialDescriptor) return kSerialTooLong;
    // Two bytes are length and type, so a total under 3 holds no text. The check also keeps `total
    // - 2` below from wrapping around.
    if (total < 3) return kSerialTooShort;
    for (std::uint32_t offset = 0; offset < total; offset += kStoreReplyBytes) {
        std::uint32_t want = std::min(kStoreReplyBytes, total - offset);
        // The piece goes through its own buffer because a reply may be longer or shorter than
        // asked for. Only the smaller of the two counts is copied, and bytes that did not arrive
        // keep what `work` held before.
        std::uint8_t piece[kStoreReplyBytes] = {};
        if ((rc = ReadStringBlock(offset, want, piece, &got)) != kOk) return rc;
        std::memcpy(work + offset, piece, std::min(got, want));
    }
    std::memset(buffer, 0, size);
    // The length byte and type are dropped and two bytes stay reserved for the terminator. With a
    // total of 20 and a buffer of 10 bytes, 8 bytes of text are copied and the zeros land at 8 and
    // 9; a text that is too long is cut without an error.
    std::uint32_t text = std::min(total - 2, size - 2);
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer);
    std::memcpy(bytes, work + 2, text);
    bytes[text] = 0;
    bytes[text + 1] = 0;
    return kOk;
}

// `length` is in bytes, not characters: up to 128 bytes, which is 64 UTF-16 units. The stored
// length byte counts itself and the type as well, so 128 bytes of text store 130.
ResultCode DoDudurEreVoz20805::WriteSerialNumber(const char16_t* text, std::uint32_t length, const S37FileStats*,
                                                 std::uint8_t flag) {
    if (flag == 1) return TahitiServes() ? tahiti->WriteTahitiSerialNumber(text, length) : kDeviceNotFound;
    if (length > kMaxSerialText) return kSerialTooLong;
    if (length == 0) return kSerialTooShort;
    if (text == nullptr) return kNullBuffer;
    ResultCode rc = StoreControlValue(1);
    if (rc != kOk) return rc;

    // The descriptor: length byte, type 3, the text; written in pieces of eleven words.
    std::uint8_t descriptor[2 + kMaxSerialText];
    descriptor[0] = static_cast<std::uint8_t>(length + 2);
    descriptor[1] = 3;
    std::memcpy(descriptor + 2, text, length);
    std::uint32_t total = length + 2;
    // A full descriptor of 130 bytes goes out as 44, 44 and 42 bytes at word offsets 0, 11 and 22.
    // The piece size must stay a multiple of four, or `offset / 4` would no longer name the right
    // word. A failed piece ends the call before value 2 is sent.
    for (std::uint32_t offset = 0; offset < total; offset += kStorePieceBytes) {
        std::uint32_t piece = std::min(kStorePieceBytes, total - offset);
        if ((rc = WriteStringBlock(offset / 4, descriptor + offset, piece)) != kOk) return rc;
    }
    return StoreControlValue(2);
}

// `out` is written only when the command succeeds; on failure the caller's value stays as it was.
ResultCode DoDudurEreVoz20805::ReadSystemWord(std::uint32_t* out) {
    if (out == nullptr) return kNullBuffer;
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x1CC, 1), cape::kSystemModule, {0}, &reply, &status);
    if (rc == kOk) *out = reply.payload(0);
    return rc;
}

// Two commands with the same header, in this order: first the confirmation, one character per
// 32-bit word, then the words 1, 1, 0, 0. The second is sent only if the first was accepted.
ResultCode DoDudurEreVoz20805::SendLockSequence() {
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x0CC, 4), cape::kSystemModule,
                         {kLockConfirmation[0], kLockConfirmation[1], kLockConfirmation[2], kLockConfirmation[3]},
                         &reply, &status);
    if (rc != kOk) return rc;
    return Send(cape::Header(0x0CC, 4), cape::kSystemModule, {1, 1, 0, 0}, &reply, &status);
}

// --- identity --------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kI2cTextLength = 100;
constexpr std::uint32_t kI2cProductTextOffset = 46;  // after the chip's I2C address
constexpr std::uint32_t kI2cNamePointer = 32;

// The bytes of a text read from the attached chip, up to the first zero.
std::string TextOf(const std::uint8_t* bytes, std::uint32_t length) {
    // Without a zero byte std::find returns the end of the range, so the text is then the full
    // `length` bytes and nothing beyond them is read.
    const std::uint8_t* end = std::find(bytes, bytes + length, 0);
    return std::string(bytes, end);
}

}  // namespace

ResultCode DoDudurEreVoz20805::GetProductString(char16_t* buffer, std::uint32_t size) {
    ResultCode rc = CheckBuffer(buffer, size, 1);
    if (rc != kOk) return rc;
    // The engine pointer is set once IsI2cMemoryPresent has found the chip; until then the base
    // class answers.
    if (i2cMemoryEngine == nullptr) return DoDudurEreVozice::GetProductString(buffer, size);
    // The attached chip keeps the product text with a trailing word (a revision) after its
    // last space; the text before it is the product.
    std::uint8_t bytes[kI2cTextLength] = {};
    // The chip's I2C address is part of the memory address: a chip found at 0x14 is read from 66,
    // one at 0x54 from 130.
    if ((rc = ReadI2cMemory(i2cDeviceAddress + kI2cProductTextOffset, bytes, sizeof bytes)) != kOk) return rc;
    const std::string text = TextOf(bytes, sizeof bytes);
    const std::size_t space = text.rfind(' ');
    if (space == std::string::npos) return kOk;
    const std::size_t room = size / sizeof(char16_t);
    // `size` is in bytes and one element is kept back for the terminator: 10 bytes are 5 elements,
    // so at most 4 characters are copied. The test for zero room keeps `room - 1` from wrapping
    // when size is 1.
    const std::size_t n = room == 0 ? 0 : std::min(space, room - 1);
    // Widening through unsigned char keeps bytes from 0x80 up from being sign-extended into a
    // different UTF-16 unit.
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
    return kOk;
}

// `out` must hold four words, the 16 bytes checked here.
ResultCode DoDudurEreVoz20805::GetFirmwareVersion(std::uint32_t* out) {
    ResultCode rc = CheckBuffer(out, 16, 16);
    if (rc != kOk) return rc;
    cape::Frame reply;
    std::int32_t status = 0;
    rc = Send(cape::Header(0x103, 4), cape::kSystemModule, {0, 0, 0, 0}, &reply, &status);
    if (rc == kOk)
        for (std::uint32_t i = 0; i < 4; ++i) out[i] = reply.payload(i);
    return rc;
}

// No command is sent: the result is that of the buffer check alone.
ResultCode DoDudurEreVoz20805::GetPatchVersion(std::uint32_t* out) { return CheckBuffer(out, 16, 16); }

// Derived from the first firmware version word: 1 or 3 gives 0xA0 and 2 gives 0xB0. For other
// values this method assigns nothing and still returns kOk.
ResultCode DoDudurEreVoz20805::GetChipVersion(std::uint8_t* out) {
    ResultCode rc = CheckBuffer(out, 1, 1);
    if (rc != kOk) return rc;
    std::uint32_t version[4] = {};
    rc = GetFirmwareVersion(version);
    if (rc == kOk && (version[0] == 1 || version[0] == 3)) *out = 0xA0;
    if (rc == kOk && version[0] == 2) *out = 0xB0;
    return rc;
}

ResultCode DoDudurEreVoz20805::GetChipCode(std::uint32_t* out) {
    ResultCode rc = CheckBuffer(out, 4, 4);
    if (rc == kOk) *out = kChipCode;
    return rc;
}

std::int32_t DoDudurEreVoz20805::GetPatchCount() { return 1; }

ResultCode DoDudurEreVoz20805::DeviceGetFirmwareVersionShortString(char* buffer, std::uint32_t size) {
    std::uint32_t version[4] = {};
    ResultCode rc = GetFirmwareVersion(version);
    if (rc != kOk) return rc;
    version[0] = std::min<std::uint32_t>(version[0], 2);
    version[1] = version[2] = version[3] = 0;
    return ConvertFirmwareVersionToString(buffer, size, version, false);
}

// Writes one word per register in list order, so `out` needs as many elements as the list. A
// failed read stops the loop and leaves the earlier elements filled. The address passed on does
// not steer the transfer: I2cRead ignores it and the channel's configured address applies.
ResultCode DoDudurEreVoz20805::ReadI2cRegisters(std::initializer_list<std::uint32_t> regs, std::uint32_t* out) {
    for (std::uint32_t reg : regs) {
        std::uint8_t byte = 0;
        if (ResultCode rc = I2cReadByte(i2cDeviceAddress, reg, &byte); rc != kOk) return rc;
        *out++ = byte;
    }
    return kOk;
}

ResultCode DoDudurEreVoz20805::DeviceGetFirmwareVersionString(char* buffer, std::uint32_t size) {
    std::uint32_t version[4] = {};
    // With the attached chip: its version registers, major (0x1002) before minor (0x1001).
    ResultCode rc = i2cMemoryEngine != nullptr ? ReadI2cRegisters({0x1002, 0x1001}, version) : GetFirmwareVersion(version);
    if (rc != kOk) return rc;
    return ConvertFirmwareVersionToString(buffer, size, version, false);
}

ResultCode DoDudurEreVoz20805::DeviceGetCurrentPatchVersionString(char* buffer, std::uint32_t size) {
    std::uint32_t version[4] = {};
    // The three registers fill the first three words in this order and the fourth stays zero.
    ResultCode rc =
        i2cMemoryEngine != nullptr ? ReadI2cRegisters({0x1584, 0x1585, 0x1586}, version) : GetPatchVersion(version);
    if (rc != kOk) return rc;
    return ConvertPatchVersionToString(buffer, size, version);
}

ResultCode DoDudurEreVoz20805::DeviceGetChipCodeString(char* buffer, std::uint32_t size) {
    std::uint32_t code = 0;
    ResultCode rc = GetChipCode(&code);
    if (rc != kOk) return rc;
    if ((rc = CheckBuffer(buffer, size, 13)) != kOk) return rc;
    cape::Frame reply;
    std::int32_t status = 0;
    // Fallback text for when the command fails, which is not reported as an error. A good reply
    // replaces it with eight payload bytes, and the ninth element holds the terminator.
    char text[9] = "CX208xx";
    if (Send(cape::Header(0x103, 1), cape::kSystemModule, {1}, &reply, &status) == kOk) {
        std::uint8_t bytes[cape::kFrameBytes];
        reply.ToBytes(bytes);
        std::memcpy(text, bytes + 8, 8);
        text[8] = 0;
    }
    int written = std::snprintf(buffer, size, "%s", text);
    // A result of `size` or more means the text was cut to fit; that is logged, and the caller
    // still gets kOk.
    if (written < 0 || static_cast<std::uint32_t>(written) >= size)
        LogMessage(LOG_ERROR | LOG_KEEP_ERROR, "DoDudurEreVoz20805::ConvertChipVersionToString(sprintf_s)");
    return kOk;
}

ResultCode DoDudurEreVoz20805::DeviceGetDefaultNameString(char* buffer, std::uint32_t size) {
    ResultCode rc = CheckBuffer(buffer, size, 1);
    if (rc != kOk || i2cMemoryEngine == nullptr) return rc;  // the name lives in the attached chip only
    // A 16-bit pointer at 32 names where the text is.
    std::uint8_t pointer[2] = {};
    if ((rc = ReadI2cMemory(kI2cNamePointer, pointer, sizeof pointer)) != kOk) return rc;
    std::uint8_t bytes[kI2cTextLength] = {};
    if ((rc = ReadI2cMemory(Load16(pointer), bytes, sizeof bytes)) != kOk) return rc;
    const std::string name = TextOf(bytes, sizeof bytes) + ".ptc";
    if (name.size() >= size) return kBufferTooSmall;  // the caller's buffer, not the system, is short
    return DeviceCopyString(buffer, size, name.c_str(), "DoDudurEreVoz20805::DeviceGetDefaultNameString");
}

ResultCode DoDudurEreVoz20805::DeviceGetTahitiFirmwareVersionString(char* buffer, std::uint32_t size) {
    std::uint32_t version[4] = {};
    // When the Tahiti part does not serve, no command is sent and the version is formatted from
    // four zeros with no error.
    if (TahitiServes()) {
        cape::Frame reply;
        std::int32_t status = 0;
        ResultCode rc = Send(cape::Header(0x501, 13), cape::kTahitiModule, {}, &reply, &status);
        if (rc != kOk) return rc;
        for (std::uint32_t i = 0; i < 4; ++i) version[i] = reply.payload(i);
    }
    return ConvertFirmwareVersionToString(buffer, size, version, false);
}

ResultCode DoDudurEreVoz20805::DeviceGetTahitiBuildString(char* buffer, std::uint32_t size) {
    std::uint8_t record[16] = {};
    if (IsTahitiActive()) {
        cape::Frame reply;
        std::int32_t status = 0;
        // Same command as in the version method, but with payload word 0 set to 1; the first 16
        // payload bytes of this reply are the build record.
        ResultCode rc = Send(cape::Header(0x501, 13), cape::kTahitiModule, {1}, &reply, &status);
        if (rc != kOk) return rc;
        std::uint8_t bytes[cape::kFrameBytes];
        reply.ToBytes(bytes);
        std::memcpy(record, bytes + 8, sizeof record);
    }
    return ConvertPatchBuildToString(buffer, size, record);
}

}  // namespace quillon
