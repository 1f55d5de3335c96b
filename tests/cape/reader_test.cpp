// SPDX-License-Identifier: MIT
// Unsolicited input reports of the headset's second collection through the reader thread.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "hid/input_reader.h"
#include "headset_fixture.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

struct Received {
    std::uint8_t id = 0, idAgain = 0;
    std::vector<std::uint8_t> data;  // after the id byte
    std::uint32_t length = 0;        // bytes read, id included
    char who = 0;                    // which callback took it
};

// What the callbacks saw; they run on the reader thread.
class Inbox {
public:
    void Put(char who, std::uint8_t id, const std::uint8_t* data, std::uint32_t length, std::uint8_t idAgain) {
        std::lock_guard<std::mutex> hold(lock_);
        Received r{id, idAgain, std::vector<std::uint8_t>(data, data + (length > 0 ? length - 1 : 0)), length, who};
        got_.push_back(std::move(r));
        cv_.notify_all();
    }
    // Waits (a bounded real-time wait: the report crosses a thread) until n reports are in.
    std::vector<Received> WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> hold(lock_);
        cv_.wait_for(hold, 5s, [&] { return got_.size() >= n; });
        return got_;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        got_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Received> got_;
};

Inbox& TheInbox() {
    static Inbox inbox;
    return inbox;
}
void CallbackA(std::uint8_t id, const std::uint8_t* d, std::uint32_t n, std::uint8_t again) { TheInbox().Put('A', id, d, n, again); }
void CallbackB(std::uint8_t id, const std::uint8_t* d, std::uint32_t n, std::uint8_t again) { TheInbox().Put('B', id, d, n, again); }

// Ids that no test registers, so that reports carrying them have no entry.
constexpr std::uint8_t kUnregisteredId = 0x5A;

// A further collection of the headset's USB device whose reports a test writes byte by byte.
class EventSource final : public sim::DeviceModel {
public:
    void Send(const sim::Report& report) {
        if (port() != nullptr) port()->QueueInputReport(0, report);
    }
    sim::WriteOutcome OnOutputReport(std::uint32_t, const std::uint8_t*, std::size_t) override {
        return sim::WriteOutcome{os::err::kGenFailure, true};
    }
};

sim::SimHidInterface EventCollection(const std::shared_ptr<EventSource>& model, std::uint16_t inputLength = 3) {
    sim::SimHidInterface events;
    events.devicePath = u"\\\\?\\hid#vid_1209&pid_0001&col02#test#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    events.attributes = {0x1209, 0x0001, 0x0100};
    events.caps.usagePage = 0x000C;
    events.caps.usage = 0x0001;
    events.caps.inputReportByteLength = inputLength;
    events.model = model;
    return events;
}

// A keyboard collection of the same USB device, which the system keeps to itself.
sim::SimHidInterface KeyboardCollection(const std::shared_ptr<EventSource>& model) {
    sim::SimHidInterface keys = EventCollection(model, 9);
    keys.devicePath = u"\\\\?\\hid#vid_1209&pid_0001&col03#test#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    keys.caps.usagePage = 0x0001;
    keys.caps.usage = 0x0006;
    return keys;
}

bool WaitUntilNoReaderRuns() {
    for (int i = 0; i < 500 && RunningInputReaders() != 0; ++i) std::this_thread::sleep_for(10ms);
    return RunningInputReaders() == 0;
}

class Reader : public HeadsetTest {
protected:
    void SetUp() override {
        TheInbox().Clear();
        Open();
    }
    void TearDown() override {
        HeadsetTest::TearDown();
        EXPECT_EQ(RunningInputReaders(), 0u);  // the object's destruction stopped its reader
    }
};

TEST_F(Reader, ReportOfTheSecondCollectionReachesTheCallbackOfId2) {
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    EXPECT_EQ(RunningInputReaders(), 1u);
    headset.model->SendEvent({0x11, 0x22});
    auto got = TheInbox().WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].who, 'A');
    EXPECT_EQ(got[0].id, 2);
    EXPECT_EQ(got[0].idAgain, 2);
    EXPECT_EQ(got[0].length, 3u);
    EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{0x11, 0x22}));

    EXPECT_EQ(device->StopInputReportReader(), kOk);
    EXPECT_EQ(RunningInputReaders(), 0u);
    // The report was read on the event collection, not the command collection.
    bool seen = false;
    for (const TraceLine& t : Lines())
        if (t.dir == "IN") {
            EXPECT_EQ(t.interfaceIndex, 1);
            EXPECT_EQ(t.bytes, (std::vector<std::uint8_t>{2, 0x11, 0x22}));
            seen = true;
        }
    EXPECT_TRUE(seen);
}

