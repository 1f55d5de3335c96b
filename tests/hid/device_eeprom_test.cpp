// SPDX-License-Identifier: MIT
// EEPROM string descriptors, serial numbers and register bit fields of the base device class,
// checked against the simulated chip's memory.
#include <string>

#include "hid/device_fixture.h"
#include "hid/patch_state.h"

namespace quillon::testing {
namespace {

using EepromStrings = DeviceOnChip;

// A USB string descriptor: length byte, type 3, UTF-16LE text.
std::vector<std::uint8_t> Descriptor(const std::u16string& text, std::uint8_t type = 3) {
    // The length byte counts itself, the type byte and two bytes per character: ABCD gives 2 + 2 *
    // 4 = 10. It can state at most 126 characters; with 127 the sum is 256 and the byte wraps to
    // 0.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), type};
    for (char16_t c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return d;
}

// The device works from its own copy of the header, which starts at EEPROM address 32, so
// eepromHeader[11] mirrors address 43. The tests set that copy directly instead of running
// AutoConfigure, and they check results in the chip's memory rather than through the device's own
// reads.
class Serials : public DeviceOnChip {
protected:
    // Family 1 with serial-number support: "S" and version 1 in the header, the descriptor
    // "ABCD" at 0x60, the seal bit set, and a valid EEPROM as auto-configuration marks it.
    void SetUp() override { Prepare(1); }
    // The family is a parameter so that a derived fixture can prepare another one with the same
    // header and descriptor.
    void Prepare(DeviceType type) {
        OpenWithEeprom(type);
        device->eepromHeader[9] = 'S';
        device->eepromHeader[10] = 1;
        device->eepromHeader[11] = 0x01;
        // Header bytes 24 and 25 hold the descriptor's address, low byte first: 60 00 gives 0x60.
        device->eepromHeader[24] = 0x60;
        device->eepromHeader[25] = 0x00;
        eeprom()[43] = 0x01;
        PutDescriptor(0x60, u"ABCD");
        device->SetLayoutValue(39, 1);
        device->SetLayoutValue(40, 1);
    }
    void PutDescriptor(std::uint32_t address, const std::u16string& text) {
        for (std::uint8_t b : Descriptor(text)) eeprom()[address++] = b;
    }
    std::u16string StoredAt(std::uint32_t address) {
        std::u16string s;
        // The length byte sets the end, not a zero character, so zeros inside the descriptor are
        // part of the result.
        for (std::uint32_t i = 2; i < eeprom()[address]; i += 2)
            s.push_back(static_cast<char16_t>(eeprom()[address + i] | (eeprom()[address + i + 1] << 8)));
        return s;
    }
};

TEST_F(EepromStrings, DescriptorThatDoesNotFitReportsItsLength) {
    OpenWithEeprom(1);
    std::uint32_t a = 0x100;
    for (std::uint8_t b : Descriptor(u"WXYZ")) eeprom()[a++] = b;

    char16_t buffer[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
    // The size counts 16-bit units. The descriptor's 10 bytes take 5 units with its header, and
    // the terminator makes 6, so 5 is refused even though the text and terminator alone would fit.
    // On refusal buffer[0] holds the length in bytes, 10, and must not be read as text.
    EXPECT_EQ(device->ReadUsbStringDescriptor(0x100, buffer, 5), kBufferTooSmall);
    EXPECT_EQ(buffer[0], 10);
    ASSERT_EQ(device->ReadUsbStringDescriptor(0x100, buffer, 6), kOk);
    EXPECT_EQ(std::u16string(buffer), u"WXYZ");
}

TEST_F(EepromStrings, MalformedDescriptorsAndBadArguments) {
    OpenWithEeprom(1);
    Put(0x100, {10, 4, 'A', 0});  // type 4
    Put(0x200, {9, 3, 'A', 0});   // odd length
    Put(0x300, {2, 3});           // empty text
    char16_t buffer[16] = {};
    EXPECT_EQ(device->ReadUsbStringDescriptor(0x100, buffer, 16), kInvalidUsbStringDescriptor);
    EXPECT_EQ(device->ReadUsbStringDescriptor(0x200, buffer, 16), kInvalidUsbStringLength);
    buffer[0] = u'#';
    EXPECT_EQ(device->ReadUsbStringDescriptor(0x300, buffer, 16), kOk);
    EXPECT_EQ(buffer[0], 0);

    // The remaining refusals concern arguments and the unknown EEPROM size, and they must come
    // before the chip is asked. A buffer of one unit counts as empty.
    const std::size_t before = reportsReceived();
    EXPECT_EQ(device->ReadUsbStringDescriptor(0x100, nullptr, 16), kNullBuffer);
    EXPECT_EQ(device->ReadUsbStringDescriptor(0x100, buffer, 1), kZeroBufferSize);
    EXPECT_EQ(device->ReadUsbStringDescriptor(0, buffer, 16), kInvalidMemoryAddress);
    device->eepromSize = -1;
    EXPECT_EQ(device->ReadUsbStringDescriptor(0x100, buffer, 16), kEepromSizeUnknown);
    EXPECT_EQ(reportsReceived(), before);
}

TEST_F(EepromStrings, StringByPointerFollowsThePointerAndAcceptsAnEmptyOne) {
    OpenWithEeprom(1);
    Put(0x34, {0x00, 0x01});
    std::uint32_t a = 0x100;
    for (std::uint8_t b : Descriptor(u"Headset")) eeprom()[a++] = b;
    Put(0x36, {0x00, 0x00});

    char16_t buffer[32] = {};
    ASSERT_EQ(device->ReadUsbStringByPointer(0x34, buffer, 32), kOk);
    EXPECT_EQ(std::u16string(buffer), u"Headset");
    buffer[0] = u'#';
    // A zero pointer means no string and gives an empty text with kOk, whereas reading a
    // descriptor directly at address 0 is an error.
    ASSERT_EQ(device->ReadUsbStringByPointer(0x36, buffer, 32), kOk);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(EepromStrings, WrittenDescriptorReadsBackThroughItsPointer) {
    OpenWithEeprom(1);
    // The first address receives the pointer and the second the descriptor. 0x140 is stored as 40
    // 01, and the seven characters give a length byte of 2 + 2 * 7 = 16.
    ASSERT_EQ(device->WriteUsbStringDescriptor(0x38, 0x140, u"Quillon"), kOk);
    EXPECT_EQ(eeprom()[0x38], 0x40);
    EXPECT_EQ(eeprom()[0x39], 0x01);
    EXPECT_EQ(eeprom()[0x140], 16);
    EXPECT_EQ(eeprom()[0x141], 3);
    char16_t buffer[32] = {};
    ASSERT_EQ(device->ReadUsbStringByPointer(0x38, buffer, 32), kOk);
    EXPECT_EQ(std::u16string(buffer), u"Quillon");
    EXPECT_EQ(device->WriteUsbStringDescriptor(0, 0x140, u"X"), kInvalidMemoryAddress);
    EXPECT_EQ(device->WriteUsbStringDescriptor(0x38, 0x140, nullptr), kNullBuffer);
}

TEST_F(EepromStrings, RegisterBitFieldsAreCheckedThenReadModifiedWritten) {
    Open(1);
    registers()[0x200] = 0x81;
    std::uint32_t value = 4;
    const std::size_t before = reportsReceived();
    // The arguments are operation (0 reads, 1 writes), address, width in bytes, lowest bit,
    // highest bit and value. Bits 4 to 5 hold at most 3, so 4 is refused. The next three fail on a
    // width of 3, on bits in reverse order and on bit 8 of a single byte.
    EXPECT_EQ(device->AccessRegisterBits(1, 0x200, 1, 4, 5, &value), kInvalidBitFieldValue);
    EXPECT_EQ(device->AccessRegisterBits(0, 0x200, 3, 0, 1, &value), kInvalidBitField);
    EXPECT_EQ(device->AccessRegisterBits(0, 0x200, 1, 6, 5, &value), kInvalidBitField);
    EXPECT_EQ(device->AccessRegisterBits(0, 0x200, 1, 0, 8, &value), kInvalidBitField);
    EXPECT_EQ(device->AccessRegisterBits(2, 0x200, 1, 0, 1, &value), kInvalidOperation);
    EXPECT_EQ(device->AccessRegisterBits(0, 0x200, 1, 0, 1, nullptr), kNullBuffer);
    EXPECT_EQ(reportsReceived(), before);

    value = 3;
    // Writing 3 into bits 4 and 5 adds 0x30 to 0x81 and gives 0xB1; the other bits must survive.
    ASSERT_EQ(device->AccessRegisterBits(1, 0x200, 1, 4, 5, &value), kOk);
    EXPECT_EQ(registers()[0x200], 0xB1);

    registers()[0x300] = 0x00;
    registers()[0x301] = 0xF0;
    value = 0;
    // The bytes 00 F0 form the word 0xF000, low byte first, and its bits 12 to 15 are 0xF.
    ASSERT_EQ(device->AccessRegisterBits(0, 0x300, 2, 12, 15, &value), kOk);
    EXPECT_EQ(value, 0xFu);
    value = 0xFFFFFFFFu;  // the whole word of a 4-byte field
    // A full-width field is an edge case because shifting a 32-bit value by 32 to build its mask
    // is undefined in C++.
    ASSERT_EQ(device->AccessRegisterBits(1, 0x300, 4, 0, 31, &value), kOk);
    EXPECT_EQ(registers()[0x303], 0xFF);

    std::uint8_t bit = 0;
    ASSERT_EQ(device->ClearRegisterBit(0x200, 7), kOk);
    EXPECT_EQ(registers()[0x200], 0x31);
    ASSERT_EQ(device->SetRegisterBit(0x200, 1), kOk);
    ASSERT_EQ(device->ReadRegisterBit(0x200, 1, &bit), kOk);
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(registers()[0x200], 0x33);
}

TEST_F(Serials, ReadSerialNumberFromTheHeadersDescriptor) {
    char16_t buffer[32] = {};
    ASSERT_EQ(device->ReadSerialNumber(buffer, 32, 0), kOk);
    EXPECT_EQ(std::u16string(buffer), u"ABCD");
    EXPECT_EQ(device->IsSerialNumberProgrammed(buffer, 32), 1);

    // An empty descriptor (length 2) reads as an empty text but is not a programmed number.
    PutDescriptor(0x60, u"");
    ASSERT_EQ(device->ReadSerialNumber(buffer, 32, 0), kOk);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(device->IsSerialNumberProgrammed(buffer, 32), 0);

    device->eepromHeader[24] = 0;
    // The same missing address gives kSerialTemplateUndefined on a write.
    EXPECT_EQ(device->ReadSerialNumber(buffer, 32, 0), kSerialNotProgrammed);
    EXPECT_EQ(device->IsSerialNumberProgrammed(buffer, 32), 0);
    device->eepromHeader[9] = 'X';
    // The address is still 0 here, so this code shows that the signature is checked before the
    // address.
    EXPECT_EQ(device->ReadSerialNumber(buffer, 32, 0), kSerialNotSupported);
    std::uint8_t area[4];
    EXPECT_EQ(device->ReadSerialNumberArea(area, 4), kSerialNotSupported);
}

TEST_F(Serials, WriteReplacesTheTextAndSealsAgain) {
    // The length is that of the whole descriptor in bytes, 2 + 2 * 4 = 10, and not the number of
    // characters.
    ASSERT_EQ(device->WriteSerialNumber(u"WXYZ", 10, nullptr, 0), kOk);
    EXPECT_EQ(StoredAt(0x60), u"WXYZ");
    EXPECT_EQ(eeprom()[0x60], 10);
    EXPECT_EQ(eeprom()[43] & 1, 1);
    // VerifySerialNumber takes a count of characters and does more than compare: it writes the
    // text, as the stored QRST shows.
    EXPECT_EQ(device->VerifySerialNumber(u"QRST", 4), 1);
    EXPECT_EQ(StoredAt(0x60), u"QRST");
}

TEST_F(Serials, WriteRefusesBadTextsAndLengthsWithoutWriting) {
    const std::vector<std::uint8_t> before = eeprom();
    EXPECT_EQ(device->WriteSerialNumber(u"AB,D", 10, nullptr, 0), kInvalidSerial);
    EXPECT_EQ(device->WriteSerialNumber(u"AB\x01D", 10, nullptr, 0), kInvalidSerial);
    EXPECT_EQ(device->WriteSerialNumber(std::u16string(127, u'A').c_str(), 256, nullptr, 0), kInvalidSerial);
    EXPECT_EQ(reportsReceived(), 0u);
    // The length is compared with the descriptor's length byte on the chip, so these refusals may
    // cause reads, unlike the three above. This family demands exactly the stored length, here 10.
    EXPECT_EQ(device->WriteSerialNumber(u"WXYZV", 12, nullptr, 0), kSerialTooLong);
    EXPECT_EQ(device->WriteSerialNumber(u"WXY", 8, nullptr, 0), kSerialTooShort);
    EXPECT_EQ(device->VerifySerialNumber(u"WXY", 3), 0);
    EXPECT_EQ(eeprom(), before);

    device->SetLayoutValue(40, 0);
    EXPECT_EQ(device->WriteSerialNumber(u"WXYZ", 10, nullptr, 0), kEepromNotDetected);
    EXPECT_EQ(device->WriteSerialNumberArea(before.data(), 4), kEepromNotDetected);
    device->SetLayoutValue(40, 1);
    device->eepromHeader[24] = 0;
    EXPECT_EQ(device->WriteSerialNumber(u"WXYZ", 10, nullptr, 0), kSerialTemplateUndefined);
    EXPECT_EQ(eeprom(), before);
}

TEST_F(Serials, TextLongerThanItsStatedLengthStaysInsideTheDescriptor) {
    eeprom()[0x6A] = 0x5A;  // the byte after the descriptor
    // The stated length of 10 covers four characters, so the fifth is dropped instead of landing
    // at 0x60 + 10 = 0x6A.
    ASSERT_EQ(device->WriteSerialNumber(u"WXYZV", 10, nullptr, 0), kOk);
    EXPECT_EQ(StoredAt(0x60), u"WXYZ");
    EXPECT_EQ(eeprom()[0x6A], 0x5A);
}

// A descriptor whose length byte cannot even hold its own header is refused before any write.
TEST_F(Serials, MalformedStoredDescriptorIsRefusedWithoutWriting) {
    const std::vector<std::uint8_t> before = eeprom();
    for (std::uint8_t lengthByte : {0, 1}) {
        SCOPED_TRACE(lengthByte);
        eeprom()[0x60] = lengthByte;
        // The stated length equals the stored one, so comparing the two would find nothing wrong;
        // a length below 2 needs a check of its own.
        EXPECT_EQ(device->WriteSerialNumber(u"", lengthByte, nullptr, 0), kInvalidUsbStringLength);
        eeprom()[0x60] = before[0x60];
        EXPECT_EQ(eeprom(), before);
    }
}

// The family that accepts a shorter serial number writes only the characters `length` states.
class ShortSerials : public Serials {
protected:
    void SetUp() override { Prepare(7); }
};

TEST_F(ShortSerials, ShorterTextFillsTheRestOfTheDescriptorWithZeros) {
    // A length of 6 covers two characters, 2 + 2 * 2. The other four bytes are cleared so that
    // nothing of the old number remains behind the new one.
    ASSERT_EQ(device->WriteSerialNumber(u"WXYZ", 6, nullptr, 0), kOk);
    EXPECT_EQ(eeprom()[0x60], 10);  // the descriptor keeps its length
    // The count of 4 is needed because a string built from the pointer alone would end at the
    // first zero.
    EXPECT_EQ(StoredAt(0x60), std::u16string(u"WX\0\0", 4));
    EXPECT_EQ(device->WriteSerialNumber(u"WXYZV", 12, nullptr, 0), kSerialTooLong);
}

TEST_F(Serials, TemplateSuppliesTheLayoutAndTheOldLength) {
    S37FileStats templ;
    templ.LayoutSignature = 's';
    templ.LayoutVersion = 1;
    templ.SerialNumberStringAddress = 0x70;
    ProcessPatchState().image[0x70] = 8;  // the patch's descriptor holds three characters
    PutDescriptor(0x70, u"old");
    // Ten bytes would fit the descriptor at 0x60, so this refusal shows that the template's
    // address and length decide.
    EXPECT_EQ(device->WriteSerialNumber(u"WXYZ", 10, &templ, 0), kSerialTooLong);
    ASSERT_EQ(device->WriteSerialNumber(u"NEW", 8, &templ, 0), kOk);
    EXPECT_EQ(StoredAt(0x70), u"NEW");
    EXPECT_EQ(StoredAt(0x60), u"ABCD");
    // The image belongs to the whole process, so the byte is put back to keep later tests from
    // seeing it.
    ProcessPatchState().image[0x70] = 0;
}

TEST_F(Serials, PatchComparisonNeedsAnAnalysedPatch) {
    // Without the patch analysis no patch can be shown newer.
    EXPECT_EQ(device->IsPatchNewer(u"patch.ptc"), 0);
}

}  // namespace
}  // namespace quillon::testing
