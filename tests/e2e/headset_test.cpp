// SPDX-License-Identifier: MIT
// The headset through the exports, as a host application drives it: open, identity, the audio
// features, reset, the reader thread and the unplug. Runs on the simulated machine by default
// and, with QUILLON_E2E_NATIVE=1, against the native backend (the kernel's hidraw in the VM).
// Only the reader cases go past the exports, to the open device object.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "api/open_device.h"
#include "hid/input_reader.h"
#include "e2e_fixture.h"
#include "hid/device.h"
#include "sim/models/cape_headset.h"

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kNotFound = 3, kInvalidParameter = 12, kSystemError = 2;
constexpr quillon_char16 kSentinel = 0x2A2A;

void Note(const std::string& text) { std::printf("[   info   ] %s\n", text.c_str()); }

std::string Chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST_F(HeadsetE2e, OpenFindsTheHeadsetAsDeviceType8) {
    // The row that matched: the final type of the signature match that found the device.
    const std::vector<std::string> lines = log_->Lines();
    std::string finalType, path;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("  Device path") != std::string::npos) path = Chomp(lines[i]);
        if (lines[i].find("  Device type (final)") != std::string::npos) {
            for (std::size_t j = i + 1; j < lines.size() && j < i + 4; ++j)
                if (lines[j].find("  DeviceFound: 0x1 (1)") != std::string::npos) finalType = Chomp(lines[i]);
        }
        if (!finalType.empty()) break;
    }
    Note(place_->description() + ": " + path);
    Note(finalType);
    ASSERT_FALSE(finalType.empty()) << "no matching signature row found the device";
    EXPECT_NE(finalType.find("Device type (final): 0x8 (8)"), std::string::npos) << finalType;
    if (NativeMode()) {
#ifdef _WIN32
        EXPECT_NE(path.find("\\\\?\\hid#"), std::string::npos) << path;  // a HID class device interface
#else
        EXPECT_NE(path.find("/dev/hidraw"), std::string::npos) << path;
#endif
    }
    EXPECT_FALSE(log_->Matching("====== Lib Version:").empty());

    // Filters: the vendor alone matches, another product does not, and a failed open leaves no
    // device behind.
    EXPECT_EQ(openDevice(0x1209, 0), 0u);
    EXPECT_EQ(openDevice(0x1209, 0x0002), kNotFound);
    EXPECT_EQ(GetEQProfile(), 0u);
    EXPECT_NE(SetEQProfile(1), 0u);
    EXPECT_EQ(openDevice(0x1209, 0x0001), 0u);
}

// The open device holds one record per collection of the headset, each for a collection of
// its own: the vendor collection first, then the buttons' consumer-control collection. A system
// that presents the collections as one device (Wine 8) is told by QUILLON_E2E_COLLECTIONS=1.
TEST_F(HeadsetE2e, OpenHoldsOneRecordPerCollection) {
    IDoDudurEreVoz* device = CurrentDevice();
    ASSERT_NE(device, nullptr);
    const char* presented = std::getenv("QUILLON_E2E_COLLECTIONS");
    const int want = presented != nullptr ? std::atoi(presented) : 2;
    std::vector<HidInterfaceInfo> records;
    for (HidInterfaceInfo record; device->GetInterfaceInfo(static_cast<std::int32_t>(records.size()), &record) == 0;)
        records.push_back(record);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(want));
    const std::uint16_t usagePages[] = {0xFF53, 0x000C};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].vendorId, 0x1209);
        EXPECT_EQ(records[i].productId, 0x0001);
        EXPECT_EQ(records[i].usagePage, usagePages[i]);
        ASSERT_NE(records[i].devicePath, nullptr);
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(std::u16string(records[i].devicePath), std::u16string(records[j].devicePath));
    }
    Note(std::to_string(records.size()) + " collection record(s)");
}

