// SPDX-License-Identifier: MIT
#include "sim/models/scripted_device.h"

#include <gtest/gtest.h>

#include "sim/machine.h"

namespace quillon::sim {
namespace {

namespace err = os::err;
using os::Handle;

// A scripted device behind one overlapped interface, with helpers that run one exchange.
class ScriptedDeviceTest : public ::testing::Test {
protected:
    // Plugs the scripted device in as an interface with 8-byte reports and opens it twice, once
    // for writing and once for reading, so that each helper has its own handle.
    void SetUp() override {
        SimHidInterface i;
        i.devicePath = u"\\\\?\\hid#scripted";
        i.caps.inputReportByteLength = 8;
        i.caps.outputReportByteLength = 8;
        i.model = device;
        machine.AddInterface(i);
        write = machine.CreateFile(i.devicePath.c_str(), os::kGenericWrite, 3, true);
        read = machine.CreateFile(i.devicePath.c_str(), os::kGenericRead, 3, true);
        ov.event = machine.CreateEvent(true, true);
    }

    // Writes one output report; returns the completion's error (0: success, kTimeout: none came).
    std::uint32_t Write(std::uint8_t id, std::uint8_t value) {
        const std::uint8_t report[8] = {id, value};
        // A write ends in one of three ways: done at once, refused at once, or pending. Only the
        // pending one goes on to the wait.
        if (machine.WriteFile(write, report, 8, nullptr, &ov)) return 0;
        if (machine.GetLastError() != err::kIoPending) return machine.GetLastError();
        if (machine.WaitForSingleObject(ov.event, 100) != os::kWaitObject0) {
            // The pending write still refers to `ov`, which the next exchange uses again, so it is
            // cancelled before returning.
            machine.CancelIo(write);
            return err::kTimeout;
        }
        return machine.GetOverlappedResult(write, &ov, nullptr, false) ? 0 : machine.GetLastError();
    }

    // Reads the input reports queued now (each read waits at most 100 ms).
    std::vector<Report> ReadAll() {
        std::vector<Report> reports;
        for (;;) {
            std::uint8_t in[8] = {};
            std::uint32_t n = 0;
            // A read that completes at once and one that is pending both go on to the same wait;
            // any other error ends the loop.
            if (!machine.ReadFile(read, in, 8, nullptr, &ov) && machine.GetLastError() != err::kIoPending) break;
            if (machine.WaitForSingleObject(ov.event, 100) != os::kWaitObject0) {
                // A read left pending would take a later report into a buffer that no longer
                // exists, and the next ReadAll would miss it.
                machine.CancelIo(read);
                break;
            }
            if (!machine.GetOverlappedResult(read, &ov, &n, false)) break;
            // Only the `n` bytes delivered are kept, so a two-byte scripted reply compares equal
            // to a two-byte Report and not to eight padded bytes.
            reports.emplace_back(in, in + n);
        }
        return reports;
    }

