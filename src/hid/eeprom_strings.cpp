// SPDX-License-Identifier: MIT
// EEPROM-kept USB string descriptors, the serial number with its support and seal bits, register
// bit fields and the patch-version comparison of the base device class.
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "hid/device_base.h"
#include "hid/patch_state.h"

namespace quillon {
namespace {

constexpr std::uint8_t kStringDescriptorType = 3;
// The length byte counts its own two header bytes too: 2 * 126 + 2 = 254, the largest even number
// a byte can hold.
constexpr std::uint32_t kMaxDescriptorCharacters = 126;  // so that the length fits its byte
// AutoConfigure fills the header from EEPROM address 32, hence 32 + 11 = 43. Whoever writes this
// byte must change eepromHeader[11] as well, or the two disagree.
constexpr std::uint32_t kSealAddress = 43;               // EEPROM copy of header byte 11
constexpr std::uint32_t kSealHeaderByte = 11;
constexpr std::uint8_t kSealBit = 0x01;
constexpr std::uint32_t kSerialAreaAddress = 188;
constexpr std::uint32_t kSecondSerialPointer = 200;  // DeviceType 6 keeps a backup descriptor
constexpr DeviceType kTypeWithBackupSerial = 6;
constexpr DeviceType kTypeAcceptingShortSerial = 7;
constexpr std::uint32_t kVerifyUnits = 252;

// The limit is tested before the unit is read, so a text without a terminator is not read beyond
// limit units.
std::uint32_t TextLength(const char16_t* text, std::uint32_t limit) {
    std::uint32_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

// Serial numbers are printable ASCII without the comma (the host's list separator).
bool IsValidSerialText(const char16_t* text, std::uint32_t* characters) {
    // The text must be zero-terminated. 126 characters pass if the next unit is zero, a 127th is
    // refused, and an empty text is valid with a count of 0. The count is stored only on success.
    std::uint32_t n = 0;
    for (; text[n] != 0; ++n) {
        if (n >= kMaxDescriptorCharacters) return false;
        const char16_t c = text[n];
        if (c < 0x20 || c > 0x7F || c == 0x2C) return false;
    }
    *characters = n;
    return true;
}

}  // namespace

// A descriptor is a length byte, the type byte 3 and then UTF-16 units, low byte first. count is
// in units, not bytes. A length byte of 10 means (10 - 2) / 2 = 4 units, and the buffer must then
// have room for 6.
ResultCode DoDudurEreVozice::ReadUsbStringDescriptor(std::uint32_t address, char16_t* buffer, std::uint32_t count) {
    if (ResultCode rc = FirstFailure({{buffer == nullptr, kNullBuffer},
                                      {count < 2, kZeroBufferSize},
                                      {address == 0, kInvalidMemoryAddress},
                                      {eepromSize == -1, kEepromSizeUnknown}});
        rc != kOk)
        return rc;
    // Emptied before the EEPROM is touched, so a failed read or a malformed descriptor leaves an
    // empty text behind.
    buffer[0] = 0;
    std::uint8_t header[2] = {};
    if (ResultCode rc = ReadMemory(address, 2, header, 2, nullptr); rc != kOk) return rc;
    const std::uint32_t length = header[0];
    // The guard is needed because the length is unsigned: 0 or 1 minus 2 would wrap to a huge
    // number. Such lengths are rejected just below.
    const std::uint32_t units = length >= 2 ? (length - 2) / 2 : 0;
    if (ResultCode rc = FirstFailure({{header[1] != kStringDescriptorType, kInvalidUsbStringDescriptor},
                                      {length < 2, kInvalidUsbStringLength},
                                      {(length & 1) != 0, kInvalidUsbStringLength}});
        rc != kOk)
        return rc;
    if (units + 2 > count) {
        // The value is the descriptor's length in bytes, header included, and not a text. A caller
        // must therefore look at the return code before using the buffer.
        buffer[0] = static_cast<char16_t>(length);  // tells the caller the size it needs
        return kBufferTooSmall;
    }
    // An empty descriptor has no text to read.
    if (units == 0) return kOk;
    // Odd lengths are already refused, so at most 254 - 2 = 252 bytes arrive here.
    std::uint8_t bytes[256] = {};
    ResultCode rc = ReadMemory(address + 2, length - 2, bytes, length - 2, nullptr);
    if (rc != kOk) return rc;
    for (std::uint32_t i = 0; i < units; ++i)
        buffer[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    buffer[units] = 0;
    return kOk;
}

ResultCode DoDudurEreVozice::ReadUsbStringByPointer(std::uint32_t pointerAddress, char16_t* buffer,
                                                    std::uint32_t count) {
    if (ResultCode rc = FirstFailure({{buffer == nullptr, kNullBuffer}, {count < 2, kZeroBufferSize}}); rc != kOk)
        return rc;
    std::uint16_t pointer = 0;
    if (ResultCode rc = ReadMemoryWord(pointerAddress, &pointer); rc != kOk) return rc;
    // A zero pointer means that no string is stored. That counts as success with an empty text,
    // whereas ReadUsbStringDescriptor would report address 0 as an error.
    if (pointer == 0) {
        buffer[0] = 0;
        return kOk;
    }
    return ReadUsbStringDescriptor(pointer, buffer, count);
}

// The descriptor is written first and the pointer last, so if a descriptor write fails, the
// pointer still leads where it did before. For "AB" the descriptor bytes are 06 03 41 00 42 00.
ResultCode DoDudurEreVozice::WriteUsbStringDescriptor(std::uint32_t pointerAddress, std::uint32_t descriptorAddress,
                                                      const char16_t* text) {
    if (ResultCode rc = FirstFailure({{pointerAddress == 0, kInvalidMemoryAddress}, {text == nullptr, kNullBuffer}});
        rc != kOk)
        return rc;
    // A longer text is cut to 126 characters without an error.
    const std::uint32_t n = TextLength(text, kMaxDescriptorCharacters);
    const std::uint8_t header[2] = {static_cast<std::uint8_t>(2 * n + 2), kStringDescriptorType};
    if (ResultCode rc = WriteMemory(descriptorAddress, 2, header, 2, nullptr); rc != kOk) return rc;
    if (n > 0) {
        std::vector<std::uint8_t> bytes(2 * n);
        for (std::uint32_t i = 0; i < n; ++i) {
            bytes[2 * i] = static_cast<std::uint8_t>(text[i]);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
        }
        if (ResultCode rc = WriteMemory(descriptorAddress + 2, 2 * n, bytes.data(), 2 * n, nullptr); rc != kOk)
            return rc;
    }
    // The pointer has 16 bits, so only descriptor addresses below 65536 can be represented.
    const std::uint8_t pointer[2] = {static_cast<std::uint8_t>(descriptorAddress),
                                     static_cast<std::uint8_t>(descriptorAddress >> 8)};
    return WriteMemory(pointerAddress, 2, pointer, 2, nullptr);
}

// This is the gate in front of serial-number access. forWrite changes nothing but the code for a
// zero address, and the address is handed out only on success. With templ the patch's values
// replace the header's, but the EEPROM size must be known in both cases.
ResultCode DoDudurEreVozice::CheckSerialNumberSupport(bool forWrite, const S37FileStats* templ,
                                                      std::uint32_t* address) {
    // Header byte 9 ("S" or "s") and byte 10 (non-zero) announce serial-number support; bytes 24
    // and 25 hold the descriptor's address. An analysed patch carries its own copies.
    const std::uint8_t signatureByte = templ ? templ->LayoutSignature : eepromHeader[9];
    const std::uint8_t versionByte = templ ? templ->LayoutVersion : eepromHeader[10];
    const std::uint32_t where =
        templ ? templ->SerialNumberStringAddress
              : static_cast<std::uint32_t>(eepromHeader[24] | (eepromHeader[25] << 8));
    if (ResultCode rc =
            FirstFailure({{eepromSize == -1, kSerialNotSupported},
                          {(signatureByte != 'S' && signatureByte != 's') || versionByte == 0, kSerialNotSupported},
                          {where == 0, forWrite ? kSerialTemplateUndefined : kSerialNotProgrammed}});
        rc != kOk)
        return rc;
    *address = where;
    return kOk;
}

ResultCode DoDudurEreVozice::ReadSerialNumber(char16_t* buffer, std::uint32_t count, std::uint8_t flag) {
    (void)flag;  // only the VA20805 has a second part to ask
    std::uint32_t address = 0;
    // The address comes from eepromHeader, so AutoConfigure must have filled it before this call.
    if (ResultCode rc = CheckSerialNumberSupport(false, nullptr, &address); rc != kOk) return rc;
    return ReadUsbStringDescriptor(address, buffer, count);
}

// length is the size of the whole descriptor in bytes, 2 * characters + 2, so a number of 8
// characters is passed as 18. All checks on text, EEPROM state and length come before the first
// write, which means that a refused number leaves the stored one untouched.
ResultCode DoDudurEreVozice::WriteSerialNumber(const char16_t* text, std::uint32_t length, const S37FileStats* templ,
                                               std::uint8_t flag) {
    (void)flag;
    if (!text) return kNullBuffer;
    std::uint32_t characters = 0;
    if (!IsValidSerialText(text, &characters)) return kInvalidSerial;
    if (GetLayoutValue(kLayoutEepromDetected) != 1 || GetLayoutValue(kLayoutEepromValid) != 1)
        return kEepromNotDetected;
    std::uint32_t address = 0;
    if (ResultCode rc = CheckSerialNumberSupport(true, templ, &address); rc != kOk) return rc;

    // The new text must fill the existing descriptor exactly (one family accepts a shorter one).
    std::uint8_t lengthByte = 0;
    if (templ) {
        // The address comes from the patch's own data and is used as an index into the image, so
        // it has to be checked against the image size first.
        if (address >= kPatchImageSize) return kInvalidMemoryAddress;
        lengthByte = ProcessPatchState().image[address];
    } else if (ResultCode rc = ReadMemory(address, 1, &lengthByte, 1, nullptr); rc != kOk) {
        return rc;
    }
    // A length byte below the descriptor's own two header bytes leaves no string area to rewrite.
    if (lengthByte < 2) return kInvalidUsbStringLength;
    // Signed 64-bit values keep small lengths meaningful: a length of 0 gives -2 and is found too
    // short, where unsigned arithmetic would wrap and call it too long.
    const std::int64_t existing = static_cast<std::int64_t>(lengthByte) - 2;
    const std::int64_t wanted = static_cast<std::int64_t>(length) - 2;
    if (wanted > existing) return kSerialTooLong;
    if (wanted < existing && deviceType != kTypeAcceptingShortSerial) return kSerialTooShort;
    const std::uint32_t areaBytes = static_cast<std::uint32_t>(existing);
    // Never more characters than `length` states (so never more than the descriptor holds),
    // whatever the text itself runs to.
    const std::uint32_t statedCharacters = wanted > 0 ? static_cast<std::uint32_t>(wanted) / 2 : 0;
    // Example for the type that accepts less: a descriptor of 22 bytes has a 20-byte area, and a
    // length of 12 states (12 - 2) / 2 = 5 characters. All 10 positions are blanked, 5 are
    // written, and the other 5 stay zero and end the text.
    const std::uint32_t writeCharacters = characters < statedCharacters ? characters : statedCharacters;

    // Unseal, blank the old text, write the new one (each pass read back), seal again.
    if (eepromHeader[kSealHeaderByte] & kSealBit) {
        // Only the seal bit changes; the other seven bits of the byte are kept. The copy in
        // eepromHeader follows once the write has succeeded, so it does not run ahead of the
        // EEPROM.
        const std::uint8_t unsealed = static_cast<std::uint8_t>(eepromHeader[kSealHeaderByte] & ~kSealBit);
        if (ResultCode rc = WriteMemory(kSealAddress, 1, &unsealed, 1, nullptr); rc != kOk) return rc;
        eepromHeader[kSealHeaderByte] = unsealed;
    }
    std::vector<std::uint8_t> readBack(areaBytes ? areaBytes : 1);
    const std::uint8_t zeros[2] = {0, 0};
    // Blanking covers the full area and not just the new text, because otherwise the tail of a
    // longer old number would remain behind a shorter new one. The descriptor's two header bytes
    // are left alone.
    for (std::uint32_t i = 0; i < areaBytes / 2; ++i)
        if (ResultCode rc = WriteMemory(address + 2 + 2 * i, 2, zeros, 2, nullptr); rc != kOk) return rc;
    if (areaBytes > 0)
        if (ResultCode rc = ReadMemory(address + 2, areaBytes, readBack.data(), areaBytes, nullptr); rc != kOk)
            return rc;
    for (std::uint32_t i = 0; i < writeCharacters; ++i) {
        // The high byte can be zero because IsValidSerialText has refused everything above 0x7F.
        const std::uint8_t pair[2] = {static_cast<std::uint8_t>(text[i]), 0};
        if (ResultCode rc = WriteMemory(address + 2 + 2 * i, 2, pair, 2, nullptr); rc != kOk) return rc;
    }
    if (areaBytes > 0)
        if (ResultCode rc = ReadMemory(address + 2, areaBytes, readBack.data(), areaBytes, nullptr); rc != kOk)
            return rc;

    // With a template the address may differ from the one in the header. Updating the copy in
    // memory lets a following ReadSerialNumber find the number just written.
    eepromHeader[24] = static_cast<std::uint8_t>(address);
    eepromHeader[25] = static_cast<std::uint8_t>(address >> 8);
    // The bit is set even if the byte was not sealed before, so a successful write ends sealed.
    const std::uint8_t sealed = static_cast<std::uint8_t>(eepromHeader[kSealHeaderByte] | kSealBit);
    if (ResultCode rc = WriteMemory(kSealAddress, 1, &sealed, 1, nullptr); rc != kOk) return rc;
    eepromHeader[kSealHeaderByte] = sealed;

    // This family keeps a second copy of the descriptor; its outcome does not change the result.
    if (deviceType == kTypeWithBackupSerial) {
        std::uint16_t copy = 0;
        if (ReadMemoryWord(kSecondSerialPointer, &copy) == kOk) {
            // 0 and 0xFFFF both mean that no backup pointer is set up, so the pointers are
            // initialised instead of following an address that leads nowhere.
            if (copy == 0 || copy == 0xFFFF) {
                InitStringPointers(nullptr, 0);
            } else if (!templ) {
                std::uint8_t copyLength = 0;
                if (ReadMemory(copy, 1, &copyLength, 1, nullptr) == kOk && copyLength > 2) {
                    // The buffer starts zeroed and takes the new text, so one write both blanks
                    // and fills the copy. The loop also stops at the copy's own size, which may be
                    // smaller than the main descriptor's. The copy's length and type bytes stay as
                    // they are.
                    std::vector<std::uint8_t> bytes(copyLength - 2u, 0);
                    for (std::uint32_t i = 0; i < writeCharacters && 2 * i < bytes.size(); ++i)
                        bytes[2 * i] = static_cast<std::uint8_t>(text[i]);
                    WriteMemory(copy + 2u, static_cast<std::uint32_t>(bytes.size()), bytes.data(),
                                static_cast<std::uint32_t>(bytes.size()), nullptr);
                }
            }
        }
    }
    return kOk;
}

ResultCode DoDudurEreVozice::ReadSerialNumberArea(std::uint8_t* buffer, std::uint32_t count) {
    std::uint32_t address = 0;
    // The address found is not used. The call only makes sure that a serial number is supported
    // and programmed before the fixed area at 188 is read.
    if (ResultCode rc = CheckSerialNumberSupport(false, nullptr, &address); rc != kOk) return rc;
    return ReadMemory(kSerialAreaAddress, count, buffer, count, nullptr);
}

ResultCode DoDudurEreVozice::WriteSerialNumberArea(const std::uint8_t* data, std::uint32_t count) {
    // Unlike the read, this asks only for a detected and valid EEPROM, so the area can be written
    // before any serial number is programmed.
    if (GetLayoutValue(kLayoutEepromDetected) != 1 || GetLayoutValue(kLayoutEepromValid) != 1)
        return kEepromNotDetected;
    return WriteMemory(kSerialAreaAddress, count, data, count, nullptr);
}

// This is not a passive check: it programs the number and then compares what the device returns. A
// result of 0 covers every failure on the way as well as a mismatch. text must be terminated even
// though characters is given, since WriteSerialNumber scans it to its end.
std::int32_t DoDudurEreVozice::VerifySerialNumber(const char16_t* text, std::uint32_t characters) {
    if (!text) return 0;
    if (WriteSerialNumber(text, characters * 2 + 2, nullptr, 0) != kOk) return 0;
    char16_t readBack[kVerifyUnits] = {};
    if (ReadSerialNumber(readBack, kVerifyUnits, 0) != kOk) return 0;
    // Both sides are cut at their first zero, so the zero padding behind a shorter number does not
    // count as a difference.
    const std::u16string written(text, TextLength(text, characters));
    const std::u16string stored(readBack, TextLength(readBack, kVerifyUnits));
    return written == stored ? 1 : 0;
}

std::int32_t DoDudurEreVozice::IsSerialNumberProgrammed(char16_t* buffer, std::uint32_t count) {
    // Clearing is skipped for a null buffer. The read then fails, and the && below keeps buffer[0]
    // from being touched.
    if (buffer && count) std::memset(buffer, 0, count * sizeof(char16_t));
    // An empty text (a descriptor of length 2) is a number nobody programmed.
    return ReadSerialNumber(buffer, count, 0) == kOk && buffer[0] != 0 ? 1 : 0;
}

// --- register bit fields ------------------------------------------------------------------------------

ResultCode DoDudurEreVozice::AccessRegisterBits(std::uint32_t operation, std::uint32_t address, std::uint32_t width,
                                                std::uint32_t lowBit, std::uint32_t highBit, std::uint32_t* value) {
    // Bits are numbered from 0 at the lowest, and both ends belong to the field. A width of 1
    // therefore allows 0 to 7, and lowBit equal to highBit selects a single bit.
    const std::uint32_t bits = width * 8;
    if (ResultCode rc = FirstFailure({{operation > kMemoryWrite, kInvalidOperation},
                                      {(width != 1 && width != 2 && width != 4) || lowBit >= bits ||
                                           highBit >= bits || highBit < lowBit,
                                       kInvalidBitField},
                                      {value == nullptr, kNullBuffer}});
        rc != kOk)
        return rc;
    // The shift is done in 64 bits because a field of 0 to 31 shifts by 32, which is undefined for
    // a 32-bit type. Bits 2 to 4 give (1 << 3) - 1 = 7.
    const std::uint64_t fieldMax = (std::uint64_t{1} << (highBit - lowBit + 1)) - 1;
    // A value too large for its field is refused before any register is accessed, not cut to fit.
    if (operation == kMemoryWrite && *value > fieldMax) return kInvalidBitFieldValue;

    std::uint8_t bytes[4] = {};
    // A write needs this read too, since the bits outside the field must go back unchanged.
    if (ResultCode rc = ReadRegisters(address, width, bytes, width, nullptr); rc != kOk) return rc;
    std::uint32_t word = 0;
    // The register at the lowest address supplies the lowest byte; the loop before the write
    // splits the word in the same order.
    for (std::uint32_t i = 0; i < width; ++i) word |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    const std::uint32_t mask = static_cast<std::uint32_t>(fieldMax << lowBit);
    if (operation == kMemoryRead) {
        *value = (word & mask) >> lowBit;
        return kOk;
    }
    // Example: word 0xA5, bits 2 to 4, value 3. The mask is 0x1C, clearing gives 0xA1, the shifted
    // value is 0x0C, and the result is 0xAD.
    word = (word & ~mask) | ((*value << lowBit) & mask);
    for (std::uint32_t i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
    return WriteRegisters(address, width, bytes, width, nullptr);
}

// The width is fixed at one register, so the bits must lie within 0 to 7 and the result fits a
// byte. out is written only on success.
ResultCode DoDudurEreVozice::ReadRegisterBits(std::uint32_t address, std::uint32_t lowBit, std::uint32_t highBit,
                                              std::uint8_t* out) {
    if (!out) return kNullBuffer;
    std::uint32_t value = 0;
    ResultCode rc = AccessRegisterBits(kMemoryRead, address, 1, lowBit, highBit, &value);
    if (rc == kOk) *out = static_cast<std::uint8_t>(value);
    return rc;
}

ResultCode DoDudurEreVozice::WriteRegisterBits(std::uint32_t address, std::uint32_t lowBit, std::uint32_t highBit,
                                               std::uint8_t value) {
    std::uint32_t field = value;
    return AccessRegisterBits(kMemoryWrite, address, 1, lowBit, highBit, &field);
}

ResultCode DoDudurEreVozice::ReadRegisterBit(std::uint32_t address, std::uint32_t bit, std::uint8_t* out) {
    return ReadRegisterBits(address, bit, bit, out);
}

// The field is one bit wide, so value must be 0 or 1; a 2 is refused with kInvalidBitFieldValue
// and does not count as true.
ResultCode DoDudurEreVozice::WriteRegisterBit(std::uint32_t address, std::uint32_t bit, std::uint8_t value) {
    return WriteRegisterBits(address, bit, bit, value);
}

ResultCode DoDudurEreVozice::SetRegisterBit(std::uint32_t address, std::uint32_t bit) {
    return WriteRegisterBit(address, bit, 1);
}

ResultCode DoDudurEreVozice::ClearRegisterBit(std::uint32_t address, std::uint32_t bit) {
    return WriteRegisterBit(address, bit, 0);
}

// --- patch version -------------------------------------------------------------------------------------------

std::int32_t DoDudurEreVozice::IsPatchNewer(const char16_t* path) {
    S37FileStats stats;
    // A 0 from this method means not newer or not comparable: an unreadable file or device version
    // must not look like a reason to update.
    if (ReadPatchFileInfo(path, &stats, 0, nullptr) != kOk) return 0;
    std::uint32_t device[4] = {};
    if (GetPatchVersion(device) != kOk) return 0;
    const std::uint8_t* image = ProcessPatchState().image;
    // Image offset 48 and header byte 16 name the same place, because the header begins at EEPROM
    // address 32.
    const std::uint32_t patch[4] = {image[34], image[35], image[36], Load16(image + 48)};
    const std::uint32_t mine[4] = {device[0], device[1], device[2], Load16(eepromHeader + 16)};
    // The first difference decides and later parts no longer matter: 3, 1, 0 is newer than 3, 0, 9
    // whatever the fourth number says. Equal versions are not newer.
    for (int i = 0; i < 4; ++i)
        if (patch[i] != mine[i]) return patch[i] > mine[i] ? 1 : 0;
    return 0;
}

}  // namespace quillon