TEST_F(Reader, StopWithoutAReaderAndAfterUnplugReturnsZero) {
    EXPECT_EQ(device->StopInputReportReader(), kOk);
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    machine.UnplugDevice(*headset.model);
    EXPECT_TRUE(WaitUntilNoReaderRuns());  // the thread ended by itself
    EXPECT_EQ(device->StopInputReportReader(), kOk);
    EXPECT_EQ(device->StopInputReportReader(), kOk);
    EXPECT_EQ(machine.OpenHandleCount(sim::HandleKind::Thread), 0u);
}

TEST_F(Reader, StartingAgainReplacesTheRunningReader) {
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    const std::size_t handles = machine.OpenHandleCount();
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackB), kOk);
    EXPECT_EQ(RunningInputReaders(), 1u);
    EXPECT_EQ(machine.OpenHandleCount(), handles);
    // Registering id 2 again kept one entry, now with the second callback.
    std::size_t twos = 0;
    for (std::uint8_t id : RegisteredInputReportIds()) twos += id == 2;
    EXPECT_EQ(twos, 1u);
    headset.model->SendEvent({0x33});
    auto got = TheInbox().WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].who, 'B');
}

TEST_F(Reader, ObjectDestructionStopsTheReaderAndClosesItsHandles) {
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    Close();
    EXPECT_EQ(RunningInputReaders(), 0u);
    EXPECT_EQ(machine.OpenHandleCount(), 0u);
}

IDoDudurEreVoz* g_stopping = nullptr;
void StopFromTheCallback(std::uint8_t id, const std::uint8_t* d, std::uint32_t n, std::uint8_t again) {
    TheInbox().Put('S', id, d, n, again);
    g_stopping->StopInputReportReader();
}

TEST_F(Reader, CallbackMayStopItsOwnReader) {
    g_stopping = device;
    ASSERT_EQ(device->StartDefaultInputReportReader(&StopFromTheCallback), kOk);
    headset.model->SendEvent({0x01});
    headset.model->SendEvent({0x02});
    ASSERT_EQ(TheInbox().WaitFor(1).size(), 1u);
    EXPECT_TRUE(WaitUntilNoReaderRuns());
    EXPECT_EQ(TheInbox().WaitFor(1).size(), 1u);  // the reader ended after the first report
    EXPECT_EQ(machine.OpenHandleCount(sim::HandleKind::Thread), 0u);
    EXPECT_EQ(device->StopInputReportReader(), kOk);
}

