// SPDX-License-Identifier: MIT
// The report transport against a scripted accessory on the simulated machine: what the device
// saw (HID trace, the model's received reports), the log lines, and the virtual clock.
#include "hid/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hid/hid_log_capture.h"
#include "os/trace_os.h"
#include "sim/machine.h"
#include "sim/models/scripted_device.h"

namespace quillon {
namespace {

using testing_support::LogCapture;

constexpr char16_t kPath[] = u"\\\\?\\hid#vid_1209&pid_0001&col01#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr std::uint16_t kReportLength = 62;
// The machine's clock counts microseconds and the settings hold milliseconds; this factor converts
// the latter.
constexpr std::uint64_t kMs = 1000;

// Builds a full-length report with the id in byte 0 and one value everywhere else, so comparing
// whole reports also catches a shifted, cut or stale buffer.
sim::Report MakeReport(std::uint8_t id, std::uint8_t fill) {
    sim::Report r(kReportLength, fill);
    r[0] = id;
    return r;
}

// Counts lines that contain the text, not occurrences: two hits on one line count once.
std::size_t CountLines(const std::string& text, const std::string& part) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = std::make_shared<sim::ScriptedDevice>();
        sim::SimHidInterface hid;
        hid.devicePath = kPath;
        hid.attributes = {0x1209, 0x0001, 0x0100};
        hid.caps.usagePage = 0xFF53;
        hid.caps.usage = 1;
        hid.caps.inputReportByteLength = kReportLength;
        hid.caps.outputReportByteLength = kReportLength;
        hid.model = model_;
        machine_.AddInterface(hid);

        HidInterfaceInfo& primary = records_[0];
        primary.deviceType = kDeviceTypeVA20805;
        primary.vendorId = 0x1209;
        primary.productId = 0x0001;
        primary.versionNumber = 0x0100;
        primary.inputReportLength = kReportLength;
        primary.outputReportLength = kReportLength;
        const std::uint32_t share = os::kShareRead | os::kShareWrite;
        primary.writeHandle = traceOs_.CreateFile(kPath, os::kGenericWrite, share, true);
        primary.readHandle = traceOs_.CreateFile(kPath, os::kGenericRead, share, true);
        primary.event = machine_.CreateEvent(true, true);
        primary.mutex = machine_.CreateMutex(false);
        ASSERT_NE(primary.writeHandle, os::kInvalidHandle);
        ASSERT_NE(primary.readHandle, os::kInvalidHandle);
        ASSERT_NE(primary.event, os::kInvalidHandle);
        ASSERT_NE(primary.mutex, os::kInvalidHandle);
    }
    void TearDown() override {
        events_.Close();
        for (HidInterfaceInfo& r : records_) CloseInterfaceInfo(r);
        EXPECT_EQ(machine_.OpenHandleCount(), 0u);
    }

    TransportView View() { return TransportView{records_, settings_, &events_}; }
    ResultCode Write(std::uint8_t id, std::uint32_t* written = nullptr) {
        sim::Report out = MakeReport(id, 0x11);
        return WriteReport(View(), out.data(), kReportLength, written, 0);
    }
    std::string Trace() const { return traceText_.str(); }
    // A host thread that, once `go` is set, writes report 1 `rounds` times; its failure count.
    std::future<int> Writer(const std::atomic<bool>& go, int rounds) {
        return std::async(std::launch::async, [this, &go, rounds] {
            while (!go) std::this_thread::yield();
            int failures = 0;
            for (int i = 0; i < rounds; ++i) failures += Write(0x01) != kOk;
            return failures;
        });
    }

    sim::Machine machine_;
    std::ostringstream traceText_;
    os::TraceOs traceOs_{machine_, traceText_, [this] { return machine_.NowMicros(); }};
    os::ScopedInstall install_{traceOs_};
    LogCapture log_;
    std::shared_ptr<sim::ScriptedDevice> model_;
    HidInterfaceInfo records_[kMaxInterfaces];
    TransportSettings settings_;
    RequestEvents events_;
};

// --- writes --------------------------------------------------------------------------------------

