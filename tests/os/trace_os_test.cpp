// SPDX-License-Identifier: MIT
#include "os/trace_os.h"

#include <gtest/gtest.h>

#include <sstream>

#include "sim/machine.h"
#include "sim/models/scripted_device.h"

namespace quillon::os {
namespace {

constexpr char16_t kPath0[] = u"\\\\?\\hid#vid_1209&pid_0001&mi_03#primary";
constexpr char16_t kPath1[] = u"\\\\?\\hid#vid_1209&pid_0001&mi_04#second";

// Both interfaces of a test can share one device model; collection tells the model's reports for
// them apart.
sim::SimHidInterface Interface(const char16_t* path, std::shared_ptr<sim::DeviceModel> model, std::uint32_t collection) {
    sim::SimHidInterface i;
    i.devicePath = path;
    i.attributes = {0x1209, 0x0001, 0x0100};
    i.caps.inputReportByteLength = 62;
    i.caps.outputReportByteLength = 62;
    i.model = std::move(model);
    i.collection = collection;
    return i;
}

// The trace of a small exchange, timestamps from the virtual clock (1 ms per report).
TEST(TraceOsTest, RecordsEveryReportOfAnExchangeByteForByte) {
    sim::Machine machine;
    auto device = std::make_shared<sim::ScriptedDevice>();
    const sim::InterfaceId primary = machine.AddInterface(Interface(kPath0, device, 0));
    machine.AddInterface(Interface(kPath1, device, 1));
    std::ostringstream out;
    // The clock reads the same machine that TraceOs wraps, so a timestamp moves with simulated
    // reports and not with real time.
    TraceOs os(machine, out, [&] { return machine.NowMicros(); });

    // The further interface's query handle comes first but opens nothing for reports.
    const Handle query1 = os.CreateFile(kPath1, kAccessNone, kShareRead | kShareWrite, false);
    const Handle write = os.CreateFile(kPath0, kGenericWrite, kShareRead | kShareWrite, true);
    const Handle read = os.CreateFile(kPath0, kGenericRead, kShareRead | kShareWrite, true);
    ASSERT_NE(query1, kInvalidHandle);
    Overlapped ov;
    ov.event = os.CreateEvent(true, true);

    // Queued before the write, since the scripted device answers the next output report it
    // receives. The later read collects these two bytes.
    device->ReplyToNextOutput({{0x01, 0xab}});
    const std::uint8_t command[4] = {1, 2, 3, 4};
    ASSERT_FALSE(os.WriteFile(write, command, 4, nullptr, &ov));
    ASSERT_EQ(os.GetLastError(), err::kIoPending);
    ASSERT_EQ(os.WaitForSingleObject(ov.event, 100), kWaitObject0);
    ASSERT_TRUE(os.GetOverlappedResult(write, &ov, nullptr, false));

    std::uint8_t in[62] = {};
    ASSERT_FALSE(os.ReadFile(read, in, 62, nullptr, &ov));
    ASSERT_EQ(os.GetLastError(), err::kIoPending);
    ASSERT_EQ(os.WaitForSingleObject(ov.event, 100), kWaitObject0);
    std::uint32_t n = 0;
    ASSERT_TRUE(os.GetOverlappedResult(read, &ov, &n, false));
    // The buffer holds 62 bytes but the report has 2, and the trace line has to show just "01ab".
    ASSERT_EQ(n, 2u);

    device->QueueGetInputAnswer({3, 9, 9, 9});
    // The first byte goes in as the report number and the buffer comes back filled, so the trace
    // shows the answer 03090909 and not the request.
    std::uint8_t get[4] = {3};
    ASSERT_TRUE(os.HidD_GetInputReport(read, get, 4));

    // The write still starts normally and fails when it completes, so the trace gets an ERR line
    // with the error number, 31, in place of an OUT line.
    machine.FailWriteCompletion(1, err::kGenFailure);
    ASSERT_FALSE(os.WriteFile(write, command, 4, nullptr, &ov));
    ASSERT_EQ(os.WaitForSingleObject(ov.event, 100), kWaitObject0);
    ASSERT_FALSE(os.GetOverlappedResult(write, &ov, nullptr, false));
    EXPECT_EQ(os.GetLastError(), err::kGenFailure);  // the trace keeps the caller's error

    const std::uint8_t feature[2] = {5, 1};
    ASSERT_TRUE(os.HidD_SetFeature(write, feature, 2));

    // The further interface opened for reading becomes interface 1; its query handle shares the number.
    const Handle read1 = os.CreateFile(kPath1, kGenericRead, kShareRead | kShareWrite, false);
    // Sent to collection 1, the one kPath1 was registered with, so it reaches read1 and is traced
    // under interface 1.
    device->Send({2, 0x55}, 1);
    ASSERT_TRUE(os.ReadFile(read1, in, 62, &n, nullptr));
    device->QueueGetInputAnswer({4, 1});
    std::uint8_t get1[2] = {4};
    // Goes through the handle that was opened first and without access rights, yet the line
    // carries number 1, which its path received when read1 was opened.
    ASSERT_TRUE(os.HidD_GetInputReport(query1, get1, 2));

    // Reopened, the primary keeps number 0; a write on a synchronous handle is traced at once.
    ASSERT_TRUE(os.CloseHandle(write));
    const Handle write2 = os.CreateFile(kPath0, kGenericWrite, kShareRead | kShareWrite, false);
    ASSERT_TRUE(os.WriteFile(write2, command, 2, &n, nullptr));
    machine.Unplug(primary);
    // The write fails at once and takes no virtual time, so its line has the same 8000 as the
    // successful write before it.
    EXPECT_FALSE(os.WriteFile(write2, command, 2, &n, nullptr));
    EXPECT_EQ(os.GetLastError(), err::kDeviceNotConnected);
    // A read the host cancels and collects.
    const Handle read1b = os.CreateFile(kPath1, kGenericRead, kShareRead | kShareWrite, true);
    ASSERT_FALSE(os.ReadFile(read1b, in, 62, nullptr, &ov));
    ASSERT_TRUE(os.CancelIoEx(read1b, &ov));
    EXPECT_FALSE(os.GetOverlappedResult(read1b, &ov, &n, true));
    EXPECT_EQ(os.GetLastError(), err::kOperationAborted);

    // The first eight lines are 1000 microseconds apart, one step per report, including the failed
    // one. The last two failures, the unplugged write and the cancelled read, add no time.
    EXPECT_EQ(out.str(),
              "# quillon-trace 1\n"
              "1000 0 OUT 01020304\n"
              "2000 0 IN 01ab\n"
              "3000 0 GET 03090909\n"
              "4000 0 ERR OUT 31\n"
              "5000 0 FEAT 0501\n"
              "6000 1 IN 0255\n"
              "7000 1 GET 0401\n"
              "8000 0 OUT 0102\n"
              "8000 0 ERR OUT 1167\n"
              "8000 1 ERR IN 995\n");
}

TEST(TraceOsTest, WritesToAFileAndUsesAMonotonicClockByDefault) {
    sim::Machine machine;
    auto device = std::make_shared<sim::ScriptedDevice>();
    machine.AddInterface(Interface(kPath0, device, 0));
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // Opened before the decorator: still traced, under a number of its own.
    const Handle early = machine.CreateFile(kPath0, kGenericWrite, 3, false);
    {
        TraceOs os(machine, f);
        const std::uint8_t first[2] = {1, 1};
        // The decorator did not see this handle being opened, so it gives it number 0; the path
        // opened next through the decorator becomes 1.
        ASSERT_TRUE(os.WriteFile(early, first, 2, nullptr, nullptr));
        const Handle write = os.CreateFile(kPath0, kGenericWrite, 3, false);
        const std::uint8_t report[3] = {1, 0xFF, 0x0A};
        ASSERT_TRUE(os.WriteFile(write, report, 3, nullptr, nullptr));
        std::uint8_t get[2] = {7};
        EXPECT_FALSE(os.HidD_GetInputReport(write, get, 2));  // nothing scripted: the device refuses
    }
    // The decorator is gone by now but the FILE is still open: it belongs to the caller, who reads
    // it and closes it below.
    std::rewind(f);
    char line[128];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "# quillon-trace 1\n");
    unsigned long long t = 0;
    char rest[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    // The time cannot be predicted with the real clock, so it is parsed and left unchecked. The
    // limit of 63 characters leaves room for the terminator in rest.
    ASSERT_EQ(std::sscanf(line, "%llu %63[^\n]", &t, rest), 2);
    EXPECT_STREQ(rest, "0 OUT 0101");
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    ASSERT_EQ(std::sscanf(line, "%llu %63[^\n]", &t, rest), 2);
    // Each byte is written as two lowercase hex digits, so 1, 0xFF, 0x0A becomes 01ff0a with the
    // leading zeros kept.
    EXPECT_STREQ(rest, "1 OUT 01ff0a");
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    ASSERT_EQ(std::sscanf(line, "%llu %63[^\n]", &t, rest), 2);
    EXPECT_STREQ(rest, "1 ERR GET 31");
    // The header and three entries are the whole trace; closing the decorator adds no further
    // line.
    EXPECT_EQ(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
}

}  // namespace
}  // namespace quillon::os