TEST_F(HeadsetE2e, IdentityStringsAndVersions) {
    const ExpectedIdentity expected = Expected();
    struct Reader {
        const char* name;
        std::uint32_t (*read)(quillon_char16*, std::int32_t);
        std::u16string want;
        bool usbString;
    };
    const Reader readers[] = {
        {"ReadManufacturer", &ReadManufacturer, expected.manufacturer, true},
        {"ReadProductString", &ReadProductString, expected.product, true},
        {"ReadDeviceSN", &ReadDeviceSN, expected.serial, true},
        {"ReadUSBVersion", &ReadUSBVersion, expected.usbVersion, false},
        {"ReadFirmwareVersion", &ReadFirmwareVersion, expected.firmwareVersion, false},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        quillon_char16 buffer[128];
        std::fill(std::begin(buffer), std::end(buffer), kSentinel);
        const std::uint32_t code = r.read(buffer, 128);
        if (r.usbString && !expected.usbStrings) {
            // No USB device behind the HID device: the string is refused, the buffer untouched.
            EXPECT_EQ(code, kSystemError);
            EXPECT_EQ(buffer[0], kSentinel);
            Note(std::string(r.name) + ": code " + std::to_string(code) + " (no USB device behind this HID device)");
            continue;
        }
        ASSERT_EQ(code, 0u);
        EXPECT_EQ(Text(buffer), r.want);
        Note(std::string(r.name) + ": " + Narrow(Text(buffer)));
    }

    // A short buffer is never written past its length.
    quillon_char16 small[4];
    std::fill(std::begin(small), std::end(small), kSentinel);
    EXPECT_EQ(ReadFirmwareVersion(small, 3), 0u);
    EXPECT_EQ(small[3], kSentinel);
}

// One audio feature as the exports offer it.
struct Feature {
    const char* name;
    std::function<std::uint32_t(std::uint32_t)> set;
    std::function<std::uint32_t()> get;
    std::vector<std::uint32_t> values;   // set in this order, each read back
    std::vector<std::uint32_t> invalid;  // refused with 12, nothing changes
};

TEST_F(HeadsetE2e, EveryAudioFeatureRoundTrips) {
    const Feature features[] = {
        {"EQ profile", SetEQProfile, GetEQProfile, {0, 7, 15, 3}, {16, 0xFFFFFFFF}},
        // 0 -> 2 passes through 1 and 2 -> 1 through 0, with the firmware's pause each time.
        {"ANC", SetANC, GetANC, {0, 2, 1, 2, 0, 1}, {3, 0x80000000}},
        {"side tone", SetSideTone, GetSideTone, {1, 0, 1}, {2}},
        {"voice prompt", SetVoicePrompt, GetVoicePrompt, {1, 0, 1}, {2}},
    };
    for (const Feature& f : features) {
        SCOPED_TRACE(f.name);
        for (std::uint32_t v : f.values) {
            ASSERT_EQ(f.set(v), 0u) << "set " << v;
            EXPECT_EQ(f.get(), v) << "after set " << v;
        }
        const std::uint32_t last = f.values.back();
        for (std::uint32_t bad : f.invalid) {
            EXPECT_EQ(f.set(bad), kInvalidParameter) << "set " << bad;
            EXPECT_EQ(f.get(), last) << "a refused value changed the feature";
        }
        Note(std::string(f.name) + ": round trips and range checks pass");
    }
}

TEST_F(HeadsetE2e, VoicePromptAndEqProfileShareOneQueryButNotTheirValues) {
    ASSERT_EQ(SetVoicePrompt(1), 0u);
    ASSERT_EQ(SetEQProfile(5), 0u);
    EXPECT_EQ(GetVoicePrompt(), 1u);
    EXPECT_EQ(GetEQProfile(), 5u);
    ASSERT_EQ(SetVoicePrompt(0), 0u);
    EXPECT_EQ(GetEQProfile(), 5u);
    EXPECT_EQ(GetVoicePrompt(), 0u);
}

TEST_F(HeadsetE2e, AncAndAfStatusSwitches) {
    for (std::int32_t on : {1, 0, 5, 0x100}) {  // 0x100: only the low byte counts, so "off"
        EXPECT_EQ(SetANCStatus(on), 0u) << on;
        EXPECT_EQ(SetAFStatus(on), 0u) << on;
    }
    if (sim::CapeHeadsetModel* h = place_->simulatedHeadset()) {
        const std::vector<std::uint32_t> want = {0xBE3BA100, 0xBAFA6100, 0x9A3BA100, 0x9AFA6100,
                                                 0xBE3BA100, 0xBAFA6100, 0x9A3BA100, 0x9AFA6100};
        EXPECT_EQ(h->firmware().runCodes(), want);
    }
}

TEST_F(HeadsetE2e, ResetKeepsTheHeadsetAnswering) {
    ASSERT_EQ(SetEQProfile(4), 0u);
    EXPECT_EQ(ResetDevice(), 0u);
    if (sim::CapeHeadsetModel* h = place_->simulatedHeadset()) {
        EXPECT_EQ(h->firmware().resetCount(), 1u);
    }
    EXPECT_EQ(GetEQProfile(), 4u);
    ASSERT_EQ(SetEQProfile(6), 0u);
    EXPECT_EQ(GetEQProfile(), 6u);
}

