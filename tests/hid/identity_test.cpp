// SPDX-License-Identifier: MIT
// Identity texts: USB strings through the class driver, the converters, the fixed-text copy and
// the audio endpoint lookup, against the simulated machine.
#include "hid/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "sim/machine.h"

namespace quillon {
namespace {

// Collects the error lines of the log for the duration of a test.
class ErrorLines {
public:
    // The trace callback stays null, so just error lines arrive here. The context is this object's
    // address, so the object must not move while it is registered.
    ErrorLines() { SetLogCallbacks(nullptr, 0, &Collect, reinterpret_cast<std::uintptr_t>(this)); }
    ~ErrorLines() { SetLogCallbacks(nullptr, 0, nullptr, 0); }
    // Lines are kept as they arrived, line endings included, which is why the tests look for a
    // part of a line and not for an exact match.
    bool Contains(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    static void Collect(std::uintptr_t context, const char* line) {
        reinterpret_cast<ErrorLines*>(context)->lines.emplace_back(line);
    }
};

// Puts one simulated HID interface behind `primary.queryHandle`. A test fills in the strings it
// needs and calls Open before its first query.
class UsbStrings : public ::testing::Test {
protected:
    // Takes the interface by value, so the fixed path and attributes set here do not change the
    // test's own copy. The handle is opened without read or write access, which is enough for the
    // string queries.
    void Open(sim::SimHidInterface hid) {
        hid.devicePath = u"\\\\?\\hid#vid_1209&pid_0001#1";
        hid.attributes = {0x1209, 0x0001, 0x0100};
        machine.AddInterface(hid);
        primary.queryHandle = machine.CreateFile(hid.devicePath.c_str(), os::kAccessNone,
                                                 os::kShareRead | os::kShareWrite, false);
        ASSERT_NE(primary.queryHandle, os::kInvalidHandle);
    }
    void TearDown() override {
        // If CreateFile fails in Open, the invalid handle stays in the record, and TearDown still
        // runs after the failed assertion.
        if (primary.queryHandle != os::kInvalidHandle) machine.CloseHandle(primary.queryHandle);
    }

