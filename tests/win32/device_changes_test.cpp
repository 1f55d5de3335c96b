// SPDX-License-Identifier: MIT
// Arrival and removal of device interfaces: a watch over the HID class that reports only
// changes (none on a machine where nothing is plugged in or out) and ends cleanly.
#include "win32_fixture.h"

#include <chrono>

namespace quillon::os::testing {
namespace {

TEST(Win32DeviceChanges, AWatchReportsNothingWhileNothingChangesAndEnds) {
    Os& os = Backend();
    const Handle event = os.CreateEvent(false, false);
    ASSERT_NE(event, kInvalidHandle);
    EXPECT_EQ(os.RegisterDeviceInterfaceNotification(os.HidD_GetHidGuid(), kInvalidHandle), kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), ERROR_INVALID_HANDLE);
    const Handle n = os.RegisterDeviceInterfaceNotification(os.HidD_GetHidGuid(), event);
    ASSERT_NE(n, kInvalidHandle) << os.GetLastError();
    // Longer than a poll: the interfaces there from the start are not reported as arrivals.
    EXPECT_EQ(os.WaitForSingleObject(event, 1200), kWaitTimeout);
    DeviceInterfaceChange change;
    EXPECT_FALSE(os.GetDeviceInterfaceChange(n, &change));
    EXPECT_EQ(os.GetLastError(), err::kNoMoreItems);
    EXPECT_FALSE(os.GetDeviceInterfaceChange(n, nullptr));
    EXPECT_EQ(os.GetLastError(), err::kInvalidParameter);
    // The watch's thread ends with it: at once, not after its next look.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(os.UnregisterDeviceInterfaceNotification(n));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_FALSE(os.UnregisterDeviceInterfaceNotification(kInvalidHandle));
    EXPECT_EQ(os.GetLastError(), ERROR_INVALID_HANDLE);
    os.CloseHandle(event);
}

}  // namespace
}  // namespace quillon::os::testing
