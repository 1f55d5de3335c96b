// SPDX-License-Identifier: MIT
// Device-change notifications of the simulated machine, plugs and unplugs scheduled in virtual
// time, the headset that reboots when reset, and the bench profile's box.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "os/trace_os.h"
#include "quillon/quillon.h"
#include "sim/machine.h"
#include "sim/models/bench_profile.h"
#include "sim/models/cape_headset.h"
#include "sim/models/cape_spi_flash.h"
#include "sim/models/scripted_device.h"
#include "sim/profiles.h"
#include "sim_interface.h"

namespace quillon::sim {
namespace {

namespace err = os::err;
using os::Handle;
using os::kInvalidHandle;

const std::u16string kCol1 = u"\\\\?\\hid#vid_1209&pid_0001&col01#7&1a&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const std::u16string kCol2 = u"\\\\?\\hid#vid_1209&pid_0001&col02#7&1a&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}";

class DeviceChanges : public ::testing::Test {
protected:
    void SetUp() override {
        machine.AddInterface(MakeInterface(kCol1, device, 0));
        machine.AddInterface(MakeInterface(kCol2, device, 1));
        event = os.CreateEvent(false, false);
        notification = os.RegisterDeviceInterfaceNotification(os.HidD_GetHidGuid(), event);
        ASSERT_NE(notification, kInvalidHandle);
    }
    void TearDown() override {
        if (notification != kInvalidHandle) os.UnregisterDeviceInterfaceNotification(notification);
        os.CloseHandle(event);
    }
    // Every change queued now, as "+path" and "-path".
    std::vector<std::u16string> Take() {
        std::vector<std::u16string> seen;
        os::DeviceInterfaceChange change;
        while (os.GetDeviceInterfaceChange(notification, &change)) seen.push_back((change.arrival ? u"+" : u"-") + change.path);
        EXPECT_EQ(os.GetLastError(), err::kNoMoreItems);
        return seen;
    }