TEST_F(TransportTest, WriteDeliversTheReportOnce) {
    std::uint32_t written = 0;
    ASSERT_EQ(Write(0x01, &written), kOk);
    EXPECT_EQ(written, kReportLength);
    ASSERT_EQ(model_->OutputReports().size(), 1u);
    EXPECT_EQ(model_->OutputReports()[0], MakeReport(0x01, 0x11));
    // The trace prints the report as hex, so 0111 is the id 0x01 followed by the first fill byte.
    EXPECT_EQ(CountLines(Trace(), " 0 OUT 0111"), 1u);
    EXPECT_TRUE(log_.errors().empty());
}

TEST_F(TransportTest, GenFailureCompletionsAreRetriedUpToTwentyWrites) {
    struct Case {
        std::uint32_t failures;
        ResultCode code;
        std::uint32_t written;
    };
    // The limit counts writes, not retries. With 19 failures the 20th write succeeds; with 20 the
    // 20th fails too and nothing more is tried. Both cases therefore show 20 reports and 19 retry
    // lines and differ in the result.
    for (const Case c : {Case{19, kOk, kReportLength}, Case{20, kDeviceWriteError, 0}}) {
        SCOPED_TRACE(c.failures);
        log_.Clear();
        model_->ClearReceived();
        for (std::uint32_t n = 1; n <= c.failures; ++n) model_->FailOutputCompletion(n, os::err::kGenFailure);
        // Starts at a value no outcome produces, so a 0 after a failure proves that the call set
        // the counter.
        std::uint32_t written = 99;
        EXPECT_EQ(Write(0x01, &written), c.code);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(model_->OutputReports().size(), 20u);  // the same report, written again each time
        EXPECT_EQ(log_.ErrorCount("GetOverlappedResult::RetryWrite"), 19u);
        // The retry line carries the attempt number in hex and decimal. 0x13 (19) must appear
        // once, as the last retry.
        EXPECT_EQ(log_.ErrorCount("IO:   ERROR(0000001F): GetOverlappedResult::RetryWrite: 0x13 (19)"), 1u);
        // The plain WriteFile line is logged when the transport gives up, so a write that succeeds
        // after retries leaves just retry lines.
        EXPECT_EQ(log_.ErrorCount("GetOverlappedResult::WriteFile"), c.code == kOk ? 0u : 1u);
    }
}

TEST_F(TransportTest, OtherCompletionErrorEndsTheWriteAtOnce) {
    // Retrying is reserved for kGenFailure. Any other completion error, here 0x18, must end the
    // write after a single report.
    model_->FailOutputCompletion(1, os::err::kBadLength);
    std::uint32_t written = 99;
    EXPECT_EQ(Write(0x01, &written), kDeviceWriteError);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(model_->OutputReports().size(), 1u);
    EXPECT_EQ(log_.ErrorCount("GetOverlappedResult::RetryWrite"), 0u);
    EXPECT_EQ(log_.ErrorCount("IO:   ERROR(00000018): GetOverlappedResult::WriteFile"), 1u);
}

// A device that never takes the report: every timed-out request is cancelled before the next
// attempt, and the attempts end after kMaxWriteWaitTimeouts.
TEST_F(TransportTest, WriteThatIsNeverTakenIsCancelledAndBounded) {
    struct Case {
        std::uint32_t dropped;
        ResultCode code;
        std::size_t attempts;
    };
    const std::uint32_t bound = kMaxWriteWaitTimeouts;
    // With one drop fewer than the bound, the last permitted attempt gets through; with as many
    // drops as the bound, none does. The device sees the same number of attempts either way.
    for (const Case c : {Case{bound - 1, kOk, bound}, Case{bound, kDeviceWriteError, bound}}) {
        SCOPED_TRACE(c.dropped);
        log_.Clear();
        model_->ClearReceived();
        // The trace is not cleared between the cases, so the cancellations of this case are
        // counted as a difference. 995 is ERROR_OPERATION_ABORTED, the code a cancelled request
        // completes with.
        const std::size_t cancelledBefore = CountLines(Trace(), " ERR OUT 995");
        for (std::uint32_t n = 1; n <= c.dropped; ++n) model_->DropOutputCompletion(n);
        const std::uint64_t start = machine_.NowMicros();
        EXPECT_EQ(Write(0x01), c.code);
        EXPECT_EQ(model_->OutputReports().size(), c.attempts);
        EXPECT_EQ(CountLines(Trace(), " ERR OUT 995") - cancelledBefore, c.dropped);
        // Each dropped report must use up its full write timeout. This is virtual time, so the
        // test does not really wait.
        EXPECT_GE(machine_.NowMicros() - start, c.dropped * settings_.writeTimeoutMs * kMs);
        EXPECT_EQ(log_.ErrorCount("WriteReport: Exceeded allowed write attempts"), c.code == kOk ? 0u : 1u);
    }
}