// Two host threads on one open headset, without the device lock: one sends vendor reports (0x30,
// which have no answer) while the other switches the equaliser and reads it back. Each write and
// each exchange waits on its own completion, so neither takes the other's: every call succeeds,
// every value reads back and every vendor report arrives once. The vendor reports are given
// short: they go out padded with zeros to the collection's output report length.
TEST_F(HeadsetE2e, TwoHostThreadsKeepTheirOwnCompletions) {
    IDoDudurEreVoz* device = CurrentDevice();
    ASSERT_NE(device, nullptr);
    constexpr int kRounds = 150;
    std::atomic<bool> go{false};
    auto writer = std::async(std::launch::async, [device, &go] {
        while (!go) std::this_thread::yield();
        int failures = 0;
        std::uint8_t report[3] = {0x30};
        for (int i = 0; i < kRounds; ++i) {
            report[2] = static_cast<std::uint8_t>(i);
            failures += device->WriteOutputReport(report, sizeof report, nullptr) != 0;
        }
        return failures;
    });
    go = true;
    int failures = 0;
    std::string first;
    for (int i = 0; i < kRounds; ++i) {
        const std::int32_t profile = 1 + i % 9;
        const std::uint32_t set = SetEQProfile(profile), got = GetEQProfile();
        if (set == 0 && got == static_cast<std::uint32_t>(profile)) continue;
        if (failures++ == 0)
            first = "round " + std::to_string(i) + ": set " + std::to_string(profile) + " gave " + std::to_string(set) +
                    ", read back " + std::to_string(got);
    }
    EXPECT_EQ(writer.get(), 0) << "vendor reports that failed";
    EXPECT_EQ(failures, 0) << "equaliser rounds that failed or read back another value; first: " << first;
    if (sim::CapeHeadsetModel* h = place_->simulatedHeadset()) {
        const auto& got = h->firmware().vendorReports();
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds));
        for (int i = 0; i < kRounds; ++i) {
            std::vector<std::uint8_t> want(62, 0);
            want[0] = 0x30;
            want[2] = static_cast<std::uint8_t>(i);
            EXPECT_EQ(got[i], want) << "vendor report " << i;
        }
    }
}

// The second collection sends nothing unless a button is pressed: a read of it ends with the
// read timeout instead of waiting for a report that never comes.
TEST_F(HeadsetE2e, ReadOfTheSilentSecondCollectionTimesOut) {
    IDoDudurEreVoz* device = CurrentDevice();
    ASSERT_NE(device, nullptr);
    auto read = std::async(std::launch::async, [device] {
        std::uint8_t in[3] = {};
        std::uint32_t n = 99;
        const ResultCode rc = device->ReadInputReport(1, 2, in, sizeof in, &n);
        return std::make_pair(rc, n);
    });
    if (read.wait_for(10s) != std::future_status::ready) {
        ASSERT_TRUE(place_->SendEvent({0x01, 0x00}));  // releases a read that could never end by itself
        read.wait();
        FAIL() << "the read on the second collection did not time out";
    }
    const auto [rc, n] = read.get();
    EXPECT_EQ(rc, 24u);
    EXPECT_EQ(n, 0u);
}

// Reports the reader hands over; the callback runs on the reader thread.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    struct Entry {
        std::uint8_t id, idAgain;
        std::uint32_t length;
        std::vector<std::uint8_t> data;
    };
    std::vector<Entry> got;

    void Clear() {
        std::lock_guard lock(mutex);
        got.clear();
    }
    std::vector<Entry> WaitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
        return got;
    }
};
Inbox& TheInbox() {
    static Inbox inbox;
    return inbox;
}
void OnReport(std::uint8_t id, const std::uint8_t* data, std::uint32_t length, std::uint8_t idAgain) {
    Inbox& in = TheInbox();
    std::lock_guard lock(in.mutex);
    in.got.push_back({id, idAgain, length, std::vector<std::uint8_t>(data, data + (length > 0 ? length - 1 : 0))});
    in.cv.notify_all();
}

