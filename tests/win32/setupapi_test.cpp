// SPDX-License-Identifier: MIT
// Enumeration of device interface classes through SetupAPI.
#include "win32_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace quillon::os::testing {
namespace {

// {4D1E55B2-F16F-11CF-88CB-001111000030}: the HID device interface class.
constexpr Guid kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

TEST(Win32SetupApi, HidGuidIsTheHidInterfaceClass) { EXPECT_EQ(Backend().HidD_GetHidGuid(), kHidClass); }

// Every present HID interface gives its path through the two-call protocol, and the walk ends
// with ERROR_NO_MORE_ITEMS. On a machine without HID devices the set is simply empty.
TEST(Win32SetupApi, HidClassWalkEndsWithNoMoreItems) {
    Os& os = Backend();
    const Handle set = os.SetupDiGetClassDevs(os.HidD_GetHidGuid());
    ASSERT_NE(set, kInvalidHandle);
    std::uint32_t index = 0;
    // The bound keeps a walk that never reports its end from running forever; the check of index
    // after the loop tells the two exits apart.
    for (; index < 256; ++index) {
        DeviceInterfaceData data;
        if (!os.SetupDiEnumDeviceInterfaces(set, kHidClass, index, &data)) break;
        EXPECT_EQ(data.interfaceClass, kHidClass);

        std::uint32_t required = 0;
        // The first call offers no buffer: it has to fail, yet still deliver the size in bytes,
        // terminator included.
        EXPECT_FALSE(os.SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required));
        EXPECT_EQ(os.GetLastError(), err::kInsufficientBuffer);
        // Two bytes would be the terminator alone, and an odd size could not be whole UTF-16
        // units.
        ASSERT_GT(required, 2u);
        ASSERT_EQ(required % 2, 0u);

        // Filled with 'x' so that the terminator found at the end below must have been written by
        // the call; a zeroed buffer would show one anyway.
        std::vector<char16_t> path(required / 2, u'x');
        // One unit short: of 100 bytes only 98 are offered, and the call must refuse instead of
        // cutting the path off.
        EXPECT_FALSE(os.SetupDiGetDeviceInterfaceDetail(set, data, path.data(), required - 2, nullptr));
        EXPECT_EQ(os.GetLastError(), err::kInsufficientBuffer);
        ASSERT_TRUE(os.SetupDiGetDeviceInterfaceDetail(set, data, path.data(), required, nullptr));
        EXPECT_EQ(path.back(), u'\0');
        // The first terminator must be the last unit, so the reported size fits the path exactly:
        // 100 bytes are 50 units, 49 of them text.
        EXPECT_EQ(std::u16string(path.data()).size(), path.size() - 1);
        EXPECT_EQ(std::u16string(path.data()).substr(0, 4), u"\\\\?\\");
    }
    EXPECT_LT(index, 256u);
    // Read before the set is destroyed, because later calls may replace the thread's last error
    // left by the enumeration that ended the loop.
    EXPECT_EQ(os.GetLastError(), err::kNoMoreItems);
    std::printf("HID interfaces present: %u\n", index);
    EXPECT_TRUE(os.SetupDiDestroyDeviceInfoList(set));
}