// Holds the reader in its first callback until told to go on, so that reports queue behind it.
class HeldCallback {
public:
    void Enter() {
        std::unique_lock<std::mutex> hold(lock_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(hold, 5s, [&] { return released_; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> hold(lock_);
        return cv_.wait_for(hold, 5s, [&] { return entered_; });
    }
    void Release() {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool entered_ = false, released_ = false;
};
HeldCallback* g_held = nullptr;
void HoldFirst(std::uint8_t id, const std::uint8_t* d, std::uint32_t n, std::uint8_t again) {
    TheInbox().Put('H', id, d, n, again);
    if (HeldCallback* held = std::exchange(g_held, nullptr)) held->Enter();
}

// A press and a release queued while a callback runs may come in one read, as the HID class
// driver completes a read with every report that fits its buffer: each still reaches its own
// callback, whole.
TEST_F(Reader, ReportsQueuedWhileACallbackRunsReachTheirOwnCallbacks) {
    machine.SetPackedReads(true);
    HeldCallback held;
    g_held = &held;
    ASSERT_EQ(device->StartDefaultInputReportReader(&HoldFirst), kOk);
    headset.model->SendEvent({0x01, 0x00});
    ASSERT_TRUE(held.WaitEntered());
    headset.model->SendEvent({0x10, 0x01});  // press
    headset.model->SendEvent({0x10, 0x00});  // release
    held.Release();
    auto got = TheInbox().WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    for (const Received& r : got) EXPECT_EQ(r.length, 3u);
    EXPECT_EQ(got[1].data, (std::vector<std::uint8_t>{0x10, 0x01}));
    EXPECT_EQ(got[2].data, (std::vector<std::uint8_t>{0x10, 0x00}));
    EXPECT_EQ(device->StopInputReportReader(), kOk);
}

TEST_F(Reader, IndexBeyondTheSixRecordsIsRefused) {
    EXPECT_EQ(device->StartInputReportReader(6, 2, &CallbackA), kInvalidParameter);
    EXPECT_EQ(device->StartInputReportReader(1, 2, nullptr), kInvalidParameter);
    EXPECT_EQ(RunningInputReaders(), 0u);
}

// A headset without the second collection at discovery.
class ReaderWithoutEvents : public HeadsetTest {
protected:
    ReaderWithoutEvents() {
        machine.Unplug(headset.events);  // gone before discovery
    }
    void SetUp() override {
        TheInbox().Clear();
        Open();
    }
};

TEST_F(ReaderWithoutEvents, NothingFoundReadsTheCommandCollection) {
    LogLines log;
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    EXPECT_TRUE(log.Contains("FindAdditionalHIDInterface()"));
    EXPECT_TRUE(log.Contains("SetupDiEnumDeviceInterfaces: last device"));
    HidInterfaceInfo record;
    EXPECT_NE(device->GetInterfaceInfo(1, &record), kOk);  // nothing added
    EXPECT_EQ(RunningInputReaders(), 1u);
    // Commands keep working beside the reader on the same collection.
    std::int32_t tone = -1;
    EXPECT_EQ(device->GetSideTone(&tone), kOk);
    EXPECT_EQ(device->StopInputReportReader(), kOk);
    EXPECT_EQ(RunningInputReaders(), 0u);
}

TEST_F(ReaderWithoutEvents, FailedSearchStartsNoThreadButKeepsTheCallback) {
    LogLines log;
    machine.FailCall(sim::Call::SetupDiGetClassDevs, os::err::kNotEnoughMemory);
    EXPECT_EQ(device->StartDefaultInputReportReader(&CallbackB), kSystemError);
    EXPECT_TRUE(log.Contains("SetupDiGetClassDevs"));
    EXPECT_EQ(RunningInputReaders(), 0u);
    EXPECT_EQ(FindInputReportCallback(2), &CallbackB);
    EXPECT_EQ(device->StopInputReportReader(), kOk);
}

// The system refuses a read buffer shorter than the collection's input reports: a collection with
// 64-byte reports is read with a buffer that holds them whole.
TEST_F(ReaderWithoutEvents, LongerReportsOfTheFurtherCollectionArriveWhole) {
    auto source = std::make_shared<EventSource>();
    machine.AddInterface(EventCollection(source, 64));
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    sim::Report report(64);
    for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i);
    report[0] = 2;
    source->Send(report);
    auto got = TheInbox().WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].length, 64u);
    EXPECT_EQ(got[0].data, std::vector<std::uint8_t>(report.begin() + 1, report.end()));
    EXPECT_EQ(device->StopInputReportReader(), kOk);
}

// A keyboard collection (opened by the system for itself, so not for reading by us) comes first:
// it is passed over and the search goes on to the collection that can be read.
TEST_F(ReaderWithoutEvents, UnreadableCollectionIsSkipped) {
    LogLines log;
    auto keys = std::make_shared<EventSource>();
    auto source = std::make_shared<EventSource>();
    const sim::InterfaceId keyboard = machine.AddInterface(KeyboardCollection(keys));
    machine.AddInterface(EventCollection(source));
    machine.FailCall(sim::Call::CreateFile, os::err::kAccessDenied, 1, 2, keyboard);  // the query handle opens
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    EXPECT_TRUE(log.Contains("CreateFile(ReadReport)"));
    HidInterfaceInfo record;
    ASSERT_EQ(device->GetInterfaceInfo(1, &record), kOk);
    EXPECT_EQ(record.usagePage, 0x000C);
    EXPECT_NE(record.readHandle, os::kInvalidHandle);
    EXPECT_NE(device->GetInterfaceInfo(2, &record), kOk);
    source->Send({2, 0x07});
    auto got = TheInbox().WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{0x07}));
    Close();
    EXPECT_EQ(machine.OpenHandleCount(), 0u);
}

// Enumeration errors that do not end the set are not retried without end.
TEST_F(ReaderWithoutEvents, LastingEnumerationErrorsEndTheSearch) {
    LogLines log;
    machine.FailCall(sim::Call::SetupDiEnumDeviceInterfaces, os::err::kGenFailure, 0, 100000);
    EXPECT_EQ(device->StartDefaultInputReportReader(&CallbackA), kSystemError);
    EXPECT_TRUE(log.Contains("ERROR(0000001F): SetupDiEnumDeviceInterfaces"));
    EXPECT_EQ(RunningInputReaders(), 0u);
}

TEST_F(ReaderWithoutEvents, CollectionThatAppearsLaterIsFoundOpenedAndRead) {
    auto source = std::make_shared<EventSource>();
    machine.AddInterface(EventCollection(source));
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    HidInterfaceInfo record;
    ASSERT_EQ(device->GetInterfaceInfo(1, &record), kOk);
    EXPECT_EQ(record.deviceType, kDeviceTypeVA20805);
    EXPECT_EQ(record.usagePage, 0x000C);
    EXPECT_EQ(record.inputReportLength, 3);
    EXPECT_NE(record.readHandle, os::kInvalidHandle);
    EXPECT_NE(record.writeHandle, os::kInvalidHandle);

    // An id without an entry is dropped; the next report of id 2 still arrives.
    source->Send({kUnregisteredId, 0x01, 0x02});
    source->Send({2, 0x03, 0x04});
    auto got = TheInbox().WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 2);
    EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{0x03, 0x04}));

    // A start at a free index takes the collection again into that record and listens there,
    // not on the command collection.
    ASSERT_EQ(device->StartInputReportReader(2, 2, &CallbackB), kOk);
    ASSERT_EQ(device->GetInterfaceInfo(2, &record), kOk);
    EXPECT_EQ(record.usagePage, 0x000C);
    TheInbox().Clear();
    source->Send({2, 0x05, 0x06});
    got = TheInbox().WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].who, 'B');
    EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{0x05, 0x06}));
    Close();
    EXPECT_EQ(machine.OpenHandleCount(), 0u);
}