TEST_F(TransportTest, WriteWithoutHandleFailsSilently) {
    // The handle is really closed and the field then marked invalid. Without the first step
    // TearDown would find an open handle; without the second it would close a stale one.
    machine_.CloseHandle(records_[0].writeHandle);
    records_[0].writeHandle = os::kInvalidHandle;
    std::uint32_t written = 99;
    EXPECT_EQ(Write(0x01, &written), kDeviceWriteError);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(model_->OutputReports().empty());
    EXPECT_TRUE(log_.errors().empty());
}

// The system takes exactly one output report of the collection's length: a caller's shorter
// report goes out padded with zeros, a longer one is refused before anything is written.
TEST_F(TransportTest, CallerReportLengthsArePaddedOrRefused) {
    struct Case {
        std::uint16_t length;
        ResultCode code;
        std::size_t zerosAtTheEnd;
    };
    // The collection takes 62 bytes: a length of 2 leaves 62 - 2 = 60 zeros at the end, 61 leaves
    // one, 62 fits exactly and 63 is one too many.
    const Case cases[] = {{2, kOk, 60}, {61, kOk, 1}, {62, kOk, 0}, {63, kInvalidParameter, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        model_->ClearReceived();
        std::vector<std::uint8_t> report(c.length, 0xA5);
        report[0] = 0x30;
        std::uint32_t written = 99;
        EXPECT_EQ(WriteReport(View(), report.data(), c.length, &written, 0), c.code);
        if (c.code != kOk) {
            EXPECT_EQ(written, 0u);
            EXPECT_TRUE(model_->OutputReports().empty());
            continue;
        }
        // The count reported is the 62 bytes that went to the device, padding included, not the
        // length the caller passed.
        EXPECT_EQ(written, kReportLength);
        ASSERT_EQ(model_->OutputReports().size(), 1u);
        sim::Report expected(kReportLength, 0);
        std::copy(report.begin(), report.end(), expected.begin());
        EXPECT_EQ(model_->OutputReports()[0], expected);
        EXPECT_EQ(expected.size() - c.length, c.zerosAtTheEnd);
    }
    // Three of the four lengths are accepted, so a fourth OUT line would mean that the report of
    // 63 bytes got through after all.
    EXPECT_EQ(CountLines(Trace(), " OUT "), 3u);
}

// Two host threads on one device without the lock: one writes, the other writes and reads the
// answers. The system resets a request's event when the request starts, so requests that shared
// an event would take each other's completions; here every report goes out once and each answer
// is read, none timed out, cancelled or written again.
TEST_F(TransportTest, TwoHostThreadsDoNotTakeEachOthersCompletions) {
    model_->SetOutputHandler([](sim::ScriptedDevice& device, std::uint32_t, const sim::Report& report) {
        if (report[0] == 0x02) device.Send(MakeReport(0x02, report[1]));
    });
    constexpr int kRounds = 2000;
    std::atomic<bool> go{false};
    std::future<int> writer = Writer(go, kRounds);
    go = true;
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
        sim::Report out = MakeReport(0x02, static_cast<std::uint8_t>(i));
        failures += WriteReport(View(), out.data(), kReportLength, nullptr, 0) != kOk;
        std::vector<std::uint8_t> in(kReportLength);
        failures += ReadInputReport(View(), 0, 0x02, in.data(), kReportLength, nullptr) != kOk;
        failures += in != MakeReport(0x02, static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(writer.get(), 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(model_->OutputReports().size(), 2u * kRounds);
    EXPECT_EQ(CountLines(Trace(), " ERR "), 0u);
    EXPECT_TRUE(log_.errors().empty());
}

// More host threads than kept events: a request that finds every slot taken makes an event for
// its own life. Every report goes out once; afterwards no more events are open than the record's
// and the slots', and closing the kept ones leaves the record's alone.
TEST_F(TransportTest, KeptEventsServeMoreThreadsThanSlotsAndCloseWithTheDevice) {
    constexpr int kWriters = RequestEvents::kSlots + 2;
    constexpr int kRounds = 300;
    std::atomic<bool> go{false};
    std::vector<std::future<int>> writers;
    for (int w = 0; w < kWriters; ++w) writers.push_back(Writer(go, kRounds));
    go = true;
    int failures = 0;
    for (auto& w : writers) failures += w.get();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(model_->OutputReports().size(), std::size_t{kWriters} * kRounds);
    EXPECT_EQ(CountLines(Trace(), " ERR "), 0u);
    EXPECT_LE(machine_.OpenHandleCount(sim::HandleKind::Event), 1u + RequestEvents::kSlots);
    events_.Close();
    EXPECT_EQ(machine_.OpenHandleCount(sim::HandleKind::Event), 1u);
}

// A writer keeps one event for its series; each of its writes goes as WriteReport's would, a
// failed completion retried the same way, and a report of another length padded (by
// WriteReport itself, on a kept event of its own while the writer holds the first).
TEST_F(TransportTest, WriterSeriesKeepsOneEventAndRetriesAsWriteReport) {
    model_->FailOutputCompletion(2, os::err::kGenFailure);
    {
        ReportSession writer(View());
        EXPECT_EQ(machine_.OpenHandleCount(sim::HandleKind::Event), 2u);  // the record's and the writer's
        for (std::uint8_t id : {0x01, 0x02, 0x03}) {
            sim::Report out = MakeReport(id, 0x11);
            EXPECT_EQ(writer.Write(out.data(), kReportLength), kOk);
        }
        const std::uint8_t shortReport[2] = {0x04, 0x22};
        EXPECT_EQ(writer.Write(shortReport, 2), kOk);
        EXPECT_EQ(machine_.OpenHandleCount(sim::HandleKind::Event), 3u);
    }
    ASSERT_EQ(model_->OutputReports().size(), 5u);  // the second written twice
    EXPECT_EQ(model_->OutputReports()[1], model_->OutputReports()[2]);
    sim::Report padded(kReportLength, 0);
    padded[0] = 0x04;
    padded[1] = 0x22;
    EXPECT_EQ(model_->OutputReports()[4], padded);
    EXPECT_EQ(log_.ErrorCount("GetOverlappedResult::RetryWrite"), 1u);
    // Given back: the next request takes a kept event instead of making one.
    EXPECT_EQ(Write(0x05), kOk);
    EXPECT_EQ(machine_.OpenHandleCount(sim::HandleKind::Event), 3u);
}

// --- reads ---------------------------------------------------------------------------------------

TEST_F(TransportTest, ForeignReportsAreToleratedUpToTheAllowance) {
    struct Case {
        std::uint32_t foreign;
        ResultCode code;
    };
    for (const Case c : {Case{1001, kDeviceReadError}, Case{1000, kOk}}) {
        SCOPED_TRACE(c.foreign);
        log_.Clear();
        // The foreign reports are queued before the write triggers the answer, so the read has to
        // get past all of them first.
        model_->InjectForeignReports(c.foreign, 0x07, kReportLength);
        model_->ReplyToNextOutput({MakeReport(0x01, 0xA5)});
        ASSERT_EQ(Write(0x01), kOk);
        std::vector<std::uint8_t> in(kReportLength);
        std::uint32_t read = 0;
        EXPECT_EQ(ReadInputReport(View(), 0, 0x01, in.data(), kReportLength, &read), c.code);
        // The length is filled in even when the read fails, so a caller must go by the result code
        // and not by this count.
        EXPECT_EQ(read, kReportLength);  // the last report read, foreign or not
        // Both cases give 1000 of these lines. The 1001st foreign report is logged as exceeding
        // the allowance instead.
        EXPECT_EQ(log_.ErrorCount("ReadInputReport: Got unexpected report: 0x7 (7)"), 1000u);
        if (c.code == kOk) {
            EXPECT_EQ(in, MakeReport(0x01, 0xA5));
            EXPECT_EQ(log_.ErrorCount("Exceeded allowed read attempts"), 0u);
        } else {
            EXPECT_EQ(log_.ErrorCount("ReadInputReport: Exceeded allowed read attempts: 0x3E9 (1001)"), 1u);
            // The read stopped right after the 1001st foreign report: the answer is still there.
            EXPECT_EQ(ReadInputReport(View(), 0, 0x01, in.data(), kReportLength, &read), kOk);
            EXPECT_EQ(in, MakeReport(0x01, 0xA5));
        }
    }
}

// Completion errors that do not mean "device gone" are read past, kMaxReadCompletionErrors times.
TEST_F(TransportTest, UnexpectedReadCompletionErrorsAreBounded) {
    struct Case {
        std::uint32_t failures;
        ResultCode code;
    };
    const std::uint32_t bound = kMaxReadCompletionErrors;
    for (const Case c : {Case{bound - 1, kOk}, Case{bound, kDeviceReadError}}) {
        SCOPED_TRACE(c.failures);
        log_.Clear();
        // Every failed completion uses up one report. With 19 failures the 20th report, filled
        // with 19, is the one returned; with 20 failures all are used up. Neither case leaves
        // reports behind for the next.
        for (std::uint32_t i = 0; i < bound; ++i) model_->Send(MakeReport(0x01, static_cast<std::uint8_t>(i)));
        machine_.FailCall(sim::Call::GetOverlappedResult, os::err::kOperationAborted, 0, c.failures);
        std::vector<std::uint8_t> in(kReportLength);
        EXPECT_EQ(ReadInputReport(View(), 0, 0x01, in.data(), kReportLength, nullptr), c.code);
        // 0x3E3 is 995, ERROR_OPERATION_ABORTED. Each failed completion gives its own line, and
        // the closing line appears only when the bound of 20 is reached.
        EXPECT_EQ(log_.ErrorCount("IO:   ERROR(000003E3): GetOverlappedResult::ReadFile"), c.failures);
        if (c.code == kOk) {
            EXPECT_EQ(in, MakeReport(0x01, static_cast<std::uint8_t>(bound - 1)));  // the last one sent
        } else {
            EXPECT_EQ(log_.ErrorCount("ReadInputReport: Exceeded allowed read errors: 0x14 (20)"), 1u);
        }
    }
}

// ERROR_GEN_FAILURE on a read means the device is gone: the read fails without a second request,
// although reports are waiting.
TEST_F(TransportTest, GenFailureReadCompletionFailsAfterOneRequest) {
    model_->Send(MakeReport(0x01, 0x01));
    model_->Send(MakeReport(0x01, 0x02));
    machine_.FailCall(sim::Call::GetOverlappedResult, os::err::kGenFailure, 0, 1);
    std::vector<std::uint8_t> in(kReportLength);
    EXPECT_EQ(ReadInputReport(View(), 0, 0x01, in.data(), kReportLength, nullptr), kDeviceReadError);
    // The second report is still waiting, so a second request would have succeeded. A single IN
    // line shows that none was made.
    EXPECT_EQ(CountLines(Trace(), " IN "), 1u) << Trace();
    EXPECT_EQ(log_.ErrorCount("IO:   ERROR(0000001F): GetOverlappedResult::ReadFile"), 1u);
}

TEST_F(TransportTest, ReadThatTimesOutIsCancelledWithoutLine) {
    std::vector<std::uint8_t> in(kReportLength);
    const std::uint64_t start = machine_.NowMicros();
    EXPECT_EQ(ReadInputReport(View(), 0, 0x01, in.data(), kReportLength, nullptr), kDeviceReadError);
    EXPECT_GE(machine_.NowMicros() - start, settings_.readTimeoutMs * kMs);
    // The cancellation matters for later reads: a request left pending would take the next report
    // from the device, and the following read would miss it.
    EXPECT_EQ(CountLines(Trace(), " ERR IN 995"), 1u);
    // A timeout is an ordinary outcome for a read and leaves nothing in the error log, unlike a
    // completion error.
    EXPECT_TRUE(log_.errors().empty());
    // Nothing of the cancelled request is left over: a report sent now is read normally.
    model_->Send(MakeReport(0x01, 0x42));
    EXPECT_EQ(ReadInputReport(View(), 0, 0x01, in.data(), kReportLength, nullptr), kOk);
    EXPECT_EQ(in, MakeReport(0x01, 0x42));
}

// The cable is pulled while a read waits: a report written just before (and not yet completed on
// the bus) carries the unplug, which falls due inside the read's wait.
TEST_F(TransportTest, UnplugDuringReadEndsItAtOnce) {
    sim::Report out = MakeReport(0x01, 0x11);
    // This write bypasses the transport so that it can be left in flight. The structure and the
    // report buffer belong to the pending request and must outlive it.
    os::Overlapped inFlight;
    inFlight.event = machine_.CreateEvent(true, false);
    machine_.UnplugAfterExchanges(1);
    ASSERT_FALSE(traceOs_.WriteFile(records_[0].writeHandle, out.data(), kReportLength, nullptr, &inFlight));
    // The write has to be pending here. Had it completed at once, the unplug would come before the
    // read instead of during its wait.
    ASSERT_EQ(machine_.GetLastError(), os::err::kIoPending);

    std::vector<std::uint8_t> in(kReportLength);
    const std::uint64_t start = machine_.NowMicros();
    EXPECT_EQ(ReadInputReport(View(), 0, 0x01, in.data(), kReportLength, nullptr), kDeviceReadError);
    EXPECT_LT(machine_.NowMicros() - start, settings_.readTimeoutMs * kMs);  // ended by the unplug, not the timeout
    // 0x48F is 1167, ERROR_DEVICE_NOT_CONNECTED; the log shows it in hex and the trace in decimal.
    EXPECT_EQ(log_.ErrorCount("IO:   ERROR(0000048F): GetOverlappedResult::ReadFile"), 1u);
    EXPECT_EQ(log_.errors().size(), 1u);  // no further attempt
    EXPECT_EQ(CountLines(Trace(), " 0 ERR IN 1167"), 1u);

    std::uint32_t n = 0;
    // Waits until the in-flight write is finished before its structure and buffer leave scope. Its
    // result does not matter, as the device is gone. The event is this test's own and must be
    // closed for TearDown's handle check.
    traceOs_.GetOverlappedResult(records_[0].writeHandle, &inFlight, &n, true);
    machine_.CloseHandle(inFlight.event);
}

TEST_F(TransportTest, ReadOnMissingInterfaceFails) {
    std::vector<std::uint8_t> in(kReportLength);
    // SetUp opened index 0 alone, so none of these has a device behind it. The read fails with a
    // zero count and without a request or a log line.
    for (std::uint32_t index : {6u, 1u, 100u}) {
        SCOPED_TRACE(index);
        std::uint32_t read = 99;
        EXPECT_EQ(ReadInputReport(View(), index, 0x01, in.data(), kReportLength, &read), kDeviceReadError);
        EXPECT_EQ(read, 0u);
    }
    EXPECT_EQ(CountLines(Trace(), " IN "), 0u);
    EXPECT_TRUE(log_.errors().empty());
}

TEST_F(TransportTest, GetInputReportChecksAndForwards) {
    std::vector<std::uint8_t> buffer(kReportLength);
    // Each call has one bad argument: handle, buffer or length. The missing GET lines show that
    // all three are refused before the system is asked.
    EXPECT_EQ(GetInputReport(os::kInvalidHandle, buffer.data(), kReportLength), kInvalidOperation);
    EXPECT_EQ(GetInputReport(records_[0].readHandle, nullptr, kReportLength), kInvalidOperation);
    EXPECT_EQ(GetInputReport(records_[0].readHandle, buffer.data(), 0), kInvalidOperation);
    EXPECT_EQ(CountLines(Trace(), " GET "), 0u);

    model_->QueueGetInputAnswer(MakeReport(0x01, 0x5A));
    // HidD_GetInputReport takes the wanted report id from byte 0 of the buffer, so it must be set
    // before the call.
    buffer[0] = 0x01;
    EXPECT_EQ(GetInputReport(records_[0].readHandle, buffer.data(), kReportLength), kOk);
    EXPECT_EQ(buffer, MakeReport(0x01, 0x5A));

    model_->FailGetInput(1, os::err::kGenFailure);
    EXPECT_EQ(GetInputReport(records_[0].readHandle, buffer.data(), kReportLength), kDeviceReadError);
    EXPECT_EQ(log_.ErrorCount("IO:   ERROR(0000001F): HidD_GetInputReport"), 1u);
}

// --- lock ----------------------------------------------------------------------------------------

TEST_F(TransportTest, LockHeldElsewhereTimesOutInVirtualTime) {
    const os::Handle mutex = records_[0].mutex;
    std::promise<void> held;
    std::promise<void> done;
    // The lock has to be held by another thread, because the owner of a mutex can take it again
    // without waiting. The two promises fix the order: the lock is taken before the test tries it
    // and released after the test has seen the timeout.
    std::thread holder([&] {
        EXPECT_EQ(machine_.WaitForSingleObject(mutex, 0), os::kWaitObject0);
        held.set_value();
        done.get_future().wait();
        machine_.ReleaseMutex(mutex);
    });
    held.get_future().wait();
    const std::uint64_t start = machine_.NowMicros();
    EXPECT_EQ(LockDevice(records_[0]), kSystemError);
    // LockDevice must wait its full timeout on the virtual clock; little real time passes.
    EXPECT_GE(machine_.NowMicros() - start, kLockTimeoutMs * kMs);
    EXPECT_EQ(log_.ErrorCount("WaitForSingleObject(MUTEX, WAIT_TIMEOUT)"), 1u);
    done.set_value();
    holder.join();

    EXPECT_EQ(LockDevice(records_[0]), kOk);
    EXPECT_EQ(UnlockDevice(records_[0]), kOk);
}

// A thread that ended while holding the lock leaves it abandoned: the call that finds it so is
// refused, and the lock is free again for everyone afterwards.
TEST_F(TransportTest, AbandonedLockIsRefusedAndFreed) {
    struct Holder {
        static std::uint32_t Run(void* mutex) {
            // Takes the mutex and returns without releasing it, so the end of the thread leaves it
            // abandoned.
            return os::Current().WaitForSingleObject(*static_cast<os::Handle*>(mutex), 0);
        }
    };
    os::Handle mutex = records_[0].mutex;
    os::Handle thread = machine_.CreateThread(0, &Holder::Run, &mutex, nullptr);
    ASSERT_NE(thread, os::kInvalidHandle);
    // The mutex counts as abandoned once its owner has ended, so the test waits for that before
    // trying the lock.
    ASSERT_EQ(machine_.WaitForSingleObject(thread, os::kInfinite), os::kWaitObject0);
    machine_.CloseHandle(thread);

    // A wait that finds a mutex abandoned still makes the caller its owner. LockDevice reports an
    // error, so the caller will not unlock; it must therefore release the mutex itself.
    EXPECT_EQ(LockDevice(records_[0]), kSystemError);
    EXPECT_EQ(log_.ErrorCount("WaitForSingleObject(MUTEX)"), 1u);
    // Tried from a second thread on purpose: on this one the lock would succeed even if the
    // refused call had kept the mutex.
    std::thread other([&] {
        EXPECT_EQ(LockDevice(records_[0]), kOk);
        EXPECT_EQ(UnlockDevice(records_[0]), kOk);
    });
    other.join();
}

TEST_F(TransportTest, LockWithoutMutexAndUnlockWithoutOwnership) {
    EXPECT_EQ(UnlockDevice(records_[0]), kSystemError);  // never taken: the release is refused
    EXPECT_EQ(log_.ErrorCount("ReleaseMutex"), 1u);

    log_.Clear();
    // A copy sharing its other handles with record 0, so it must not be closed. Without a mutex
    // locking is refused but unlocking succeeds, and neither writes a log line.
    HidInterfaceInfo noMutex = records_[0];
    noMutex.mutex = os::kInvalidHandle;
    EXPECT_EQ(LockDevice(noMutex), kSystemError);
    EXPECT_EQ(UnlockDevice(noMutex), kOk);
    EXPECT_TRUE(log_.errors().empty());
}

TEST_F(TransportTest, DeviceLockScopeReleases) {
    {
        DeviceLock lock(records_[0]);
        EXPECT_EQ(lock.code(), kOk);
    }
    // Another thread must be able to take the lock after the scope ends. This thread could take it
    // again even if the scope had not released it.
    std::thread other([&] { EXPECT_EQ(LockDevice(records_[0]), kOk); EXPECT_EQ(UnlockDevice(records_[0]), kOk); });
    other.join();
}

// --- IgnoreHWSerNum ------------------------------------------------------------------------------

class IgnoreHWSerNumTest : public TransportTest {
protected:
    struct Form {
        const char* name;
        os::OsVersion version;
        std::string key;
        std::string value;
    };
    // The setting has two layouts. On NT 5 the value name ends in vendor and product id, 1209 and
    // 0001, under a common key. On NT 10 the device has its own key of vendor, product and
    // version, 1209 0001 0100, and the value name is fixed.
    static std::vector<Form> Forms() {
        return {
            {"NT 5", {os::kVerPlatformWin32Nt, 5, 1, 2600}, "SYSTEM\\CurrentControlSet\\Control\\usbflags",
             "IgnoreHWSerNum12090001"},
            {"NT 10", {os::kVerPlatformWin32Nt, 10, 0, 19045},
             "SYSTEM\\CurrentControlSet\\Control\\usbflags\\120900010100", "IgnoreHWSerNum"},
        };
    }
    // The key is created up front because SetIgnoreHWSerNum does not create a missing one; the
    // last test relies on that.
    void Reset(const Form& f) {
        machine_.SetOsVersion(f.version);
        machine_.CreateRegistryKey(f.key);
    }
    std::optional<sim::RegistryValue> Value(const Form& f) const { return machine_.GetRegistryValue(f.key, f.value); }
};

TEST_F(IgnoreHWSerNumTest, SetOnceThenRemove) {
    const sim::RegistryValue one{os::kRegBinary, {0x01}};
    for (const Form& f : Forms()) {
        SCOPED_TRACE(f.name);
        Reset(f);
        ASSERT_FALSE(Value(f).has_value());
        // An argument of 0 sets the value and 1 removes it.
        EXPECT_EQ(SetIgnoreHWSerNum(records_[0], 0), kOk);
        EXPECT_EQ(Value(f), one);
        // A value that already reads 1 is not written again (the marker byte would go).
        const sim::RegistryValue marked{os::kRegBinary, {0x01, 0xAA}};
        machine_.SetRegistryValue(f.key, f.value, marked);
        EXPECT_EQ(SetIgnoreHWSerNum(records_[0], 0), kOk);
        EXPECT_EQ(Value(f), marked);

        // Removes the marked value too: the first byte reading 1 is enough, and the extra 0xAA
        // does not protect it.
        EXPECT_EQ(SetIgnoreHWSerNum(records_[0], 1), kOk);
        EXPECT_FALSE(Value(f).has_value());
    }
}

TEST_F(IgnoreHWSerNumTest, OtherValuesAndMissingKeysAreLeftAlone) {
    for (const Form& f : Forms()) {
        SCOPED_TRACE(f.name);
        Reset(f);
        const sim::RegistryValue two{os::kRegBinary, {0x02}};
        machine_.SetRegistryValue(f.key, f.value, two);
        // A value that is neither absent nor 1 is somebody else's choice: it is not removed here
        // and not overwritten below, and both calls still return kOk.
        EXPECT_EQ(SetIgnoreHWSerNum(records_[0], 1), kOk);
        EXPECT_EQ(Value(f), two);
        EXPECT_EQ(SetIgnoreHWSerNum(records_[0], 0), kOk);
        EXPECT_EQ(Value(f), two);
    }
    // No key for another device: nothing is created.
    HidInterfaceInfo other = records_[0];
    // The machine still has the NT 10 version from the last round, so the key looked for is 1209
    // 0002 0100. Its absence is not an error: the call returns kOk and leaves the registry as it
    // was.
    other.productId = 0x0002;
    EXPECT_EQ(SetIgnoreHWSerNum(other, 0), kOk);
    EXPECT_FALSE(machine_.RegistryKeyExists("SYSTEM\\CurrentControlSet\\Control\\usbflags\\120900020100"));
}

}  // namespace
}  // namespace quillon