    Machine machine;
    os::Os& os = machine;
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    Handle event = kInvalidHandle, notification = kInvalidHandle;
};

TEST_F(DeviceChanges, EachInterfaceIsReportedGoingAndComingInOrder) {
    EXPECT_TRUE(Take().empty());  // what was there at the registration is not news
    EXPECT_EQ(os.WaitForSingleObject(event, 0), os::kWaitTimeout);
    machine.UnplugDevice(*device);
    EXPECT_EQ(os.WaitForSingleObject(event, 0), os::kWaitObject0);
    machine.ReplugDevice(*device);
    machine.CutPower();
    EXPECT_EQ(Take(), (std::vector<std::u16string>{u"-" + kCol1, u"-" + kCol2, u"+" + kCol1, u"+" + kCol2,
                                                    u"-" + kCol1, u"-" + kCol2}));
    EXPECT_EQ(device->UnplugCount(), 1);  // the power cut is a removal the model is not told of

    // Gone with its handle: nothing is queued any more, and the handle is refused.
    ASSERT_TRUE(os.UnregisterDeviceInterfaceNotification(notification));
    machine.ReplugDevice(*device);
    os::DeviceInterfaceChange change;
    EXPECT_FALSE(os.GetDeviceInterfaceChange(notification, &change));
    EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
    EXPECT_FALSE(os.CloseHandle(notification));
    notification = kInvalidHandle;
}

TEST_F(DeviceChanges, RegistrationIsRefusedForAnotherClassOrWithoutAnEvent) {
    os::Guid other = os.HidD_GetHidGuid();
    other.data1 ^= 1;
    EXPECT_EQ(os.RegisterDeviceInterfaceNotification(other, event), kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), err::kNotSupported);
    EXPECT_EQ(os.RegisterDeviceInterfaceNotification(os.HidD_GetHidGuid(), 0x4321), kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
    machine.FailCall(Call::RegisterDeviceInterfaceNotification, err::kNotEnoughMemory);
    EXPECT_EQ(os.RegisterDeviceInterfaceNotification(os.HidD_GetHidGuid(), event), kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), err::kNotEnoughMemory);
}

TEST_F(DeviceChanges, AWaitOnTheEventRunsTheClockToTheNextScheduledChange) {
    machine.ScheduleDeviceChange(*device, 5'000'000, Machine::DeviceChange::Unplug);
    machine.ScheduleDeviceChange(*device, 9'000'000, Machine::DeviceChange::Plug);
    // A wait shorter than the schedule times out with the clock moved by exactly its length.
    const std::uint64_t start = machine.NowMicros();
    EXPECT_EQ(os.WaitForSingleObject(event, 1000), os::kWaitTimeout);
    EXPECT_EQ(machine.NowMicros(), start + 1'000'000);
    // An unlimited one ends at the unplug, in virtual time: no real waiting.
    const auto real = std::chrono::steady_clock::now();
    EXPECT_EQ(os.WaitForSingleObject(event, os::kInfinite), os::kWaitObject0);
    EXPECT_EQ(machine.NowMicros(), 5'000'000u);
    EXPECT_EQ(Take(), (std::vector<std::u16string>{u"-" + kCol1, u"-" + kCol2}));
    EXPECT_EQ(os.WaitForSingleObject(event, 10'000), os::kWaitObject0);
    EXPECT_EQ(machine.NowMicros(), 9'000'000u);
    EXPECT_EQ(Take(), (std::vector<std::u16string>{u"+" + kCol1, u"+" + kCol2}));
    EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(2));
    EXPECT_EQ(device->UnplugCount(), 1);
    EXPECT_EQ(device->PlugCount(), 1);
}

TEST_F(DeviceChanges, ASessionThatEndsWithItsScheduleSaysSoInsteadOfWaiting) {
    machine.ScheduleDeviceChange(*device, 2'000'000, Machine::DeviceChange::PowerCut);
    machine.SetDeviceChangesEnd(true);
    os::DeviceInterfaceChange change;
    EXPECT_FALSE(os.GetDeviceInterfaceChange(notification, &change));
    EXPECT_EQ(os.GetLastError(), err::kNoMoreItems);  // the power cut is still to come
    EXPECT_EQ(os.WaitForSingleObject(event, os::kInfinite), os::kWaitObject0);
    ASSERT_TRUE(os.GetDeviceInterfaceChange(notification, &change));
    ASSERT_TRUE(os.GetDeviceInterfaceChange(notification, &change));
    EXPECT_EQ(device->UnplugCount(), 0);
    // The schedule has run out: the end is told at once, and no wait blocks any more.
    EXPECT_FALSE(os.GetDeviceInterfaceChange(notification, &change));
    EXPECT_EQ(os.GetLastError(), err::kHandleEof);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(os.WaitForSingleObject(event, os::kInfinite), os::kWaitObject0);
}

TEST_F(DeviceChanges, TheTraceDecoratorForwardsThem) {
    std::ostringstream sink;
    os::TraceOs traced(machine, sink);
    const Handle e = traced.CreateEvent(false, false);
    const Handle n = traced.RegisterDeviceInterfaceNotification(traced.HidD_GetHidGuid(), e);
    ASSERT_NE(n, kInvalidHandle);
    machine.UnplugDevice(*device);
    os::DeviceInterfaceChange change;
    ASSERT_TRUE(traced.GetDeviceInterfaceChange(n, &change));
    EXPECT_FALSE(change.arrival);
    EXPECT_EQ(change.path, kCol1);
    EXPECT_TRUE(traced.UnregisterDeviceInterfaceNotification(n));
    traced.CloseHandle(e);
    EXPECT_EQ(sink.str(), "# quillon-trace 1\n");  // no report crossed it
}

// A headset made to reboot on reset leaves the bus just after the reset's answer and comes
// back, with its state, as a new device the host must open again.
TEST(RebootingHeadset, ResetMakesItLeaveAndComeBackWithItsState) {
    Machine machine;
    HeadsetOptions options;
    options.rebootMicros = 1'500'000;
    Headset h = AddHeadset(machine, options);
    os::ScopedInstall installed(machine);
    const Handle event = machine.CreateEvent(false, false);
    const Handle n = machine.RegisterDeviceInterfaceNotification(machine.HidD_GetHidGuid(), event);
    ASSERT_EQ(openDevice(0, 0), 0u);
    ASSERT_EQ(SetEQProfile(7), 0u);
    const std::uint64_t reset = machine.NowMicros();
    EXPECT_EQ(ResetDevice(), 0u);  // answered before it goes
    EXPECT_EQ(h.model->firmware().resetCount(), 1u);
    EXPECT_TRUE(machine.IsPresent(h.command));
    EXPECT_EQ(machine.WaitForSingleObject(event, os::kInfinite), os::kWaitObject0);
    EXPECT_FALSE(machine.IsPresent(h.command));
    EXPECT_LT(machine.NowMicros() - reset, 100'000u);
    EXPECT_NE(GetEQProfile(), 7u);  // the old handles are dead
    EXPECT_EQ(machine.WaitForSingleObject(event, os::kInfinite), os::kWaitObject0);
    EXPECT_TRUE(machine.IsPresent(h.command));
    EXPECT_GE(machine.NowMicros() - reset, 1'500'000u);
    closeDevice();
    ASSERT_EQ(openDevice(0, 0), 0u);
    EXPECT_EQ(GetEQProfile(), 7u);
    closeDevice();
    machine.UnregisterDeviceInterfaceNotification(n);
    machine.CloseHandle(event);
}

TEST(BenchProfile, TheBoxComesAndGoesOnItsScheduleAndThenEnds) {
    auto machine = MakeMachine("bench");
    ASSERT_NE(machine, nullptr);
    os::Os& os = *machine;
    // Nothing is on the bench before the first arrival.
    const Handle set = os.SetupDiGetClassDevs(os.HidD_GetHidGuid());
    os::DeviceInterfaceData data;
    EXPECT_FALSE(os.SetupDiEnumDeviceInterfaces(set, os.HidD_GetHidGuid(), 0, &data));
    os.SetupDiDestroyDeviceInfoList(set);

    const Handle event = os.CreateEvent(false, false);
    const Handle n = os.RegisterDeviceInterfaceNotification(os.HidD_GetHidGuid(), event);
    std::vector<std::pair<std::uint64_t, bool>> changes;  // (virtual ms, arrival) of each primary interface
    for (;;) {
        os::DeviceInterfaceChange change;
        if (!os.GetDeviceInterfaceChange(n, &change)) {
            if (os.GetLastError() == err::kHandleEof) break;
            ASSERT_EQ(os.WaitForSingleObject(event, os::kInfinite), os::kWaitObject0);
            continue;
        }
        if (change.path.find(u"col02") == std::u16string::npos)
            changes.emplace_back(machine->NowMicros() / 1000, change.arrival);
    }
    std::vector<std::pair<std::uint64_t, bool>> expected;
    for (const BenchAccessory& a : BenchBox()) {
        expected.emplace_back(static_cast<std::uint64_t>(a.plugSeconds * 1000), true);
        expected.emplace_back(static_cast<std::uint64_t>(a.unplugSeconds * 1000), false);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(changes, expected);
    os.UnregisterDeviceInterfaceNotification(n);
    os.CloseHandle(event);
}

}  // namespace
}  // namespace quillon::sim