// A member that cannot be opened still logs the attributes step it fails on, then is passed over.
TEST_F(ReaderWithoutEvents, UnopenableMemberLogsItsAttributesStep) {
    auto source = std::make_shared<EventSource>();
    const sim::InterfaceId events = machine.AddInterface(EventCollection(source));
    machine.FailCall(sim::Call::CreateFile, os::err::kAccessDenied, 0, 1, events);
    LogLines log;
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    // Every opened member, the refused one too, goes on to its attributes step.
    std::size_t opens = 0;
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
        if (log.lines[i].find("CreateFile(Device)") == std::string::npos) continue;
        ++opens;
        ASSERT_LT(i + 1, log.lines.size());
        EXPECT_NE(log.lines[i + 1].find("HidD_GetAttributes()"), std::string::npos) << log.lines[i];
    }
    EXPECT_EQ(opens, 2u);  // the command collection and the one that could not be opened
    HidInterfaceInfo record;
    EXPECT_NE(device->GetInterfaceInfo(1, &record), kOk);
    EXPECT_EQ(device->StopInputReportReader(), kOk);
}

// A read with nothing to read ends after the read timeout: the further collection's handles are
// overlapped like the primary's, so the read can time out and be cancelled.
TEST_F(Reader, ReadOnTheFurtherCollectionTimesOut) {
    auto read = std::async(std::launch::async, [this] {
        std::uint8_t in[3] = {};
        std::uint32_t n = 99;
        const std::uint64_t start = machine.NowMicros();
        const ResultCode rc = device->ReadInputReport(1, 2, in, sizeof in, &n);
        return std::make_tuple(rc, n, machine.NowMicros() - start);
    });
    if (read.wait_for(10s) != std::future_status::ready) {
        machine.UnplugDevice(*headset.model);  // releases a read that could never end by itself
        read.wait();
        FAIL() << "the read on the further collection did not time out";
    }
    const auto [rc, n, micros] = read.get();
    EXPECT_EQ(rc, kDeviceReadError);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(micros, 100'000u);
    EXPECT_LT(micros, 200'000u);
}

// A reader whose reads keep failing pauses between tries and ends with an error line instead of
// spinning; it reads nothing in the meantime.
TEST_F(Reader, LastingReadErrorsEndTheReaderAfterBackingOff) {
    LogLines log;
    machine.FailCall(sim::Call::ReadFile, os::err::kInvalidParameter, 0, 1000, headset.events);
    const std::uint64_t start = machine.NowMicros();
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    ASSERT_TRUE(WaitUntilNoReaderRuns());
    EXPECT_TRUE(log.Contains("InputReportReader: Exceeded allowed read errors"));
    EXPECT_GE(machine.NowMicros() - start, 1'000'000u);  // paused, more than a second in all
    EXPECT_EQ(device->StopInputReportReader(), kOk);
    EXPECT_EQ(machine.OpenHandleCount(sim::HandleKind::Thread), 0u);
}

// The reader's own read handle cannot be opened: the start fails and no thread runs.
TEST_F(Reader, ReaderThatCannotOpenItsHandleIsAFailure) {
    machine.FailCall(sim::Call::CreateFile, os::err::kAccessDenied, 0, 1, headset.events);
    EXPECT_EQ(device->StartDefaultInputReportReader(&CallbackA), kSystemError);
    EXPECT_EQ(RunningInputReaders(), 0u);
    EXPECT_EQ(machine.OpenHandleCount(sim::HandleKind::Thread), 0u);
}

TEST_F(Reader, RegistrationsWhileReportsArrive) {
    ASSERT_EQ(device->StartDefaultInputReportReader(&CallbackA), kOk);
    std::thread registrar([] {
        for (int round = 0; round < 200; ++round)
            RegisterInputReportCallback(static_cast<std::uint8_t>(0x80 + round % 64), round % 2 ? &CallbackA : &CallbackB);
    });
    for (int i = 0; i < 50; ++i) headset.model->SendEvent({static_cast<std::uint8_t>(i)});
    registrar.join();
    auto got = TheInbox().WaitFor(50);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i].data, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}));
    EXPECT_EQ(device->StopInputReportReader(), kOk);
}

}  // namespace
}  // namespace quillon::testing