// Discovery's first look at each interface: a query handle with no access rights, then the
// attributes and the capabilities from the class driver.
TEST(Win32SetupApi, PresentHidInterfacesAnswerTheClassDriver) {
    Os& os = Backend();
    const Handle set = os.SetupDiGetClassDevs(kHidClass);
    ASSERT_NE(set, kInvalidHandle);
    for (std::uint32_t index = 0; index < 256; ++index) {
        DeviceInterfaceData data;
        if (!os.SetupDiEnumDeviceInterfaces(set, kHidClass, index, &data)) break;
        std::uint32_t required = 0;
        os.SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required);
        std::vector<char16_t> path(required / 2 + 1);
        ASSERT_TRUE(os.SetupDiGetDeviceInterfaceDetail(set, data, path.data(), required, nullptr));

        // Asking for no access rights lets the open succeed even for mice and keyboards, which
        // Windows keeps open for its own exclusive use.
        const Handle query = os.CreateFile(path.data(), kAccessNone, kShareRead | kShareWrite, false);
        ASSERT_NE(query, kInvalidHandle) << "interface " << index << " error " << os.GetLastError();
        HidAttributes attributes;
        ASSERT_TRUE(os.HidD_GetAttributes(query, &attributes));
        Handle preparsed = kInvalidHandle;
        ASSERT_TRUE(os.HidD_GetPreparsedData(query, &preparsed));
        HidCaps caps;
        EXPECT_TRUE(os.HidP_GetCaps(preparsed, &caps));
        EXPECT_NE(caps.usagePage, 0u);
        // The capabilities were copied into caps, so they stay usable below after the preparsed
        // data is freed.
        EXPECT_TRUE(os.HidD_FreePreparsedData(preparsed));
        std::printf("HID %04X:%04X version %04X usage %04X:%04X reports in %u out %u feature %u\n",
                    attributes.vendorId, attributes.productId, attributes.versionNumber, caps.usagePage, caps.usage,
                    caps.inputReportByteLength, caps.outputReportByteLength, caps.featureReportByteLength);
        // The call takes the size of its buffer in bytes: sizeof gives 254 for these 127 units.
        char16_t product[127] = {};
        if (os.HidD_GetProductString(query, product, sizeof(product))) {
            std::printf("  product \"%s\"\n", std::string(product, product + std::u16string(product).size()).c_str());
        }
        EXPECT_TRUE(os.CloseHandle(query));

        // A report handle as the library opens it: overlapped reading. Nothing moves the virtual
        // devices, so the read stays pending until it is cancelled.
        const Handle reader = os.CreateFile(path.data(), kGenericRead, kShareRead | kShareWrite, true);
        std::printf("  read handle: %s (error %u)\n", reader == kInvalidHandle ? "refused" : "open",
                    reader == kInvalidHandle ? os.GetLastError() : 0u);
        // A refusal is no failure of the test: the system may hold the device exclusively. The
        // query handle is closed by now, so nothing is left open when the loop goes on.
        if (reader == kInvalidHandle) continue;
        Overlapped ov;
        ov.event = os.CreateEvent(true, true);
        // A collection without input reports gives a length of 0; one byte then keeps the buffer
        // from being empty.
        std::vector<std::uint8_t> report(caps.inputReportByteLength ? caps.inputReportByteLength : 1);
        std::uint32_t n = 0;
        if (!os.ReadFile(reader, report.data(), static_cast<std::uint32_t>(report.size()), &n, &ov)) {
            EXPECT_EQ(os.GetLastError(), err::kIoPending);
            // Two outcomes need no cancelling: the read finished at once, or a report arrived
            // within the 20 ms. Only a timeout leaves a request in flight.
            if (os.WaitForSingleObject(ov.event, 20) == kWaitTimeout) {
                EXPECT_TRUE(os.CancelIoEx(reader, &ov));
                // Asked without waiting, the result must already be the abort. The Overlapped and
                // the buffer are locals of this loop round, so the system must be done with them
                // before the round ends.
                EXPECT_FALSE(os.GetOverlappedResult(reader, &ov, &n, false));
                EXPECT_EQ(os.GetLastError(), err::kOperationAborted);
                std::printf("  pending read cancelled\n");
            }
        }
        EXPECT_TRUE(os.CloseHandle(ov.event));
        EXPECT_TRUE(os.CloseHandle(reader));
    }
    EXPECT_TRUE(os.SetupDiDestroyDeviceInfoList(set));
}

// A class no device belongs to still gives a valid set, not the invalid handle. That it is empty
// shows only at index 0 of the enumeration, so callers must not take a valid set as a sign that
// something was found.
TEST(Win32SetupApi, ClassWithoutMembersIsAnEmptySet) {
    Os& os = Backend();
    const Guid nobody = {0x6A7E1C3D, 0x51B2, 0x4C8F, {0x9E, 0x10, 0x2D, 0x44, 0x7A, 0x01, 0xC3, 0x58}};
    const Handle set = os.SetupDiGetClassDevs(nobody);
    ASSERT_NE(set, kInvalidHandle);
    DeviceInterfaceData data;
    // Cleared first, so the code checked below must come from the enumeration and not from an
    // earlier call.
    os.SetLastError(0);
    EXPECT_FALSE(os.SetupDiEnumDeviceInterfaces(set, nobody, 0, &data));
    EXPECT_EQ(os.GetLastError(), err::kNoMoreItems);
    EXPECT_TRUE(os.SetupDiDestroyDeviceInfoList(set));
}

// The invalid handle is also what a failed SetupDiGetClassDevs gives, so a caller that carries on
// with it gets a plain refusal from the enumeration, the detail call and the destroy call.
TEST(Win32SetupApi, InvalidSetIsRefused) {
    Os& os = Backend();
    DeviceInterfaceData data;
    EXPECT_FALSE(os.SetupDiEnumDeviceInterfaces(kInvalidHandle, kHidClass, 0, &data));
    EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
    std::uint32_t required = 0;
    EXPECT_FALSE(os.SetupDiGetDeviceInterfaceDetail(kInvalidHandle, data, nullptr, 0, &required));
    EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
    EXPECT_FALSE(os.SetupDiDestroyDeviceInfoList(kInvalidHandle));
    EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
}

}  // namespace
}  // namespace quillon::os::testing