TEST_F(HeadsetE2e, ReaderThreadReceivesTheSecondCollectionsReport) {
    IDoDudurEreVoz* device = CurrentDevice();
    ASSERT_NE(device, nullptr);
    TheInbox().Clear();
    ASSERT_EQ(device->StartDefaultInputReportReader(&OnReport), 0u);
    ASSERT_TRUE(place_->SendEvent({0x01, 0x00}));  // volume up
    std::vector<Inbox::Entry> got = TheInbox().WaitFor(1);
    ASSERT_EQ(got.size(), 1u) << "no unsolicited report within 5 s";
    EXPECT_EQ(got[0].id, 2);
    EXPECT_EQ(got[0].idAgain, 2);
    EXPECT_EQ(got[0].length, 3u);
    EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{0x01, 0x00}));

    // Commands keep their replies while the reader runs, and a second report follows.
    ASSERT_EQ(SetEQProfile(9), 0u);
    EXPECT_EQ(GetEQProfile(), 9u);
    ASSERT_TRUE(place_->SendEvent({0x02, 0x00}));  // volume down
    got = TheInbox().WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, (std::vector<std::uint8_t>{0x02, 0x00}));
    Note("reader: id 2 reports of the second collection received");

    EXPECT_EQ(device->StopInputReportReader(), 0u);
    EXPECT_EQ(device->StopInputReportReader(), 0u);  // none running: still 0
}

// A callback that closes the device: the object goes on the reader's own thread, whose stop must
// not wait for itself; the reader ends after the callback and the device opens again.
void CloseFromTheCallback(std::uint8_t id, const std::uint8_t* data, std::uint32_t length, std::uint8_t idAgain) {
    closeDevice();
    OnReport(id, data, length, idAgain);
}

TEST_F(HeadsetE2e, ReaderCallbackMayCloseTheDevice) {
    IDoDudurEreVoz* device = CurrentDevice();
    ASSERT_NE(device, nullptr);
    TheInbox().Clear();
    const std::uint32_t before = RunningInputReaders();
    ASSERT_EQ(device->StartDefaultInputReportReader(&CloseFromTheCallback), 0u);
    ASSERT_TRUE(place_->SendEvent({0x01, 0x00}));
    ASSERT_EQ(TheInbox().WaitFor(1).size(), 1u) << "the callback did not return";
    for (int i = 0; i < 500 && RunningInputReaders() != before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(RunningInputReaders(), before);
    EXPECT_EQ(CurrentDevice(), nullptr);
    EXPECT_EQ(closeDevice(), 0u);
    ASSERT_EQ(openDevice(0, 0), 0u);
    EXPECT_EQ(SetEQProfile(4), 0u);
}

TEST_F(HeadsetE2e, UnplugFailsTheNextCallsCleanly) {
    ASSERT_EQ(SetEQProfile(2), 0u);
    ASSERT_TRUE(place_->Unplug());

    const std::uint32_t set = SetEQProfile(3);
    EXPECT_TRUE(set == 24 || set == 25) << "SetEQProfile after the unplug gave " << set;
    EXPECT_EQ(GetEQProfile(), 0u);
    quillon_char16 buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), kSentinel);
    EXPECT_NE(ReadFirmwareVersion(buffer, 32), 0u);
    EXPECT_EQ(buffer[0], kSentinel);
    EXPECT_EQ(closeDevice(), 0u);
    EXPECT_EQ(closeDevice(), 0u);
    EXPECT_EQ(openDevice(0, 0), kNotFound);
    Note("unplug: calls fail with " + std::to_string(set) + ", closeDevice 0, openDevice 3");

    // Back on the bus, it opens and answers again (the firmware kept its setting).
    ASSERT_TRUE(place_->Replug());
    ASSERT_EQ(openDevice(0, 0), 0u);
    EXPECT_EQ(GetEQProfile(), 2u);
}

TEST_F(HeadsetE2e, ReaderThreadEndsWithTheUnplug) {
    IDoDudurEreVoz* device = CurrentDevice();
    ASSERT_NE(device, nullptr);
    const std::uint32_t before = RunningInputReaders();
    ASSERT_EQ(device->StartDefaultInputReportReader(&OnReport), 0u);
    EXPECT_EQ(RunningInputReaders(), before + 1);
    ASSERT_TRUE(place_->Unplug());
    // The reader ends by itself when its device goes; stopping it afterwards is still 0.
    for (int i = 0; i < 500 && RunningInputReaders() != before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(RunningInputReaders(), before) << "the reader still runs after the unplug";
    EXPECT_EQ(device->StopInputReportReader(), 0u);
    EXPECT_EQ(closeDevice(), 0u);  // destroying the object with the ended reader is clean
    ASSERT_TRUE(place_->Replug());
    ASSERT_EQ(openDevice(0, 0), 0u);
}

}  // namespace
}  // namespace quillon::e2e
