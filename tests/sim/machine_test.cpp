// SPDX-License-Identifier: MIT
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "sim/models/scripted_device.h"
#include "sim/profiles.h"
#include "sim_interface.h"
#include "temp_name.h"

namespace quillon::sim {
namespace {

namespace err = os::err;
using os::Handle;
using os::kInvalidHandle;

// Both paths carry the same vendor and product id and the HID interface class GUID that
// HidD_GetHidGuid asks for; they differ in the mi_ number and the instance part, so a test can
// tell the two interfaces apart by path alone.
constexpr char16_t kPath0[] = u"\\\\?\\hid#vid_1209&pid_0001&mi_03#7&1a&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr char16_t kPath1[] = u"\\\\?\\hid#vid_1209&pid_0001&mi_04#7&1b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// One USB device with two collections behind one scripted model.
class MachineTest : public ::testing::Test {
protected:
    // Both interfaces hang on the one scripted model, so UnplugDevice(*device) takes both away
    // while Unplug(secondary) takes one. The last argument is the collection index: the second
    // argument of device->Send picks the receiving interface by it, and ReceivedReports names it
    // again for a report going out.
    void SetUp() override {
        primary = machine.AddInterface(MakeInterface(kPath0, device, 0));
        secondary = machine.AddInterface(MakeInterface(kPath1, device, 1));
    }

    // The check inside is not fatal, so after a refused open the test goes on with kInvalidHandle.
    // The fixture closes no handles; a test that expects OpenHandleCount to be 0 has to close its
    // own.
    Handle Open(const char16_t* path, bool overlapped = true, std::uint32_t access = os::kGenericRead | os::kGenericWrite) {
        Handle h = machine.CreateFile(path, access, os::kShareRead | os::kShareWrite, overlapped);
        EXPECT_NE(h, kInvalidHandle);
        return h;
    }