    Machine machine;
    // Shared with the machine through the interface's model, so tests can script and inspect the
    // device while it is plugged in.
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    Handle write = os::kInvalidHandle, read = os::kInvalidHandle;
    // Reads and writes share this one structure and its event, so only one operation may be in
    // flight; both helpers finish or cancel theirs before they return.
    os::Overlapped ov;
};

TEST_F(ScriptedDeviceTest, RepliesFollowTheirOutputReportsInOrder) {
    // One call scripts everything sent for one output report, here two input reports. An empty
    // list uses up a turn as well.
    device->ReplyToNextOutput({{1, 0xA1}, {1, 0xA2}});
    device->ReplyToNextOutput({});  // silence
    device->ReplyToNextOutput({{1, 0xC1}});
    EXPECT_EQ(Write(1, 1), 0u);
    EXPECT_EQ(ReadAll(), (std::vector<Report>{{1, 0xA1}, {1, 0xA2}}));
    EXPECT_EQ(Write(1, 2), 0u);
    EXPECT_TRUE(ReadAll().empty());
    EXPECT_EQ(Write(1, 3), 0u);
    EXPECT_EQ(ReadAll(), (std::vector<Report>{{1, 0xC1}}));
    EXPECT_EQ(device->OutputReports().size(), 3u);
    EXPECT_EQ(device->OutputReports()[2][1], 3);
}

TEST_F(ScriptedDeviceTest, HandlerAnswersWhenNoReplyIsScripted) {
    device->SetOutputHandler([](ScriptedDevice& d, std::uint32_t, const Report& r) {
        d.Send({r[0], static_cast<std::uint8_t>(r[1] + 1)});
    });
    // The scripted reply goes to the first write even though the handler was set earlier. The
    // second write finds no script left, so the handler answers 5 + 1 = 6.
    device->ReplyToNextOutput({{9, 9}});
    EXPECT_EQ(Write(1, 1), 0u);
    EXPECT_EQ(Write(1, 5), 0u);
    EXPECT_EQ(ReadAll(), (std::vector<Report>{{9, 9}, {1, 6}}));
}

TEST_F(ScriptedDeviceTest, ForeignReportsComeAheadOfTheNextReply) {
    // Three reports with id 0x22, each four bytes long and zero after the id.
    device->InjectForeignReports(3, 0x22, 4);
    device->ReplyToNextOutput({{1, 0x55}});
    EXPECT_EQ(Write(1, 1), 0u);
    EXPECT_EQ(ReadAll(), (std::vector<Report>{{0x22, 0, 0, 0}, {0x22, 0, 0, 0}, {0x22, 0, 0, 0}, {1, 0x55}}));
}

TEST_F(ScriptedDeviceTest, FailedWritesKeepTheirReplyForTheRetry) {
    device->ReplyToNextOutput({{1, 0x77}});
    // The numbers count write attempts from 1, retries included: attempt 1 fails, attempt 2 never
    // completes, attempt 3 takes the 0x77 reply and attempt 4 uses up 0x88 unseen.
    device->FailOutputCompletion(1, err::kGenFailure);
    device->DropOutputCompletion(2);
    device->SuppressReply(4);
    device->ReplyToNextOutput({{1, 0x88}});
    EXPECT_EQ(Write(1, 1), err::kGenFailure);
    EXPECT_EQ(Write(1, 1), err::kTimeout);
    EXPECT_TRUE(ReadAll().empty());
    EXPECT_EQ(Write(1, 1), 0u);  // the third attempt gets the reply
    EXPECT_EQ(ReadAll(), (std::vector<Report>{{1, 0x77}}));
    EXPECT_EQ(Write(1, 2), 0u);  // accepted, but the scripted answer is swallowed
    EXPECT_TRUE(ReadAll().empty());
    // Failed and dropped attempts are recorded too.
    EXPECT_EQ(device->OutputReports().size(), 4u);
}

TEST_F(ScriptedDeviceTest, GetInputAnswersQueueThenHandler) {
    device->QueueGetInputAnswer({3, 1, 2, 3, 4, 5, 6, 7, 8, 9});  // longer than the request: cut
    device->SetGetInputHandler([](std::uint32_t, std::uint8_t* buffer, std::size_t length) -> std::uint32_t {
        // Runs once the queued answer is used up. It accepts id 4 only, and its error code for id
        // 5 reaches the caller through GetLastError.
        if (buffer[0] != 4) return err::kInvalidParameter;
        std::fill(buffer + 1, buffer + length, 0xEE);
        return 0;
    });
    std::uint8_t buffer[8] = {3};
    ASSERT_TRUE(machine.HidD_GetInputReport(read, buffer, 8));
    EXPECT_EQ(Report(buffer, buffer + 8), (Report{3, 1, 2, 3, 4, 5, 6, 7}));
    buffer[0] = 4;
    ASSERT_TRUE(machine.HidD_GetInputReport(read, buffer, 8));
    EXPECT_EQ(buffer[7], 0xEE);
    buffer[0] = 5;
    EXPECT_FALSE(machine.HidD_GetInputReport(read, buffer, 8));
    EXPECT_EQ(machine.GetLastError(), err::kInvalidParameter);
    const auto received = device->ReceivedReports();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].kind, ScriptedDevice::Kind::GetInput);
    // Of a get-input request only the id is recorded, not the whole 8-byte buffer.
    EXPECT_EQ(received[2].data, Report{5});
    // An exact time can be expected because the clock is the simulated machine's, not the host's.
    EXPECT_EQ(received[1].atMicros, 1000u);
}

TEST_F(ScriptedDeviceTest, ModelIsToldWhenItsLastInterfaceLeaves) {
    SimHidInterface second;
    second.devicePath = u"\\\\?\\hid#scripted2";
    second.model = device;
    second.collection = 1;
    const InterfaceId id2 = machine.AddInterface(second);
    // Interface 0 is the one added in SetUp. The device still has its second interface, so it is
    // not told yet.
    machine.Unplug(0);
    EXPECT_EQ(device->UnplugCount(), 0);
    machine.Unplug(id2);
    EXPECT_EQ(device->UnplugCount(), 1);
    machine.Replug(id2);
    machine.Replug(0);
    // Two interfaces came back, but the device counts one plug.
    EXPECT_EQ(device->PlugCount(), 1);
}

}  // namespace
}  // namespace quillon::sim