    // Declared before `installed`: members are destroyed in reverse order, so the machine outlives
    // the installation that refers to it.
    sim::Machine machine;
    os::ScopedInstall installed{machine};
    HidInterfaceInfo primary;
};

TEST_F(UsbStrings, BufferSizeLimitsTheTextAndItsTerminator) {
    sim::SimHidInterface hid;
    hid.manufacturer = u"Divovare Audio";
    Open(hid);
    char16_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // The size is in bytes, not characters: 10 bytes hold five char16_t, which leaves four for
    // text and one for the terminator. Index 5 is therefore the first element that must keep its
    // fill.
    ASSERT_EQ(GetUsbString(primary, UsbString::Manufacturer, 0, buffer, 10), kOk);
    EXPECT_EQ(std::u16string(buffer), u"Divo");
    EXPECT_EQ(buffer[5], u'#');  // nothing beyond the 10 bytes is touched

    // One byte cannot hold even the two-byte terminator, so this is refused as too small, while a
    // size of 0 has a code of its own.
    EXPECT_EQ(GetUsbString(primary, UsbString::Manufacturer, 0, buffer, 1), kBufferTooSmall);
    EXPECT_EQ(GetUsbString(primary, UsbString::Manufacturer, 0, nullptr, 10), kNullBuffer);
    EXPECT_EQ(GetUsbString(primary, UsbString::Manufacturer, 0, buffer, 0), kZeroBufferSize);

    char16_t whole[200] = {};
    ASSERT_EQ(GetUsbString(primary, UsbString::Manufacturer, 0, whole, sizeof whole), kOk);
    EXPECT_EQ(std::u16string(whole), u"Divovare Audio");
}

TEST_F(UsbStrings, EachQueryReachesItsOwnStringAndIndex) {
    sim::SimHidInterface hid;
    hid.manufacturer = u"M";
    hid.product = u"Headset";
    hid.serialNumber = u"SN-1";
    // All four strings differ, so a query sent to the wrong call would show in the text. The index
    // matters for the Indexed query, which must pass 41 through.
    hid.indexedStrings[41] = u"CAPE_1.2";
    Open(hid);
    char16_t buffer[64];
    ASSERT_EQ(GetUsbString(primary, UsbString::Product, 0, buffer, sizeof buffer), kOk);
    EXPECT_EQ(std::u16string(buffer), u"Headset");
    ASSERT_EQ(GetUsbString(primary, UsbString::SerialNumber, 0, buffer, sizeof buffer), kOk);
    EXPECT_EQ(std::u16string(buffer), u"SN-1");
    ASSERT_EQ(GetUsbString(primary, UsbString::Indexed, 41, buffer, sizeof buffer), kOk);
    EXPECT_EQ(std::u16string(buffer), u"CAPE_1.2");
}

TEST_F(UsbStrings, SerialNumberQueryAnsweredWithTheLanguageTableGivesEmptyText) {
    sim::SimHidInterface hid;
    // Both strings hold the same single unit 0x0409, so the different results below can come from
    // nothing but the kind of string asked for.
    hid.serialNumber = std::u16string(1, char16_t{0x0409});
    hid.manufacturer = std::u16string(1, char16_t{0x0409});
    Open(hid);
    char16_t buffer[32];
    // The fill makes the zero found in the first element proof that the call wrote it.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    ASSERT_EQ(GetUsbString(primary, UsbString::SerialNumber, 0, buffer, sizeof buffer), kOk);
    EXPECT_EQ(buffer[0], 0);
    // The rule is the serial number's only.
    ASSERT_EQ(GetUsbString(primary, UsbString::Manufacturer, 0, buffer, sizeof buffer), kOk);
    EXPECT_EQ(buffer[0], 0x0409);
}

TEST_F(UsbStrings, RefusedStringGivesTwoWithTheCallsName) {
    sim::SimHidInterface hid;  // no strings at all: every query fails
    Open(hid);
    ErrorLines errors;
    char16_t buffer[32];
    const struct { UsbString which; const char* line; } cases[] = {
        {UsbString::Manufacturer, "HidD_GetManufacturerString"},
        {UsbString::Product, "HidD_GetProductString"},
        {UsbString::SerialNumber, "HidD_GetSerialNumberString"},
        {UsbString::Indexed, "HidD_GetIndexedString"},
    };
    // Error lines pile up over the passes, but the four call names are distinct and none contains
    // another, so each check can be met just by its own query.
    for (const auto& c : cases) {
        EXPECT_EQ(GetUsbString(primary, c.which, 41, buffer, sizeof buffer), kSystemError) << c.line;
        EXPECT_TRUE(errors.Contains(c.line)) << c.line;
        EXPECT_EQ(buffer[0], 0);
    }
}

TEST(Converters, FirmwareVersion) {
    // The third field shows the two formats apart: 0x1A is "1A" in the two-digit hexadecimal form
    // and "26" in the decimal form, which has no padding.
    const std::uint32_t record[4] = {1, 2, 0x1A, 0};
    char text[28];
    ASSERT_EQ(ConvertFirmwareVersionToString(text, sizeof text, record, true), kOk);
    EXPECT_STREQ(text, "01.02.1A.00");
    ASSERT_EQ(ConvertFirmwareVersionToString(text, sizeof text, record, false), kOk);
    EXPECT_STREQ(text, "1.2.26.0");
    // The minimum of 28 bytes is fixed and not measured from the text: "01.02.1A.00" would need
    // just 12, yet 27 is refused.
    EXPECT_EQ(ConvertFirmwareVersionToString(text, 27, record, true), kBufferTooSmall);
    EXPECT_EQ(ConvertFirmwareVersionToString(text, sizeof text, nullptr, true), kNullPointer);

    // A text longer than the buffer: 2, the log line, and an empty buffer.
    ErrorLines errors;
    // In hexadecimal each field takes eight digits, so the text is 4 * 8 + 3 dots = 35 characters
    // and overflows the 28 bytes although the size check passed. As signed decimals the same
    // fields take 11 characters.
    const std::uint32_t wide[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(ConvertFirmwareVersionToString(text, sizeof text, wide, true), kSystemError);
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(errors.Contains("DoDudurEreVozice::ConvertFirmwareVersionToString(sprintf_s)"));
    // The decimal form is signed: the same record fits the 28 bytes.
    ASSERT_EQ(ConvertFirmwareVersionToString(text, sizeof text, wide, false), kOk);
    EXPECT_STREQ(text, "-1.-1.-1.-1");
}

TEST(Converters, PatchVersionBuildChipVersionAndCode) {
    char text[32];
    // Just the first three fields are printed, in hexadecimal; the 0x77 must not appear. Eight
    // characters and the terminator make the minimum of 9.
    const std::uint32_t patch[4] = {0x10, 2, 3, 0x77};
    ASSERT_EQ(ConvertPatchVersionToString(text, 9, patch), kOk);
    EXPECT_STREQ(text, "10-02-03");
    EXPECT_EQ(ConvertPatchVersionToString(text, 8, patch), kBufferTooSmall);

    // The byte at index 7 is replaced by a space, whatever it holds: the 'x' does not reach the
    // text. Ten characters and the terminator need 11 bytes.
    const std::uint8_t build[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'x', 'H', 'I'};
    ASSERT_EQ(ConvertPatchBuildToString(text, 11, build), kOk);
    EXPECT_STREQ(text, "ABCDEFG HI");
    EXPECT_EQ(ConvertPatchBuildToString(text, 10, build), kBufferTooSmall);
    EXPECT_EQ(ConvertPatchBuildToString(text, 11, nullptr), kNullPointer);

    ASSERT_EQ(ConvertChipVersionToString(text, 3, 0xB0), kOk);
    EXPECT_STREQ(text, "B0");
    EXPECT_EQ(ConvertChipVersionToString(text, 2, 0xB0), kBufferTooSmall);

    // "CX" and a number padded to five digits give 7 characters, so 8 bytes are just enough; 805
    // becomes "00805".
    ASSERT_EQ(ConvertChipCodeToString(text, 8, 20562, nullptr), kOk);
    EXPECT_STREQ(text, "CX20562");
    ASSERT_EQ(ConvertChipCodeToString(text, sizeof text, 805, nullptr), kOk);
    EXPECT_STREQ(text, "CX00805");
    ASSERT_EQ(ConvertChipCodeToString(text, sizeof text, 20562, "A1"), kOk);
    EXPECT_STREQ(text, "CX20562-A1");
    EXPECT_EQ(ConvertChipCodeToString(text, 8, 20562, "A1"), kBufferTooSmall);  // minimum 7 + 2
    ErrorLines errors;
    // Nine bytes pass the minimum check, so the failure comes from the formatting step and gives a
    // different code from the 8-byte case above.
    EXPECT_EQ(ConvertChipCodeToString(text, 9, 20562, "A1"), kSystemError);  // "CX20562-A1" needs 11
    EXPECT_TRUE(errors.Contains("DoDudurEreVozice::ConvertChipVersionToString(sprintf_s)"));
}

TEST(DeviceCopyStringTest, TextMustBeShorterThanTheBuffer) {
    ErrorLines errors;
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // Ten characters in 10 bytes leave no room for the terminator. The text is refused whole and
    // not cut short, and the caller's name given as the last argument ends up in the error line.
    EXPECT_EQ(DeviceCopyString(buffer, 10, "0123456789", "DoDudurEreVoz20562::DeviceGetChipCodeString"), kSystemError);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(buffer[10], '#');
    EXPECT_TRUE(errors.Contains("DeviceCopyString(strncpy_s): DoDudurEreVoz20562::DeviceGetChipCodeString"));

    ASSERT_EQ(DeviceCopyString(buffer, 11, "0123456789", nullptr), kOk);
    EXPECT_STREQ(buffer, "0123456789");
    EXPECT_EQ(DeviceCopyString(nullptr, 11, "x", nullptr), kNullBuffer);
    EXPECT_EQ(DeviceCopyString(buffer, 0, "x", nullptr), kZeroBufferSize);
    EXPECT_EQ(DeviceCopyString(buffer, 11, nullptr, nullptr), kNullPointer);
}

// Looks up the endpoint name for vendor 0x1209 and product 0x00AB in a list of endpoints that each
// test sets on the machine.
class TerminalType : public ::testing::Test {
protected:
    // A null id gives an endpoint that reports no id text, while its form factor is still present.
    static os::AudioEndpoint Endpoint(const char16_t* id, std::uint32_t formFactor) {
        os::AudioEndpoint e;
        e.hasDeviceIdText = id != nullptr;
        if (id) e.deviceIdText = id;
        e.hasFormFactor = true;
        e.formFactor = formFactor;
        return e;
    }
    // The longest names, "Headphones" and "Microphone", fill 11 bytes with their terminator, so
    // index 11 must keep its fill. strnlen keeps the read within those 11 bytes even if no
    // terminator was written.
    std::string Name(ResultCode expected) {
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(GetTerminalTypeName(0x1209, 0x00AB, buffer), expected);
        EXPECT_EQ(buffer[11], '#');  // 11 bytes at most
        return std::string(buffer, strnlen(buffer, 11));
    }
    sim::Machine machine;
    os::ScopedInstall installed{machine};
};

TEST_F(TerminalType, FormFactorOfTheDevicesEndpointGivesTheName) {
    const struct { std::uint32_t formFactor; const char* name; } cases[] = {
        {1, "Speakers"}, {2, "Line"}, {3, "Headphones"}, {4, "Microphone"},
        {5, "Headset"}, {6, "Handset"}, {7, "Unknown"}, {0, "Unknown"},
    };
    for (const auto& c : cases) {
        // The two endpoints that must be skipped come first and carry form factors 1 and 2, so
        // taking either would give "Speakers" or "Line". The wanted id has text before and after
        // the vendor and product part, so the match cannot be on the whole id.
        machine.SetAudioEndpoints({
            Endpoint(nullptr, 1),                                                  // no id text: passed over
            Endpoint(u"{0.0.0.00000000}.{USB\\VID_1209&PID_00AC}", 2),             // another product
            Endpoint(u"{0.0.0.00000000}.{SWD\\MMDEVAPI\\USB\\VID_1209&PID_00AB&MI_00}", c.formFactor),
        });
        EXPECT_EQ(Name(kOk), c.name) << c.formFactor;
    }
}

TEST_F(TerminalType, NoEndpointOfTheDeviceGivesThreeAndAFailedEnumerationEight) {
    machine.SetAudioEndpoints({Endpoint(u"USB\\VID_1209&PID_00AC", 3)});
    EXPECT_EQ(Name(kDeviceNotFound), "");
    // A failed enumeration must be told apart from a finished one that found nothing, hence the
    // second code; in both cases the name is left empty.
    machine.SetAudioEnumerationFails(true);
    EXPECT_EQ(Name(kInvalidHandle), "");
    EXPECT_EQ(GetTerminalTypeName(0x1209, 0x00AB, nullptr), kNullBuffer);
}

}  // namespace
}  // namespace quillon