    Machine machine;
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    // Filled in by SetUp. Tests use the ids where one collection is meant, as in
    // Unplug(secondary), IsPresent(primary) or a FailCall limited to an interface.
    InterfaceId primary = 0;
    InterfaceId secondary = 0;
};

// Time here is virtual: waits take milliseconds and NowMicros counts microseconds, so Sleep(3000)
// has to move the clock by exactly 3,000,000 without the test really pausing.
TEST_F(MachineTest, SleepAndUnsatisfiableWaitsAdvanceTheClockAtOnceByTheirTimeout) {
    const auto t0 = machine.NowMicros();
    machine.Sleep(3000);
    EXPECT_EQ(machine.NowMicros() - t0, 3'000'000u);

    // A mutex held by another thread: the 5000 ms wait times out without blocking.
    Handle mutex = machine.CreateMutex(false);
    // A handshake between the two threads: held tells the test that the owner has the mutex,
    // release tells the owner to let it go.
    std::atomic<bool> held{false}, release{false};
    // The owner has to be another thread, because the mutex is recursive: a wait by the thread
    // that already owns it would succeed at once instead of timing out.
    std::thread owner([&] {
        EXPECT_EQ(machine.WaitForSingleObject(mutex, os::kInfinite), os::kWaitObject0);
        held = true;
        while (!release) std::this_thread::yield();
        EXPECT_TRUE(machine.ReleaseMutex(mutex));
    });
    while (!held) std::this_thread::yield();
    // Taken after held was seen, so the owner's own wait is over and cannot blur the measured
    // difference.
    const auto t1 = machine.NowMicros();
    EXPECT_EQ(machine.WaitForSingleObject(mutex, 5000), os::kWaitTimeout);
    EXPECT_EQ(machine.NowMicros() - t1, 5'000'000u);
    // A release by a thread that is not the owner fails and leaves the mutex held; the owner's own
    // ReleaseMutex is still expected to succeed afterwards.
    EXPECT_FALSE(machine.ReleaseMutex(mutex));
    EXPECT_EQ(machine.GetLastError(), err::kNotOwner);
    // Set before the join, or the owner would spin forever and the join would never return.
    release = true;
    owner.join();
    // The owner released the mutex before it ended, so this wait gets a plain kWaitObject0 and not
    // kWaitAbandoned.
    EXPECT_EQ(machine.WaitForSingleObject(mutex, 5000), os::kWaitObject0);

    // An event nobody sets.
    Handle event = machine.CreateEvent(true, false);
    const auto t2 = machine.NowMicros();
    EXPECT_EQ(machine.WaitForSingleObject(event, 100), os::kWaitTimeout);
    EXPECT_EQ(machine.NowMicros() - t2, 100'000u);
    EXPECT_TRUE(machine.CloseHandle(event));
    EXPECT_TRUE(machine.CloseHandle(mutex));
}

// Code that spins on the counter would never finish if virtual time moved only in waits, so
// reading the counter has to cost time itself.
TEST_F(MachineTest, PerformanceCounterMovesOnSoABusyWaitEnds) {
    std::int64_t frequency = 0, start = 0, now = 0;
    ASSERT_TRUE(machine.QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency, 10'000'000);
    ASSERT_TRUE(machine.QueryPerformanceCounter(&start));
    int reads = 0;
    do {
        ASSERT_TRUE(machine.QueryPerformanceCounter(&now));
        ++reads;
    } while (now - start < frequency / 1000);
    // At 10,000,000 ticks a second one tick is 0.1 us, so a read that costs 1 us adds 10 ticks.
    // The loop ends at 10,000,000 / 1000 = 10,000 ticks, which takes 1000 reads.
    EXPECT_EQ(reads, 1000);  // 1 us per read
    EXPECT_EQ(now - start, frequency / 1000);
}

TEST_F(MachineTest, MutexIsRecursiveAndAbandonedWhenItsThreadEnds) {
    // Created as already owned by this thread, so the wait below makes a second level of
    // ownership. Two releases undo both, and the third finds no owner to release.
    Handle mutex = machine.CreateMutex(true);
    EXPECT_EQ(machine.WaitForSingleObject(mutex, 0), os::kWaitObject0);
    EXPECT_TRUE(machine.ReleaseMutex(mutex));
    EXPECT_TRUE(machine.ReleaseMutex(mutex));
    EXPECT_FALSE(machine.ReleaseMutex(mutex));
    EXPECT_EQ(machine.GetLastError(), err::kNotOwner);

    // The thread function is a lambda without captures, so what it needs travels through the void
    // pointer. The struct lives on this stack, which is long enough because the test waits for the
    // thread before it returns.
    struct Arg { Machine* m; Handle mutex; } arg{&machine, mutex};
    std::uint32_t id = 0;
    Handle thread = machine.CreateThread(0, [](void* p) -> std::uint32_t {
        auto* a = static_cast<Arg*>(p);
        // The thread ends without releasing the mutex it just took, which is what makes it
        // abandoned. The value returned is not read here; the next wait on the mutex shows that
        // the thread had it.
        return a->m->WaitForSingleObject(a->mutex, 0) == os::kWaitObject0 ? 7 : 1;
    }, &arg, &id);
    ASSERT_NE(thread, kInvalidHandle);
    EXPECT_NE(id, 0u);
    // The thread handle is signalled once the thread has ended. Without this wait the mutex could
    // still be free or properly owned when it is tried below.
    EXPECT_EQ(machine.WaitForSingleObject(thread, os::kInfinite), os::kWaitObject0);
    // An abandoned wait still hands over ownership, which is why the release after it succeeds.
    EXPECT_EQ(machine.WaitForSingleObject(mutex, 0), os::kWaitAbandoned);
    EXPECT_TRUE(machine.ReleaseMutex(mutex));
    EXPECT_TRUE(machine.CloseHandle(thread));
    EXPECT_TRUE(machine.CloseHandle(mutex));
}

TEST_F(MachineTest, AutoResetEventIsConsumedByOneWait) {
    // The first argument chooses manual reset, the second the initial state. Both events start
    // signalled, so they differ only in what a successful wait leaves behind.
    Handle automatic = machine.CreateEvent(false, true);
    Handle manual = machine.CreateEvent(true, true);
    EXPECT_EQ(machine.WaitForSingleObject(automatic, 0), os::kWaitObject0);
    EXPECT_EQ(machine.WaitForSingleObject(automatic, 0), os::kWaitTimeout);
    EXPECT_EQ(machine.WaitForSingleObject(manual, 0), os::kWaitObject0);
    EXPECT_EQ(machine.WaitForSingleObject(manual, 0), os::kWaitObject0);
    EXPECT_TRUE(machine.ResetEvent(manual));
    EXPECT_EQ(machine.WaitForSingleObject(manual, 0), os::kWaitTimeout);
    // The earlier wait used up the initial signal, so a new SetEvent is needed before a wait can
    // succeed again.
    EXPECT_TRUE(machine.SetEvent(automatic));
    EXPECT_EQ(machine.WaitForSingleObject(automatic, 0), os::kWaitObject0);
}

TEST_F(MachineTest, UnknownHandlesFailWithInvalidHandle) {
    EXPECT_FALSE(machine.CloseHandle(0x12345));
    EXPECT_EQ(machine.GetLastError(), err::kInvalidHandle);
    EXPECT_EQ(machine.WaitForSingleObject(0x12345, 0), os::kWaitFailed);
    EXPECT_EQ(machine.GetLastError(), err::kInvalidHandle);
    Handle event = machine.CreateEvent(true, false);
    EXPECT_TRUE(machine.CloseHandle(event));
    // A closed handle is as unknown as one that never existed: the second close fails with the
    // same error as the made-up value above.
    EXPECT_FALSE(machine.CloseHandle(event));
    EXPECT_EQ(machine.GetLastError(), err::kInvalidHandle);
    EXPECT_EQ(machine.OpenHandleCount(), 0u);
}

TEST_F(MachineTest, LastErrorBelongsToTheCallingThread) {
    machine.SetLastError(1234);
    std::thread other([&] {
        // A new thread starts with its own last error of 0 and does not see the 1234 set outside.
        // Its 99 in turn must not show up in the outer thread after the join.
        EXPECT_EQ(machine.GetLastError(), 0u);
        machine.SetLastError(99);
    });
    other.join();
    EXPECT_EQ(machine.GetLastError(), 1234u);
}

// --- enumeration and queries -----------------------------------------------------------------------
TEST_F(MachineTest, EnumerationAndTwoCallDetailProtocol) {
    const os::Guid hid = machine.HidD_GetHidGuid();
    Handle set = machine.SetupDiGetClassDevs(hid);
    ASSERT_NE(set, kInvalidHandle);
    // Done after the set was taken and before it is walked, so both interfaces must still be
    // listed even though one has left.
    machine.Unplug(secondary);  // the set is a snapshot taken before
    os::DeviceInterfaceData data;
    for (std::uint32_t index = 0; index < 2; ++index) {
        ASSERT_TRUE(machine.SetupDiEnumDeviceInterfaces(set, hid, index, &data)) << index;
        std::uint32_t required = 0;
        // The first call has no buffer: it fails on purpose and reports the size needed. The
        // second call, with a buffer of that size, returns the path.
        EXPECT_FALSE(machine.SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required));
        EXPECT_EQ(machine.GetLastError(), err::kInsufficientBuffer);
        const std::u16string expected = index == 0 ? kPath0 : kPath1;
        // The size is in bytes and includes the terminator: a path of n UTF-16 units needs (n + 1)
        // * 2.
        EXPECT_EQ(required, (expected.size() + 1) * 2);
        // The boundary case: room for all characters but not for the terminator, so two bytes too
        // few. It must be refused like the missing buffer.
        std::vector<char16_t> small(expected.size());
        EXPECT_FALSE(machine.SetupDiGetDeviceInterfaceDetail(set, data, small.data(), required - 2, &required));
        EXPECT_EQ(machine.GetLastError(), err::kInsufficientBuffer);
        std::vector<char16_t> path(required / 2);
        // The pointer for the required size may be null once the caller knows the size.
        ASSERT_TRUE(machine.SetupDiGetDeviceInterfaceDetail(set, data, path.data(), required, nullptr));
        EXPECT_EQ(std::u16string(path.data()), expected);
    }
    // An index past the last entry is how a caller learns that the enumeration is over, so the
    // error has to be kNoMoreItems and not a general failure.
    EXPECT_FALSE(machine.SetupDiEnumDeviceInterfaces(set, hid, 2, &data));
    EXPECT_EQ(machine.GetLastError(), err::kNoMoreItems);
    // The unplugged interface is listed but cannot be opened.
    EXPECT_EQ(machine.CreateFile(kPath1, 0, 3, false), kInvalidHandle);
    EXPECT_EQ(machine.GetLastError(), err::kFileNotFound);
    // The refused CloseHandle must not use up the set: the proper destroy call right after it
    // still succeeds, and a second destroy fails.
    EXPECT_FALSE(machine.CloseHandle(set));  // sets have their own destroy function
    EXPECT_TRUE(machine.SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(machine.SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(machine.GetLastError(), err::kInvalidHandle);

    // A set taken after the unplug holds one entry, so index 1 is already past the end.
    Handle later = machine.SetupDiGetClassDevs(hid);
    EXPECT_TRUE(machine.SetupDiEnumDeviceInterfaces(later, hid, 0, &data));
    EXPECT_FALSE(machine.SetupDiEnumDeviceInterfaces(later, hid, 1, &data));
    EXPECT_EQ(machine.GetLastError(), err::kNoMoreItems);
    EXPECT_TRUE(machine.SetupDiDestroyDeviceInfoList(later));
}

TEST_F(MachineTest, AttributesCapsAndStringsThroughAQueryHandle) {
    EXPECT_EQ(machine.CreateFile(u"\\\\?\\hid#missing", 0, 3, false), kInvalidHandle);
    EXPECT_EQ(machine.GetLastError(), err::kFileNotFound);
    // Opened without any access rights. That is enough to ask for attributes, capabilities and
    // strings, but not to transfer reports, as the refused write at the end shows.
    Handle q = Open(kPath0, false, os::kAccessNone);
    os::HidAttributes attributes;
    ASSERT_TRUE(machine.HidD_GetAttributes(q, &attributes));
    EXPECT_EQ(attributes.vendorId, 0x1209);
    EXPECT_EQ(attributes.productId, 0x0001);
    EXPECT_EQ(attributes.versionNumber, 0x0100);
    Handle preparsed = kInvalidHandle;
    // The preparsed data is a handle of its own with its own release function. Once freed,
    // HidP_GetCaps refuses it, though the file handle stays usable.
    ASSERT_TRUE(machine.HidD_GetPreparsedData(q, &preparsed));
    os::HidCaps caps;
    ASSERT_TRUE(machine.HidP_GetCaps(preparsed, &caps));
    EXPECT_EQ(caps.usagePage, 0xFF53);
    // The same 62 bytes that the report tests use for their buffers; a read with a smaller buffer
    // on this collection is refused.
    EXPECT_EQ(caps.inputReportByteLength, 62);
    EXPECT_TRUE(machine.HidD_FreePreparsedData(preparsed));
    EXPECT_FALSE(machine.HidP_GetCaps(preparsed, &caps));

    char16_t text[127];
    // String sizes are given in bytes, so sizeof is right here although the array holds 16-bit
    // units.
    ASSERT_TRUE(machine.HidD_GetIndexedString(q, 41, text, sizeof text));
    EXPECT_EQ(std::u16string(text), u"CAPE_1.2.3");
    ASSERT_TRUE(machine.HidD_GetProductString(q, text, sizeof text));
    EXPECT_EQ(std::u16string(text), u"Quillon Headset");
    // A short buffer gets what fits, without a terminator.
    std::memset(text, 0xFF, sizeof text);
    // 8 bytes hold 4 UTF-16 units, so the text is cut to "Divo". The buffer was filled with 0xFF
    // first, so a terminator written behind the fourth unit would show as a changed text[4].
    ASSERT_TRUE(machine.HidD_GetManufacturerString(q, text, 8));
    EXPECT_EQ(std::u16string(text, 4), u"Divo");
    EXPECT_EQ(text[4], 0xFFFF);
    // Absent strings fail.
    EXPECT_FALSE(machine.HidD_GetSerialNumberString(q, text, sizeof text));
    EXPECT_EQ(machine.GetLastError(), err::kGenFailure);
    EXPECT_FALSE(machine.HidD_GetIndexedString(q, 42, text, sizeof text));
    EXPECT_EQ(machine.GetLastError(), err::kGenFailure);
    // A handle without access rights cannot carry reports.
    std::uint8_t report[62] = {1};
    os::Overlapped ov;
    EXPECT_FALSE(machine.WriteFile(q, report, 62, nullptr, &ov));
    EXPECT_EQ(machine.GetLastError(), err::kAccessDenied);
    EXPECT_TRUE(machine.CloseHandle(q));
    // The preparsed data was freed and the query handle closed, and the refused open left nothing
    // behind, so no handle may remain.
    EXPECT_EQ(machine.OpenHandleCount(), 0u);
}

TEST_F(MachineTest, InjectedCallFailuresCountPerInterface) {
    // The arguments after the error are how many matching calls pass first, how many then fail,
    // and the interface they must be on. With 0, 1 and secondary, the call on the primary neither
    // fails nor uses up the fault.
    machine.FailCall(Call::HidD_GetAttributes, err::kGenFailure, 0, 1, secondary);
    Handle q0 = Open(kPath0, false, 0);
    Handle q1 = Open(kPath1, false, 0);
    os::HidAttributes a;
    EXPECT_TRUE(machine.HidD_GetAttributes(q0, &a));
    EXPECT_FALSE(machine.HidD_GetAttributes(q1, &a));
    EXPECT_EQ(machine.GetLastError(), err::kGenFailure);
    EXPECT_TRUE(machine.HidD_GetAttributes(q1, &a));  // once only

    // With 1 as the number of calls to let through, the first CreateEvent succeeds and the second
    // fails.
    machine.FailCall(Call::CreateEvent, err::kNotEnoughMemory, 1);
    EXPECT_NE(machine.CreateEvent(true, true), kInvalidHandle);
    EXPECT_EQ(machine.CreateEvent(true, true), kInvalidHandle);
    EXPECT_EQ(machine.GetLastError(), err::kNotEnoughMemory);
    machine.FailCall(Call::WaitForSingleObject, err::kInvalidHandle);
    Handle e = machine.CreateEvent(true, true);
    // The event is created signalled, so the failure can only come from the injected fault; the
    // same wait succeeds once the fault is spent.
    EXPECT_EQ(machine.WaitForSingleObject(e, 10), os::kWaitFailed);
    EXPECT_EQ(machine.WaitForSingleObject(e, 10), os::kWaitObject0);

    // A failing release reports the error but the object is gone.
    const std::size_t open = machine.OpenHandleCount();
    machine.FailCall(Call::CloseHandle, err::kGenFailure);
    // The handle is gone although the call reports failure, so a caller must not try again: the
    // second close below gets kInvalidHandle.
    EXPECT_FALSE(machine.CloseHandle(e));
    EXPECT_EQ(machine.GetLastError(), err::kGenFailure);
    EXPECT_EQ(machine.OpenHandleCount(), open - 1);
    EXPECT_FALSE(machine.CloseHandle(e));
    EXPECT_EQ(machine.GetLastError(), err::kInvalidHandle);
}

// --- overlapped report I/O ----------------------------------------------------------------------------
class ReportIoTest : public MachineTest {
protected:
    // The base SetUp has to run first, because the interfaces must be on the machine before their
    // paths can be opened. Reads and writes get separate handles, so a CancelIo on one leaves the
    // other's transfers alone.
    void SetUp() override {
        MachineTest::SetUp();
        write = Open(kPath0);
        read = Open(kPath0);
        // Manual reset and signalled from the start. Starting a transfer has to clear it: the
        // write that never completes times out on this very event.
        event = machine.CreateEvent(true, true);
        ov.event = event;
        out.fill(0);
        out[0] = 1;
        out[1] = 0x42;
    }

    // Starts a write and checks it is in flight.
    void StartWrite() {
        // A pending write is reported as a failed call with kIoPending, and asking for its result
        // without waiting gives kIoIncomplete. A failed assertion here leaves only this helper,
        // not the test that called it.
        ASSERT_FALSE(machine.WriteFile(write, out.data(), 62, nullptr, &ov));
        ASSERT_EQ(machine.GetLastError(), err::kIoPending);
        std::uint32_t n = 99;
        ASSERT_FALSE(machine.GetOverlappedResult(write, &ov, &n, false));
        ASSERT_EQ(machine.GetLastError(), err::kIoIncomplete);
    }

    Handle write = kInvalidHandle, read = kInvalidHandle, event = kInvalidHandle;
    // Belongs to the write started by StartWrite and is reused by the next one, so a write has to
    // be finished or cancelled before StartWrite runs again. A second write in flight needs its
    // own Overlapped.
    os::Overlapped ov;
    std::array<std::uint8_t, 62> out{};
};

TEST_F(ReportIoTest, WriteCompletesAfterOneExchangeLatency) {
    StartWrite();
    const auto t0 = machine.NowMicros();
    EXPECT_EQ(machine.WaitForSingleObject(event, 100), os::kWaitObject0);
    // The wait ends when the report is through, after 1000 us, and not after the allowed 100 ms:
    // the clock goes to the next thing that satisfies the wait.
    EXPECT_EQ(machine.NowMicros() - t0, 1000u);
    std::uint32_t n = 0;
    ASSERT_TRUE(machine.GetOverlappedResult(write, &ov, &n, false));
    EXPECT_EQ(n, 62u);
    ASSERT_EQ(device->OutputReports().size(), 1u);
    EXPECT_EQ(device->OutputReports()[0], Report(out.begin(), out.end()));
}

TEST_F(ReportIoTest, WriteThatNeverCompletesTimesOutAndIsCancelled) {
    // The fault sits in the device: it receives the report, but the write is never completed. The
    // drop set on the machine further down stops the report before the device sees it.
    device->DropOutputCompletion(1);
    StartWrite();
    const auto t0 = machine.NowMicros();
    EXPECT_EQ(machine.WaitForSingleObject(event, 100), os::kWaitTimeout);
    EXPECT_EQ(machine.NowMicros() - t0, 100'000u);
    ASSERT_TRUE(machine.CancelIo(write));
    // The cancel completes the write, so its event is signalled at once and a wait of 0 is enough.
    // The result is then kOperationAborted with no bytes transferred.
    EXPECT_EQ(machine.WaitForSingleObject(event, 0), os::kWaitObject0);
    std::uint32_t n = 99;
    EXPECT_FALSE(machine.GetOverlappedResult(write, &ov, &n, false));
    EXPECT_EQ(machine.GetLastError(), err::kOperationAborted);
    EXPECT_EQ(n, 0u);
    // The machine's own fault: the report does not reach the device at all.
    machine.DropWriteCompletion(1);
    StartWrite();
    EXPECT_EQ(machine.WaitForSingleObject(event, 100), os::kWaitTimeout);
    EXPECT_TRUE(machine.CancelIoEx(write, &ov));
    // The first cancel already ended the write, so a second one finds nothing pending and says so
    // with kNotFound.
    EXPECT_FALSE(machine.CancelIoEx(write, &ov));
    EXPECT_EQ(machine.GetLastError(), err::kNotFound);
    // Still the one report from the first half: the write dropped by the machine left no trace in
    // the device.
    EXPECT_EQ(device->OutputReports().size(), 1u);
}

TEST_F(ReportIoTest, WriteCompletionErrorsReachTheCaller) {
    // Two cases put the fault in the machine and two in the device. The caller must see the same
    // behaviour for both: the write starts normally and the error comes with its completion.
    struct Case { bool byMachine; std::uint32_t error; };
    for (Case c : {Case{true, err::kGenFailure}, Case{false, err::kGenFailure}, Case{true, err::kDeviceNotConnected},
                   Case{false, err::kInvalidFunction}}) {
        if (c.byMachine) {
            // The 1 counts from now, so it means the next write, whatever was written in earlier
            // rounds of the loop.
            machine.FailWriteCompletion(1, c.error);
        } else {
            device->FailOutputCompletion(1, c.error);
        }
        StartWrite();
        EXPECT_EQ(machine.WaitForSingleObject(event, 100), os::kWaitObject0);
        std::uint32_t n = 99;
        EXPECT_FALSE(machine.GetOverlappedResult(write, &ov, &n, false));
        EXPECT_EQ(machine.GetLastError(), c.error);
        EXPECT_EQ(n, 0u);
    }
    // The next write goes through.
    StartWrite();
    std::uint32_t n = 0;
    // With the last argument true the call itself waits for the completion, so no separate wait on
    // the event is needed.
    EXPECT_TRUE(machine.GetOverlappedResult(write, &ov, &n, true));
    EXPECT_EQ(n, 62u);
    // Two reports from the device's fault cases and one from the final good write make 3.
    EXPECT_EQ(device->OutputReports().size(), 3u);  // machine faults never reached the device
}

TEST_F(ReportIoTest, ReplyIsReadAfterTheWriteCompletesIntoABufferOfAtLeastTheReportLength) {
    Report reply(62, 0);
    reply[0] = 1;
    reply[1] = 0x42;
    reply[61] = 0x99;
    // The reply is tied to the write that comes next, so it has to be scripted before StartWrite.
    device->ReplyToNextOutput({reply});
    const auto t0 = machine.NowMicros();
    StartWrite();
    ASSERT_TRUE(machine.GetOverlappedResult(write, &ov, nullptr, true));
    os::Overlapped rov;
    rov.event = machine.CreateEvent(true, true);
    std::uint8_t in[62] = {};
    ASSERT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    ASSERT_EQ(machine.GetLastError(), err::kIoPending);
    EXPECT_EQ(machine.WaitForSingleObject(rov.event, 100), os::kWaitObject0);
    // The write takes 1000 us and the reply another 1000 us after it, since the reply does not set
    // out before the write is through.
    EXPECT_EQ(machine.NowMicros() - t0, 2000u);  // one report out, one report in
    std::uint32_t n = 0;
    ASSERT_TRUE(machine.GetOverlappedResult(read, &rov, &n, false));
    EXPECT_EQ(n, 62u);
    EXPECT_EQ(Report(in, in + 62), reply);

    // As on Windows, a buffer shorter than the collection's input reports is refused at once and
    // the report stays queued; a longer one takes the report.
    device->Send(reply);
    // One byte less than the 62 of the collection's input reports. The call fails at once and
    // never becomes pending, so there is nothing to wait for or cancel.
    std::uint8_t shortIn[61] = {};
    EXPECT_FALSE(machine.ReadFile(read, shortIn, sizeof shortIn, nullptr, &rov));
    EXPECT_EQ(machine.GetLastError(), err::kInvalidUserBuffer);
    std::uint8_t longIn[64] = {};
    ASSERT_FALSE(machine.ReadFile(read, longIn, sizeof longIn, nullptr, &rov));
    ASSERT_TRUE(machine.GetOverlappedResult(read, &rov, &n, true));
    // The count is the length of the report, 62, and not the 64 bytes of the buffer.
    EXPECT_EQ(n, 62u);
    EXPECT_EQ(Report(longIn, longIn + 62), reply);
}

TEST_F(ReportIoTest, ReadWithoutReportTimesOutAndCancelledReportStaysQueued) {
    os::Overlapped rov;
    rov.event = machine.CreateEvent(true, true);
    std::uint8_t in[62] = {};
    ASSERT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    const auto t0 = machine.NowMicros();
    // No report was sent, so the clock moves by the full timeout of 100 ms. The read stays pending
    // after that and has to be cancelled explicitly.
    EXPECT_EQ(machine.WaitForSingleObject(rov.event, 100), os::kWaitTimeout);
    EXPECT_EQ(machine.NowMicros() - t0, 100'000u);
    ASSERT_TRUE(machine.CancelIo(read));
    std::uint32_t n = 0;
    EXPECT_FALSE(machine.GetOverlappedResult(read, &rov, &n, false));
    EXPECT_EQ(machine.GetLastError(), err::kOperationAborted);

    // A read cancelled while its report is still on the bus leaves the report for the next read.
    device->Send(Report{2, 7});
    ASSERT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    // No virtual time has passed since the read was started, so the report is still on its way
    // when the read is cancelled. It must not be lost with the read.
    ASSERT_TRUE(machine.CancelIoEx(read, nullptr));
    ASSERT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    ASSERT_TRUE(machine.GetOverlappedResult(read, &rov, &n, true));
    // The count is that of the report sent, 2 bytes, although the buffer has room for 62.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(in[0], 2);
    EXPECT_EQ(in[1], 7);
}

// A flush drops the reports that have reached the host and keeps the reply of an exchange still
// on the bus, which the next read then gets.
TEST_F(ReportIoTest, FlushDropsWaitingReportsButNotAReplyStillOnTheBus) {
    device->Send(Report{2, 1});
    device->Send(Report{2, 2});
    // Sent only when the next write arrives, so it is not yet among the waiting reports when the
    // queue is flushed below.
    device->ReplyToNextOutput({Report{2, 3}});
    StartWrite();
    // Called while the write is still in flight: the two reports sent before are dropped, and the
    // reply to this write has yet to come.
    ASSERT_TRUE(machine.HidD_FlushQueue(read));
    ASSERT_TRUE(machine.GetOverlappedResult(write, &ov, nullptr, true));
    os::Overlapped rov;
    rov.event = machine.CreateEvent(true, true);
    std::uint8_t in[62] = {};
    std::uint32_t n = 0;
    ASSERT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    ASSERT_TRUE(machine.GetOverlappedResult(read, &rov, &n, true));
    EXPECT_EQ(Report(in, in + n), (Report{2, 3}));
    ASSERT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    EXPECT_EQ(machine.WaitForSingleObject(rov.event, 100), os::kWaitTimeout);  // nothing left
    machine.CancelIo(read);
    // Waits until the cancelled read is really over, because its Overlapped and its buffer live on
    // this stack and must not go before the transfer is done with them.
    machine.GetOverlappedResult(read, &rov, &n, true);

    machine.FailCall(sim::Call::HidD_FlushQueue, err::kGenFailure);
    EXPECT_FALSE(machine.HidD_FlushQueue(read));
    EXPECT_EQ(machine.GetLastError(), err::kGenFailure);
    // An invalid handle is reported as such, which differs from the injected fault on a good
    // handle just before.
    EXPECT_FALSE(machine.HidD_FlushQueue(kInvalidHandle));
    EXPECT_EQ(machine.GetLastError(), err::kInvalidHandle);
}

TEST_F(ReportIoTest, ReportsOnOneEndpointFollowEachOther) {
    device->Send(Report{1, 1});
    device->Send(Report{1, 2});
    os::Overlapped a, b;
    a.event = machine.CreateEvent(true, true);
    b.event = machine.CreateEvent(true, true);
    std::uint8_t inA[62], inB[62];
    ASSERT_FALSE(machine.ReadFile(read, inA, 62, nullptr, &a));
    ASSERT_FALSE(machine.ReadFile(read, inB, 62, nullptr, &b));
    // Waits for the later read first. Reports are handed out in order, so once the second is here
    // the first must be too, which the zero wait on the other event confirms.
    EXPECT_EQ(machine.WaitForSingleObject(b.event, 100), os::kWaitObject0);
    // The clock starts at 0 and opening handles costs no time. Both reports were sent at 0; they
    // take turns on the bus, so the first arrives at 1000 and the second at 2000.
    EXPECT_EQ(machine.NowMicros(), 2000u);
    EXPECT_EQ(machine.WaitForSingleObject(a.event, 0), os::kWaitObject0);
    EXPECT_EQ(inA[1], 1);
    EXPECT_EQ(inB[1], 2);
    // Two writes in flight: the second leaves when the first is through.
    StartWrite();
    os::Overlapped second;
    second.event = machine.CreateEvent(true, true);
    ASSERT_FALSE(machine.WriteFile(write, out.data(), 62, nullptr, &second));
    EXPECT_EQ(machine.WaitForSingleObject(second.event, 100), os::kWaitObject0);
    // The writes begin at 2000 and go one after the other: the first is through at 3000, the
    // second at 4000.
    EXPECT_EQ(machine.NowMicros(), 4000u);
}

TEST_F(ReportIoTest, ReportsGoToTheInterfaceOfTheirCollection) {
    Handle read1 = Open(kPath1);
    // The collection index decides which interface gets the report, not its first byte or the
    // order of sending. The report for collection 1 goes out first, yet a read on the primary
    // handle gets only its own.
    device->Send(Report{2, 1}, 1);
    device->Send(Report{1, 0}, 0);
    os::Overlapped rov;
    rov.event = machine.CreateEvent(true, true);
    std::uint8_t in[62] = {};
    std::uint32_t n = 0;
    ASSERT_FALSE(machine.ReadFile(read1, in, 62, nullptr, &rov));
    ASSERT_TRUE(machine.GetOverlappedResult(read1, &rov, &n, true));
    EXPECT_EQ(in[0], 2);
    ASSERT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    ASSERT_TRUE(machine.GetOverlappedResult(read, &rov, &n, true));
    EXPECT_EQ(in[0], 1);
}

TEST_F(ReportIoTest, UnplugEndsPendingIoAndKillsTheHandles) {
    os::Overlapped rov;
    rov.event = machine.CreateEvent(true, true);
    std::uint8_t in[62] = {};
    ASSERT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    // Keeps the write from completing by itself, so the unplug alone can end it.
    device->DropOutputCompletion(1);
    StartWrite();
    machine.UnplugDevice(*device);
    // Two interfaces went away, but they share one model, and it is told once.
    EXPECT_EQ(device->UnplugCount(), 1);
    // The unplug completes the pending transfers with an error, so the wait succeeds. The failure
    // shows only in the result, not in the wait.
    EXPECT_EQ(machine.WaitForSingleObject(rov.event, 100), os::kWaitObject0);
    std::uint32_t n = 0;
    EXPECT_FALSE(machine.GetOverlappedResult(read, &rov, &n, false));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    EXPECT_FALSE(machine.GetOverlappedResult(write, &ov, &n, false));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);

    // From here on new calls on the open handles fail at once with kDeviceNotConnected, while
    // opening the path again gives kFileNotFound, because the interface is no longer listed.
    EXPECT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    EXPECT_FALSE(machine.WriteFile(write, out.data(), 62, nullptr, &ov));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    os::HidAttributes a;
    EXPECT_FALSE(machine.HidD_GetAttributes(write, &a));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    EXPECT_FALSE(machine.HidD_GetInputReport(read, in, 62));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    EXPECT_EQ(machine.CreateFile(kPath0, os::kGenericRead, 3, true), kInvalidHandle);
    EXPECT_EQ(machine.GetLastError(), err::kFileNotFound);

    // Back on the bus: old handles stay dead, new ones work.
    machine.ReplugDevice(*device);
    EXPECT_EQ(device->PlugCount(), 1);
    // A handle belongs to the connection it was opened on. After a replug the caller has to open
    // the path again, even though the path is the same.
    EXPECT_FALSE(machine.HidD_GetAttributes(write, &a));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    Handle fresh = Open(kPath0, false, 0);
    EXPECT_TRUE(machine.HidD_GetAttributes(fresh, &a));
}

TEST_F(ReportIoTest, PowerCutKeepsTheModelUntoldAndStopsAnswering) {
    device->ReplyToNextOutput({Report{1, 1}});
    // The power goes once 1 report has reached the device. The write still completes, but the
    // reply scripted above does not arrive.
    machine.PowerCutAfterReports(1);
    StartWrite();
    os::Overlapped rov;
    rov.event = machine.CreateEvent(true, true);
    std::uint8_t in[62] = {};
    EXPECT_FALSE(machine.ReadFile(read, in, 62, nullptr, &rov));
    EXPECT_EQ(machine.GetLastError(), err::kIoPending);
    // The report reached the device and its write completed; the reply never arrives.
    EXPECT_TRUE(machine.GetOverlappedResult(write, &ov, nullptr, true));
    EXPECT_EQ(machine.WaitForSingleObject(rov.event, 100), os::kWaitObject0);
    EXPECT_FALSE(machine.GetOverlappedResult(read, &rov, nullptr, false));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    EXPECT_EQ(device->OutputReports().size(), 1u);
    // A power cut reaches the host as a removal, but the model gets no notice of it, unlike with
    // UnplugDevice. It is told when it is plugged in again.
    EXPECT_EQ(device->UnplugCount(), 0);
    EXPECT_FALSE(machine.IsPresent(primary));
    EXPECT_FALSE(machine.IsPresent(secondary));
    machine.ReplugDevice(*device);
    EXPECT_EQ(device->PlugCount(), 1);
}

TEST_F(ReportIoTest, UnplugAfterExchangesLetsTheLastOneComplete) {
    // The device leaves after its second exchange is complete, so both writes succeed and the one
    // after them is refused.
    machine.UnplugAfterExchanges(2);
    StartWrite();
    EXPECT_TRUE(machine.GetOverlappedResult(write, &ov, nullptr, true));
    StartWrite();
    EXPECT_TRUE(machine.GetOverlappedResult(write, &ov, nullptr, true));
    EXPECT_FALSE(machine.IsPresent(primary));
    EXPECT_EQ(device->UnplugCount(), 1);
    EXPECT_FALSE(machine.WriteFile(write, out.data(), 62, nullptr, &ov));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    // The refused write is not counted: it never became an exchange.
    EXPECT_EQ(machine.ExchangeCount(), 2u);
}

TEST_F(ReportIoTest, WithoutLatencyIoCompletesAtOnce) {
    // With no latency nothing becomes pending: WriteFile and ReadFile return true and fill in the
    // count directly. That path in a caller is not reached with the default latency.
    machine.SetExchangeLatencyMicros(0);
    device->ReplyToNextOutput({Report{1, 5}});
    std::uint32_t n = 0;
    ASSERT_TRUE(machine.WriteFile(write, out.data(), 62, &n, &ov));
    EXPECT_EQ(n, 62u);
    EXPECT_EQ(machine.WaitForSingleObject(event, 0), os::kWaitObject0);
    std::uint8_t in[62] = {};
    // No event is set, as the read is finished when the call returns. The clock must still stand
    // at 0 after both transfers.
    os::Overlapped rov;
    ASSERT_TRUE(machine.ReadFile(read, in, 62, &n, &rov));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(in[1], 5);
    EXPECT_EQ(machine.NowMicros(), 0u);
}

TEST_F(ReportIoTest, GetInputAndFeatureReportsAreAnsweredSynchronously) {
    device->QueueGetInputAnswer(Report{3, 0xAA, 0xBB});
    // The 2 counts calls from now: the first gets the queued answer, the second this fault. The
    // third fails as well, because no answer is left.
    device->FailGetInput(2, err::kGenFailure);
    // The first byte names the report asked for and has to be set before the call.
    std::uint8_t buffer[62] = {3};
    const auto t0 = machine.NowMicros();
    ASSERT_TRUE(machine.HidD_GetInputReport(read, buffer, 62));
    // The call waits for the answer itself and costs one exchange latency, 1000 us.
    EXPECT_EQ(machine.NowMicros() - t0, 1000u);
    EXPECT_EQ(buffer[1], 0xAA);
    EXPECT_FALSE(machine.HidD_GetInputReport(read, buffer, 62));
    EXPECT_EQ(machine.GetLastError(), err::kGenFailure);
    EXPECT_FALSE(machine.HidD_GetInputReport(read, buffer, 62));  // nothing scripted
    EXPECT_EQ(machine.GetLastError(), err::kGenFailure);

    const std::uint8_t feature[4] = {5, 1, 2, 3};
    ASSERT_TRUE(machine.HidD_SetFeature(write, feature, 4));
    std::uint8_t got[4] = {5};
    ASSERT_TRUE(machine.HidD_GetFeature(write, got, 4));
    EXPECT_EQ(std::memcmp(got, feature, 4), 0);
    // Feature reports are kept by their first byte: 5 was set and reads back unchanged, 6 was
    // never set and so cannot be read.
    got[0] = 6;
    EXPECT_FALSE(machine.HidD_GetFeature(write, got, 4));
}

// A device that reboots on command: it leaves the bus by itself and is back 50 ms later.
class RebootingModel : public DeviceModel {
public:
    // Leaves the bus while the report is being handled, so the write that carried the command
    // fails for the host. The return is scheduled in microseconds: 50'000 is 50 ms of virtual
    // time.
    WriteOutcome OnOutputReport(std::uint32_t, const std::uint8_t* report, std::size_t) override {
        if (report[1] == 0xDD) {
            port()->Disconnect();
            port()->Reconnect(50'000);
        }
        return {};
    }
    // Counts how often the machine tells the model that it was plugged in. It stays 0 when the
    // model comes back through its own port.
    void OnPlugged() override { ++plugs; }
    int plugs = 0;
};

TEST(MachineModelTest, ModelCanLeaveTheBusAndComeBackByItself) {
    Machine machine;
    auto model = std::make_shared<RebootingModel>();
    const InterfaceId id = machine.AddInterface(MakeInterface(kPath0, model, 0));
    Handle write = machine.CreateFile(kPath0, os::kGenericWrite, 3, false);
    const std::uint8_t reboot[2] = {1, 0xDD};
    // The handle is synchronous, so the loss of the device shows directly as the result of this
    // call.
    EXPECT_FALSE(machine.WriteFile(write, reboot, 2, nullptr, nullptr));
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    EXPECT_FALSE(machine.IsPresent(id));
    EXPECT_EQ(machine.CreateFile(kPath0, os::kGenericWrite, 3, false), kInvalidHandle);
    // One millisecond short of the 50 ms: the interface must still be away. The next millisecond
    // brings it back, which pins the moment of the return.
    machine.Sleep(49);
    EXPECT_FALSE(machine.IsPresent(id));
    machine.Sleep(1);
    EXPECT_TRUE(machine.IsPresent(id));
    EXPECT_EQ(model->plugs, 0);  // it knows
    EXPECT_FALSE(machine.WriteFile(write, reboot, 2, nullptr, nullptr));  // the old handle stays dead
    EXPECT_EQ(machine.GetLastError(), err::kDeviceNotConnected);
    EXPECT_NE(machine.CreateFile(kPath0, os::kGenericWrite, 3, false), kInvalidHandle);
}

// --- synchronous handles and threads --------------------------------------------------------------------------
// As on Windows, a read on a synchronous handle is out of reach of CancelIo and CancelIoEx: only
// a report (or the device leaving) ends it.
TEST_F(MachineTest, SynchronousReadCannotBeCancelled) {
    Handle read = Open(kPath1, false, os::kGenericRead);
    // Atomic because the test reads it while the reader is still running. The plain n and ok are
    // read only after the join.
    std::atomic<bool> finished{false};
    std::uint32_t n = 0;
    bool ok = false;
    std::thread reader([&] {
        std::uint8_t in[62];
        ok = machine.ReadFile(read, in, 62, &n, nullptr);
        finished = true;
    });
    // The pause makes the blocked read the likely case; before it starts there is nothing to cancel either.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The two calls answer differently: CancelIoEx finds nothing it can cancel and fails with
    // kNotFound, while CancelIo looks at the calling thread's own transfers and succeeds with
    // none.
    EXPECT_FALSE(machine.CancelIoEx(read, nullptr));
    EXPECT_EQ(machine.GetLastError(), err::kNotFound);
    EXPECT_TRUE(machine.CancelIo(read));  // nothing of this thread's to cancel
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(finished);
    // This report is what ends the read. Without it the reader would stay blocked and the join
    // would hang.
    device->Send(Report{2, 0x11}, 1);
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(n, 2u);
}

TEST_F(MachineTest, SynchronousReadReturnsAReportSentFromAnotherThread) {
    Handle read = Open(kPath1, false, os::kGenericRead);
    std::thread sender([&] {
        // Whether the read is already blocked or not, it gets the report; the pause only makes the
        // blocked path the likely one.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        device->Send(Report{2, 0x11, 0x22}, 1);
    });
    std::uint8_t in[62] = {};
    std::uint32_t n = 0;
    ASSERT_TRUE(machine.ReadFile(read, in, 62, &n, nullptr));
    sender.join();
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(in[2], 0x22);
}

// A reader thread as the library runs it: overlapped read, infinite wait, stopped by CancelIoEx.
TEST_F(MachineTest, ReaderThreadWithInfiniteWaitsGetsReportsAndStopsOnCancel) {
    // Shared by the test and its reader thread, which is why the flags and the counter are atomic.
    // It stays on this stack until the thread has been waited for.
    struct Reader {
        Machine* m;
        Handle file;
        Handle event;
        std::atomic<bool> stop{false};
        std::atomic<int> reports{0};
        std::atomic<bool> started{false};
    } r{&machine, Open(kPath1), machine.CreateEvent(true, true)};
    Handle thread = machine.CreateThread(0x40000, [](void* p) -> std::uint32_t {
        auto* r = static_cast<Reader*>(p);
        while (!r->stop) {
            // Made anew for each read, as is the buffer. That works because the loop does not go
            // round before the event says the read is over.
            os::Overlapped ov;
            ov.event = r->event;
            std::uint8_t in[62];
            // The result is left unread on purpose: whether the read is pending or already
            // complete, the event below tells when it has ended.
            r->m->ReadFile(r->file, in, 62, nullptr, &ov);
            r->started = true;
            if (r->m->WaitForSingleObject(r->event, os::kInfinite) != os::kWaitObject0) return 1;
            std::uint32_t n = 0;
            // A cancelled read signals the event too, but GetOverlappedResult then fails, so it is
            // not counted and the buffer is not looked at.
            if (r->m->GetOverlappedResult(r->file, &ov, &n, false) && in[0] == 2) ++r->reports;
        }
        return 0;
    }, &r, nullptr);
    ASSERT_NE(thread, kInvalidHandle);
    while (!r.started) std::this_thread::yield();
    // Both reports may be sent before the reader asks for the second one. They are queued, so
    // neither is lost.
    device->Send(Report{2, 1}, 1);
    device->Send(Report{2, 2}, 1);
    while (r.reports < 2) std::this_thread::yield();
    r.stop = true;
    while (!machine.CancelIoEx(r.file, nullptr)) std::this_thread::yield();
    EXPECT_EQ(machine.WaitForSingleObject(thread, os::kInfinite), os::kWaitObject0);
    EXPECT_EQ(r.reports, 2);
    EXPECT_TRUE(machine.CloseHandle(thread));
}

TEST_F(MachineTest, SynchronousWriteCompletesInsideTheCall) {
    Handle write = Open(kPath1, false, os::kGenericWrite);
    const std::uint8_t report[3] = {3, 1, 2};
    std::uint32_t n = 0;
    const auto t0 = machine.NowMicros();
    ASSERT_TRUE(machine.WriteFile(write, report, 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    // A write on a synchronous handle takes the same 1000 us as an overlapped one, but the time
    // passes inside the call.
    EXPECT_EQ(machine.NowMicros() - t0, 1000u);
    ASSERT_EQ(device->ReceivedReports().size(), 1u);
    // The model serves both interfaces and learns from the collection index which one a report
    // came through; the path opened here was added with index 1.
    EXPECT_EQ(device->ReceivedReports()[0].collection, 1u);
}

// --- system services -------------------------------------------------------------------------------------------
#ifndef _WIN32
// A machine's folder is named after its process; those of processes that have ended (killed
// before their machines went) are removed, the others kept.
TEST(MachineFolders, FoldersOfEndedProcessesAreRemoved) {
    namespace fs = std::filesystem;
    Machine m;
    const fs::path user = Machine::UserFolder();
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(m.WindowsDirectory().parent_path(), user);
    // rfind with position 0 can match only at the start, so this checks that the folder's name
    // begins with the process id and a dash.
    EXPECT_EQ(m.WindowsDirectory().filename().string().rfind(std::to_string(::getpid()) + "-", 0), 0u);
    const pid_t child = ::fork();
    // _exit ends the child at once, without running the exit handlers and stream flushes it
    // inherited from the test program.
    if (child == 0) ::_exit(0);
    // Until it is waited for, an ended child still occupies its process id. After this the id
    // belongs to no process of ours.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const fs::path ended = user / (std::to_string(child) + "-1");
    // Here the process id stands at the end of the name, so this is not a machine's folder and the
    // clean-up has to leave it alone.
    const fs::path other = user / ("not-a-machine-" + std::to_string(::getpid()));
    fs::create_directories(ended / "TEMP");
    // Puts a file two levels down, so the clean-up has to remove the folder with its contents and
    // not just an empty one.
    std::ofstream(ended / "TEMP" / "temp.ptc") << "left";
    fs::create_directories(other);
    Machine::RemoveFoldersOfEndedProcesses(user);
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::is_directory(m.WindowsDirectory()));
    EXPECT_TRUE(fs::is_directory(other));
    // Nothing else would remove this one, since the clean-up is expected to keep it.
    fs::remove_all(other);
}
#endif

TEST(MachineSystemTest, RegistryKeysMustExistAndValuesKeepTheirType) {
    Machine machine;
    Handle key = kInvalidHandle;
    const char* path = "SYSTEM\\CurrentControlSet\\Control\\usbflags\\120900010100";
    // Opening does not create a missing key: the test has to add it to the machine first.
    EXPECT_EQ(machine.RegOpenKeyEx(os::kHKeyLocalMachine, path, os::kKeyAllAccess, &key), err::kFileNotFound);
    machine.CreateRegistryKey(path);
    // The same path in lower case opens the key, so key names ignore case; the value name in lower
    // case further down does so too.
    ASSERT_EQ(machine.RegOpenKeyEx(os::kHKeyLocalMachine, "system\\currentcontrolset\\control\\usbflags\\120900010100",
                                   os::kKeyAllAccess, &key), err::kSuccess);
    std::uint8_t data[260];
    std::uint32_t size = sizeof data, type = 0;
    EXPECT_EQ(machine.RegQueryValueEx(key, "IgnoreHWSerNum", &type, data, &size), err::kFileNotFound);
    const std::uint8_t one[2] = {1, 2};
    EXPECT_EQ(machine.RegSetValueEx(key, "IgnoreHWSerNum", os::kRegBinary, one, 2), err::kSuccess);
    // The size goes in as the room in the buffer and comes out as the size of the value. With room
    // for 1 byte the 2-byte value gives kMoreData and a size of 2.
    size = 1;
    EXPECT_EQ(machine.RegQueryValueEx(key, "IgnoreHWSerNum", &type, data, &size), err::kMoreData);
    EXPECT_EQ(size, 2u);
    // The last call overwrote the size, so it is set again before the buffer is offered in full.
    size = sizeof data;
    EXPECT_EQ(machine.RegQueryValueEx(key, "ignorehwsernum", &type, data, &size), err::kSuccess);
    EXPECT_EQ(type, os::kRegBinary);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(machine.GetRegistryValue(path, "IgnoreHWSerNum"), (RegistryValue{os::kRegBinary, {1, 2}}));
    EXPECT_EQ(machine.RegDeleteValue(key, "IgnoreHWSerNum"), err::kSuccess);
    EXPECT_EQ(machine.RegDeleteValue(key, "IgnoreHWSerNum"), err::kFileNotFound);
    EXPECT_FALSE(machine.GetRegistryValue(path, "IgnoreHWSerNum"));
    EXPECT_EQ(machine.RegCloseKey(key), err::kSuccess);
    EXPECT_EQ(machine.RegCloseKey(key), err::kInvalidHandle);
}

TEST(MachineSystemTest, WindowsDirectoryIsATemporaryFolderRemovedWithTheMachine) {
    // Declared outside the block so that the path is still known after the machine is gone.
    std::filesystem::path dir;
    {
        Machine machine;
        char small[2];
        // With a buffer that is too small the result is the size needed, terminator included. With
        // enough room it is the length without the terminator, hence the difference of one checked
        // below.
        const std::uint32_t needed = machine.GetWindowsDirectory(small, sizeof small);
        std::vector<char> buffer(needed);
        const std::uint32_t length = machine.GetWindowsDirectory(buffer.data(), needed);
        EXPECT_EQ(length + 1, needed);
        dir = buffer.data();
        EXPECT_TRUE(std::filesystem::is_directory(dir));
        const std::string sub = (dir / "Temp").string();
        EXPECT_TRUE(machine.CreateDirectory(sub.c_str()));
        EXPECT_FALSE(machine.CreateDirectory(sub.c_str()));
        EXPECT_EQ(machine.GetLastError(), err::kAlreadyExists);
        const std::string deep = (dir / "a" / "b").string();
        // One level is made per call: "a" does not exist, so "b" cannot be made in it.
        EXPECT_FALSE(machine.CreateDirectory(deep.c_str()));
        EXPECT_EQ(machine.GetLastError(), err::kPathNotFound);
        // Real files under it, narrow and wide paths.
        const std::string file = (dir / "Temp" / "temp.ptc").string();
        std::FILE* f = machine.OpenFileNarrow(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("x", f);
        std::fclose(f);
        std::u16string wide;
        // Widens byte by byte, which gives the same path as long as it is plain ASCII.
        for (char c : file) wide += static_cast<char16_t>(c);
        f = machine.OpenFile(wide.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fgetc(f), 'x');
        std::fclose(f);
    }
    // The folder held a subfolder and a file by now, so the machine had to remove it with all its
    // contents.
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(MachineSystemTest, AnsiCodePageIsUtf8) {
    Machine machine;
    const char text[] = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xA7";  // "Grüß 🎧"
    // With no output buffer the call only counts. A length of -1 means the text ends at its NUL,
    // which is then counted and converted as well.
    EXPECT_EQ(machine.MultiByteToWideChar(text, -1, nullptr, 0), 8);  // 5 units, a surrogate pair, NUL
    char16_t out[9];
    ASSERT_EQ(machine.MultiByteToWideChar(text, -1, out, 9), 8);
    EXPECT_EQ(std::u16string(out), u"Gr\u00FC\u00DF \U0001F3A7");
    // With an explicit length of 2 bytes just "Gr" is converted and no terminator is added, so the
    // result is 2 and not 3.
    EXPECT_EQ(machine.MultiByteToWideChar(text, 2, out, 9), 2);
    // Three units cannot hold the eight needed, and the call then returns 0 instead of a shortened
    // text.
    EXPECT_EQ(machine.MultiByteToWideChar(text, -1, out, 3), 0);
    EXPECT_EQ(machine.GetLastError(), err::kInsufficientBuffer);
    // The byte 0xFF cannot occur in UTF-8 and becomes the one unit U+FFFD; the letter after it is
    // kept. The literal is split in two because "a" is a hex digit and would otherwise be read as
    // part of the escape.
    EXPECT_EQ(machine.MultiByteToWideChar("\xFF" "a", 2, out, 9), 2);
    EXPECT_EQ(out[0], 0xFFFD);
}

TEST(MachineSystemTest, VersionAndAudioEndpointsAreSettable) {
    Machine machine;
    os::OsVersion v;
    ASSERT_TRUE(machine.GetVersionEx(&v));
    EXPECT_EQ(v.platformId, os::kVerPlatformWin32Nt);
    EXPECT_EQ(v.major, 10u);
    machine.SetOsVersion({os::kVerPlatformWin32Nt, 5, 1, 2600});
    ASSERT_TRUE(machine.GetVersionEx(&v));
    EXPECT_EQ(v.major, 5u);

    std::vector<os::AudioEndpoint> endpoints;
    // No endpoints is still a successful enumeration with an empty list. The failure set at the
    // end is a different answer, and callers can tell the two apart.
    ASSERT_TRUE(machine.EnumerateRenderEndpoints(&endpoints));
    EXPECT_TRUE(endpoints.empty());
    os::AudioEndpoint e;
    e.hasDeviceIdText = true;
    e.deviceIdText = u"{1}.USB\\VID_1209&PID_0001&MI_00";
    e.hasFormFactor = true;
    e.formFactor = 5;
    machine.SetAudioEndpoints({e});
    ASSERT_TRUE(machine.EnumerateRenderEndpoints(&endpoints));
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].formFactor, 5u);
    machine.SetAudioEnumerationFails(true);
    EXPECT_FALSE(machine.EnumerateRenderEndpoints(&endpoints));
}

// --- profiles and persistence ---------------------------------------------------------------------------------
class CountingModel : public DeviceModel {
public:
    // The whole state of this model is the second byte of the last report, enough to see whether
    // it survives from one machine to the next.
    WriteOutcome OnOutputReport(std::uint32_t, const std::uint8_t* r, std::size_t) override {
        value = r[1];
        return {};
    }
    StateProblem Save(const std::filesystem::path& dir) override {
        // Stored as decimal text, so 77 becomes the two characters "77"; Load accepts nothing but
        // digits.
        return WriteStateFile(dir / "counting.bin", std::to_string(value));
    }
    StateProblem Load(const std::filesystem::path& dir) override {
        StateProblem problem;
        const auto bytes = ReadStateFile(dir / "counting.bin", &problem);
        if (!bytes) return problem;
        const std::string text(bytes->begin(), bytes->end());
        // Checked before the conversion, because std::stoi throws when the text does not start
        // with a number. A text returned here reports the problem; an empty result means the state
        // was loaded.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "cannot load counting.bin";
        value = static_cast<std::uint8_t>(std::stoi(text));
        return {};
    }
    std::uint8_t value = 0;
};

// The profile builds its model inside MakeMachine, so this is how the test gets at it. It refers
// to the model of the machine made last from that profile.
std::shared_ptr<CountingModel> g_counting;

TEST(ProfilesTest, MachinesFromProfilesKeepTheirStateInTheStateDirectory) {
    // An unknown name gives no machine at all, while the profile "empty" gives a working one
    // without interfaces.
    EXPECT_EQ(MakeMachine("no-such-profile"), nullptr);
    auto empty = MakeMachine("empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->Interfaces().empty());

    // A name can be registered once in a process. The static keeps the test from registering it a
    // second time when it is repeated in the same run.
    static const bool registered = RegisterProfile("counting-test", [](Machine& m) {
        g_counting = std::make_shared<CountingModel>();
        m.AddInterface(MakeInterface(kPath0, g_counting, 0));
    });
    ASSERT_TRUE(registered);
    // The refused registration must not replace the first one; the machines made below still get
    // the counting model.
    EXPECT_FALSE(RegisterProfile("counting-test", [](Machine&) {}));
    const auto names = ProfileNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "counting-test"), names.end());

    // The process id in the name keeps test runs at the same time apart, and the removal after it
    // clears what an earlier run with the same id may have left.
    const auto dir = std::filesystem::temp_directory_path() / ("quillon-sim-profile-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        // The machine has to go out of scope before the file is looked for, since the state is on
        // disk once the block has ended.
        auto m = MakeMachine("counting-test", dir);
        ASSERT_NE(m, nullptr);
        Handle w = m->CreateFile(kPath0, os::kGenericWrite, 3, false);
        const std::uint8_t report[2] = {1, 77};
        ASSERT_TRUE(m->WriteFile(w, report, 2, nullptr, nullptr));
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "counting.bin"));
    {
        auto m = MakeMachine("counting-test", dir);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(g_counting->value, 77);
    }
    // Unreadable state: no machine, and the files stay as they were.
    std::ofstream(dir / "counting.bin") << "garbage";
    // Load reports a problem for text that is no number, and MakeMachine passes that on as no
    // machine. Starting with fresh state instead could overwrite the user's file.
    EXPECT_EQ(MakeMachine("counting-test", dir), nullptr);
    {
        std::ifstream in(dir / "counting.bin");  // closed before the folder goes (Windows refuses otherwise)
        std::string content;
        in >> content;
        EXPECT_EQ(content, "garbage");
    }
    g_counting.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::sim

namespace quillon::sim {
namespace {

TEST(MemoryFiles, OpenForReadingOnlyAndNeverReachTheDisk) {
    Machine m;
    const std::string path = (std::filesystem::temp_directory_path() / "quillon-memory-file.sfs").string();
    m.SetMemoryFile(path, {1, 2, 3});
    // An empty file differs from a missing one: it opens, and its end is at position 0.
    m.SetMemoryFile(path + ".empty", {});
    std::FILE* f = m.OpenFileNarrow(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::uint8_t bytes[8] = {};
    // Asks for 8 bytes and gets the 3 there are.
    EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, f), 3u);
    EXPECT_EQ(bytes[2], 3);
    std::fclose(f);
    f = m.OpenFile(std::u16string(path.begin(), path.end()).append(u".empty").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
    // Memory files are for reading, so opening one for writing is denied rather than creating a
    // real file under that path.
    EXPECT_EQ(m.OpenFileNarrow(path.c_str(), "wb"), nullptr);
    EXPECT_EQ(m.GetLastError(), err::kAccessDenied);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Shared bytes read the same and replace the machine's own copy.
    m.ShareMemoryFile(path, std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9, 8}));
    f = m.OpenFileNarrow(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, f), 2u);
    EXPECT_EQ(bytes[0], 9);
    std::fclose(f);
}

// Reads from the stream's current position and does not rewind, so after a seek it returns just
// the rest. The loop ends at the first read that yields nothing.
std::string ReadAll(std::FILE* f) {
    std::string text;
    char buffer[64];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    return text;
}

// The Windows directory held in memory behaves as the folder on disk does, and the disk never
// sees it: a TEMP folder made, a file created exclusively, written, read back, appended to,
// rewritten and deleted, with the errors of each step gone wrong.
TEST(WindowsDirectoryInMemory, FoldersAndFilesLiveInMemoryWithTheDiskErrors) {
    Machine m;
    if (!m.SetWindowsDirectoryInMemory(true)) GTEST_SKIP() << "no memory streams on this platform";
    char windows[512] = {};
    const std::uint32_t length = m.GetWindowsDirectory(windows, sizeof windows);
    ASSERT_GT(length, 0u);
    // Built from the reported length, with a Windows separator; the in-memory directory has to
    // understand it on any host.
    const std::string temp = std::string(windows, length) + "\\TEMP";
    const std::string name = temp + "\\split.ptc";
    const std::u16string wide(name.begin(), name.end());

    EXPECT_EQ(m.CreateNewFile(wide.c_str()), nullptr);  // no TEMP folder yet
    EXPECT_EQ(m.GetLastError(), err::kPathNotFound);
    EXPECT_FALSE(m.CreateDirectory((temp + "\\a\\b").c_str()));
    EXPECT_EQ(m.GetLastError(), err::kPathNotFound);
    // The Windows directory itself counts as an existing folder, although nothing was made in it
    // yet.
    EXPECT_FALSE(m.CreateDirectory(windows));
    EXPECT_EQ(m.GetLastError(), err::kAlreadyExists);
    ASSERT_TRUE(m.CreateDirectory(temp.c_str()));
    EXPECT_FALSE(m.CreateDirectory(temp.c_str()));
    EXPECT_EQ(m.GetLastError(), err::kAlreadyExists);

    // Succeeds now that TEMP exists; the same call failed with kPathNotFound before.
    std::FILE* f = m.CreateNewFile(wide.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(m.CreateNewFile(wide.c_str()), nullptr);  // exclusive, even while open
    EXPECT_EQ(m.GetLastError(), err::kFileExists);
    std::fputs("S00600004844521B\n", f);
    std::fprintf(f, "line %d\n", 2);
    std::fclose(f);

    f = m.OpenFileNarrow(name.c_str(), "rt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "S00600004844521B\nline 2\n");
    EXPECT_EQ(std::fseek(f, -7, SEEK_END), 0);
    EXPECT_EQ(ReadAll(f), "line 2\n");
    std::fclose(f);

    f = m.OpenFile(wide.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_SET);  // appends go to the end whatever the position
    std::fputs("end\n", f);
    std::fclose(f);
    // Opens for update without truncating: the one character written replaces the leading S, and
    // the rest, with the line appended before, stays.
    f = m.OpenFile(wide.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fputs("X", f);
    std::fclose(f);
    f = m.OpenFile(wide.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "X00600004844521B\nline 2\nend\n");
    std::fclose(f);
    f = m.OpenFile(wide.c_str(), "wb");  // truncates
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    f = m.OpenFile(wide.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "");

    // The stream opened above is still open here, so the delete removes the name while the file is
    // in use.
    EXPECT_TRUE(m.DeleteFile(wide.c_str()));
    EXPECT_EQ(ReadAll(f), "");  // an open stream outlives the name, as on POSIX
    std::fclose(f);
    EXPECT_FALSE(m.DeleteFile(wide.c_str()));
    EXPECT_EQ(m.GetLastError(), err::kFileNotFound);
    EXPECT_EQ(m.OpenFileNarrow(name.c_str(), "rb"), nullptr);
    EXPECT_EQ(m.GetLastError(), err::kFileNotFound);
    EXPECT_EQ(m.OpenFileNarrow(temp.c_str(), "rb"), nullptr);  // a folder is no file
    EXPECT_EQ(m.GetLastError(), err::kAccessDenied);

    std::error_code ec;
    // The host folder exists but holds nothing, so all of the above stayed in memory. The error
    // code matters, since a missing folder would be reported through it.
    EXPECT_TRUE(std::filesystem::is_empty(m.WindowsDirectory(), ec));
    EXPECT_FALSE(ec);
    // Outside the Windows directory, files are the host's as before.
    const std::string outside = quillon::testing::UniqueTempPath("quillon-not-in-windows_", ".txt").string();
    EXPECT_EQ(m.OpenFileNarrow(outside.c_str(), "rb"), nullptr);
    EXPECT_EQ(m.GetLastError(), err::kFileNotFound);
}

// Off again, the host folder is the Windows directory once more.
TEST(WindowsDirectoryInMemory, SwitchedOffTheHostFolderServesAgain) {
    Machine m;
    if (!m.SetWindowsDirectoryInMemory(true)) GTEST_SKIP() << "no memory streams on this platform";
    const std::string temp = m.WindowsDirectory().string() + "/TEMP";
    ASSERT_TRUE(m.CreateDirectory(temp.c_str()));
    EXPECT_FALSE(std::filesystem::exists(temp));
    ASSERT_TRUE(m.SetWindowsDirectoryInMemory(false));
    // Making TEMP a second time succeeds, so the folder made in memory did not carry over to the
    // host; otherwise this would fail as already existing.
    ASSERT_TRUE(m.CreateDirectory(temp.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(temp));
}

}  // namespace
}  // namespace quillon::sim
