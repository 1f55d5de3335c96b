// SPDX-License-Identifier: MIT
// Runs inside the test VM against the uhid headset, through the real kernel HID stack and the
// Linux backend: enumeration, attributes, capabilities, get-input-report, a command written and
// answered both ways, and the unplug. The cases run in order; the last one unplugs the device.
// QUILLON_UHID_PID names the uhid program, which SIGUSR1 makes unplug the device.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/linux/linux_os.h"

namespace quillon::os {
namespace {

constexpr std::uint16_t kVendor = 0x1209;
constexpr std::uint16_t kUhidProduct = 0x0001, kGadgetProduct = 0x0002;

std::vector<std::u16string> HidPaths(Os& os) {
    std::vector<std::u16string> paths;
    const Guid guid = os.HidD_GetHidGuid();
    const Handle set = os.SetupDiGetClassDevs(guid);
    if (set == kInvalidHandle) return paths;
    DeviceInterfaceData data;
    for (std::uint32_t i = 0; os.SetupDiEnumDeviceInterfaces(set, guid, i, &data); ++i) {
        std::uint32_t required = 0;
        os.SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required);
        std::u16string path(required / 2, u'\0');
        if (os.SetupDiGetDeviceInterfaceDetail(set, data, path.data(), required, nullptr)) {
            path.resize(required / 2 - 1);
            paths.push_back(path);
        }
    }
    EXPECT_EQ(os.GetLastError(), err::kNoMoreItems);
    os.SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// A command frame in output report 1: header word (command id, word count), module, payload.
std::vector<std::uint8_t> Command(std::uint32_t commandId, std::uint32_t module, std::uint32_t payload) {
    std::vector<std::uint8_t> report(62, 0);
    report[0] = 1;
    const std::uint32_t words[3] = {commandId << 16 | 1, module, payload};
    std::memcpy(&report[2], words, sizeof words);
    return report;
}

std::uint32_t Word(const std::uint8_t* report, int index) {
    std::uint32_t w;
    std::memcpy(&w, report + 2 + 4 * index, 4);
    return w;
}

// Opens the device of the given product id as discovery does: a query handle, and overlapped
// write and read handles.
template <std::uint16_t kProduct>
class DeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Os& os = Native();
        for (const std::u16string& p : HidPaths(os)) {
            const Handle query = os.CreateFile(p.c_str(), kAccessNone, kShareRead | kShareWrite, false);
            HidAttributes a;
            if (path_.empty() && query != kInvalidHandle && os.HidD_GetAttributes(query, &a) && a.vendorId == kVendor &&
                a.productId == kProduct)
                path_ = p;  // the first collection of the device
            if (query != kInvalidHandle) os.CloseHandle(query);
        }
    }
    void SetUp() override {
        ASSERT_FALSE(path_.empty()) << "the headset " << kProduct << " is not enumerated";
        query_ = os_.CreateFile(path_.c_str(), kAccessNone, kShareRead | kShareWrite, false);
        write_ = os_.CreateFile(path_.c_str(), kGenericWrite, kShareRead | kShareWrite, true);
        read_ = os_.CreateFile(path_.c_str(), kGenericRead, kShareRead | kShareWrite, true);
        ASSERT_NE(query_, kInvalidHandle);
        ASSERT_NE(write_, kInvalidHandle);
        ASSERT_NE(read_, kInvalidHandle);
        event_ = os_.CreateEvent(true, true);
    }
    void TearDown() override {
        for (Handle h : {query_, write_, read_, event_})
            if (h != kInvalidHandle) os_.CloseHandle(h);
    }
    bool Write(const std::vector<std::uint8_t>& report, std::uint32_t* error) {
        Overlapped ov;
        ov.event = event_;
        std::uint32_t written = 0;
        if (!os_.WriteFile(write_, report.data(), static_cast<std::uint32_t>(report.size()), &written, &ov)) {
            *error = os_.GetLastError();
            if (*error != err::kIoPending) return false;
            if (os_.WaitForSingleObject(event_, 100) != kWaitObject0) return false;
            if (!os_.GetOverlappedResult(write_, &ov, &written, false)) { *error = os_.GetLastError(); return false; }
        }
        *error = 0;
        return written == report.size();
    }

    // Reads one input report: at once when queued, else within `timeoutMs`.
    bool Read(std::uint8_t* report, std::uint32_t bytes, std::uint32_t timeoutMs, std::uint32_t* n) {
        Overlapped ov;
        ov.event = event_;
        if (os_.ReadFile(read_, report, bytes, n, &ov)) return true;
        if (os_.GetLastError() != err::kIoPending) return false;
        if (os_.WaitForSingleObject(event_, timeoutMs) != kWaitObject0) {
            os_.CancelIo(read_);
            return false;
        }
        return os_.GetOverlappedResult(read_, &ov, n, false);
    }

    // The capabilities behind a query handle, read as discovery reads them; *freed tells whether
    // the preparsed data was released.
    void ReadCaps(Handle query, HidCaps* caps, bool* freed) {
        Handle preparsed = kInvalidHandle;
        ASSERT_TRUE(os_.HidD_GetPreparsedData(query, &preparsed));
        ASSERT_TRUE(os_.HidP_GetCaps(preparsed, caps));
        *freed = os_.HidD_FreePreparsedData(preparsed);
    }

    static inline std::u16string path_;
    Os& os_ = Native();
    Handle query_ = kInvalidHandle, write_ = kInvalidHandle, read_ = kInvalidHandle, event_ = kInvalidHandle;
};

class Headset : public DeviceTest<kUhidProduct> {};
class UsbHeadset : public DeviceTest<kGadgetProduct> {};

TEST_F(Headset, EnumeratedWithItsAttributes) {
    const std::vector<std::u16string> paths = HidPaths(os_);
    ASSERT_EQ(paths.size(), 2u);  // one member per top-level collection
    EXPECT_EQ(paths[1], paths[0] + u"&col02");
    HidAttributes a;
    ASSERT_TRUE(os_.HidD_GetAttributes(query_, &a));
    EXPECT_EQ(a.vendorId, kVendor);
    EXPECT_EQ(a.productId, kUhidProduct);
    EXPECT_EQ(a.versionNumber, 0);  // no USB device above a uhid device: no bcdDevice
}

TEST_F(Headset, CapabilitiesFromTheKernelsDescriptor) {
    HidCaps caps;
    bool freed = false;
    ASSERT_NO_FATAL_FAILURE(ReadCaps(query_, &caps, &freed));
    EXPECT_TRUE(freed);
    EXPECT_EQ(caps.usagePage, 0xFF53);
    EXPECT_EQ(caps.usage, 1);
    EXPECT_EQ(caps.inputReportByteLength, 62);
    EXPECT_EQ(caps.outputReportByteLength, 62);
    EXPECT_EQ(caps.featureReportByteLength, 0);
    EXPECT_EQ(caps.numberLinkCollectionNodes, 1);
}

TEST_F(Headset, SecondCollectionHasItsOwnCapsAndReports) {
    const std::u16string buttons = path_ + u"&col02";
    const Handle query = os_.CreateFile(buttons.c_str(), kAccessNone, kShareRead | kShareWrite, false);
    const Handle read = os_.CreateFile(buttons.c_str(), kGenericRead, kShareRead | kShareWrite, true);
    ASSERT_NE(query, kInvalidHandle);
    ASSERT_NE(read, kInvalidHandle);
    HidCaps caps;
    bool freed = false;
    ASSERT_NO_FATAL_FAILURE(ReadCaps(query, &caps, &freed));
    EXPECT_EQ(caps.usagePage, 0x000C);
    EXPECT_EQ(caps.usage, 1);
    EXPECT_EQ(caps.inputReportByteLength, 2);
    EXPECT_EQ(caps.outputReportByteLength, 0);

    // A command makes the device send report 1 on the vendor collection and report 2 on the
    // buttons: each handle sees only the reports of its own collection.
    std::uint32_t error = 0;
    ASSERT_TRUE(Write(Command(0x0AB, 0x8E4A6800, 0), &error)) << error;
    std::uint8_t vendor[62] = {};
    std::uint32_t n = 0;
    ASSERT_TRUE(Read(vendor, sizeof vendor, 1000, &n));
    EXPECT_EQ(vendor[0], 1);
    EXPECT_EQ(n, 62u);
    const Handle event = os_.CreateEvent(true, false);
    Overlapped ov;
    ov.event = event;
    std::uint8_t button[62] = {};
    if (!os_.ReadFile(read, button, sizeof button, &n, &ov)) {
        ASSERT_EQ(os_.GetLastError(), err::kIoPending);
        ASSERT_EQ(os_.WaitForSingleObject(event, 1000), kWaitObject0);
        ASSERT_TRUE(os_.GetOverlappedResult(read, &ov, &n, false));
    }
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(button[0], 2);
    EXPECT_EQ(button[1], 0x01);
    // Nothing else is queued for the buttons: the vendor report went to the other collection.
    EXPECT_FALSE(os_.ReadFile(read, button, sizeof button, &n, &ov));
    EXPECT_EQ(os_.GetLastError(), err::kIoPending);
    EXPECT_TRUE(os_.CancelIo(read));
    for (Handle h : {query, read, event}) os_.CloseHandle(h);
}

TEST_F(Headset, NoUsbStringsOffUsbAndFeatureReportsPassThrough) {
    char16_t text[127];
    EXPECT_FALSE(os_.HidD_GetManufacturerString(query_, text, sizeof text));
    EXPECT_EQ(os_.GetLastError(), err::kNotSupported);
    EXPECT_FALSE(os_.HidD_GetIndexedString(query_, 41, text, sizeof text));
    // The scripted device keeps a feature report it was given and stalls one it never had.
    const std::uint8_t set[8] = {5, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    ASSERT_TRUE(os_.HidD_SetFeature(query_, set, sizeof set)) << os_.GetLastError();
    std::uint8_t got[8] = {5};
    ASSERT_TRUE(os_.HidD_GetFeature(query_, got, sizeof got)) << os_.GetLastError();
    EXPECT_EQ(std::memcmp(got, set, sizeof set), 0);
    std::uint8_t missing[8] = {6};
    EXPECT_FALSE(os_.HidD_GetFeature(query_, missing, sizeof missing));
    EXPECT_EQ(os_.GetLastError(), err::kGenFailure);  // the device's stall comes back as EIO
}

TEST_F(Headset, CommandAnsweredThroughGetInputReport) {
    std::uint32_t error = 0;
    ASSERT_TRUE(Write(Command(0x123, 0xB32D2300, 0xCAFE), &error)) << error;
    std::uint8_t reply[62] = {};
    int polls = 0;
    for (; polls < 100; ++polls) {
        reply[0] = 1;
        ASSERT_TRUE(os_.HidD_GetInputReport(query_, reply, sizeof reply)) << os_.GetLastError();
        EXPECT_EQ(reply[0], 1);
        if (Word(reply, 0) & 0x80000000u) break;
    }
    EXPECT_EQ(polls, 1);  // one busy frame first, then the answer
    EXPECT_EQ(Word(reply, 0), 0x80000000u | 0x123u << 16 | 1u);
    EXPECT_EQ(Word(reply, 1), 0xB32D2300u);
    EXPECT_EQ(Word(reply, 2), 0xCAFEu);
}

struct ReaderArgs {
    Os* os;
    Handle read, event;
    std::uint8_t report[62];
    std::uint32_t bytes = 0;
    std::uint32_t wait = 0;
};

TEST_F(Headset, InterruptReportWakesAReaderThreadWaitingWithoutLimit) {
    // The reader pattern: start a read, wait for its event without a limit, fetch the result.
    ReaderArgs args{&os_, read_, event_, {}};
    Overlapped ov;
    ov.event = event_;
    ASSERT_FALSE(os_.ReadFile(read_, args.report, sizeof args.report, nullptr, &ov));
    ASSERT_EQ(os_.GetLastError(), err::kIoPending);
    EXPECT_EQ(os_.WaitForSingleObject(event_, 20), kWaitTimeout);  // nothing sent yet

    static Overlapped* s_ov;
    s_ov = &ov;
    const Handle thread = os_.CreateThread(0x40000, [](void* p) -> std::uint32_t {
        auto* a = static_cast<ReaderArgs*>(p);
        a->wait = a->os->WaitForSingleObject(a->event, kInfinite);
        a->os->GetOverlappedResult(a->read, s_ov, &a->bytes, false);
        return 0;
    }, &args, nullptr);
    ASSERT_NE(thread, kInvalidHandle);
    std::uint32_t error = 0;
    Handle writeEvent = os_.CreateEvent(true, true);
    std::swap(event_, writeEvent);  // the write has its own event
    ASSERT_TRUE(Write(Command(0x0AA, 0x8E4A6800, 7), &error)) << error;
    std::swap(event_, writeEvent);
    os_.CloseHandle(writeEvent);
    ASSERT_EQ(os_.WaitForSingleObject(thread, 5000), kWaitObject0);
    os_.CloseHandle(thread);
    EXPECT_EQ(args.wait, kWaitObject0);
    EXPECT_EQ(args.bytes, 62u);
    EXPECT_EQ(args.report[0], 1);
    EXPECT_EQ(Word(args.report, 0), 0x80000000u | 0x0AAu << 16 | 1u);
    EXPECT_EQ(Word(args.report, 2), 7u);
}

TEST_F(Headset, FirmwareErrorAndCancelledRead) {
    std::uint32_t error = 0;
    ASSERT_TRUE(Write(Command(0x7FF, 0xB32D2300, 0), &error));
    std::uint8_t report[62] = {};
    Overlapped ov;
    ov.event = event_;
    std::uint32_t n = 0;
    // The answer is queued as an interrupt report by now, or arrives within the wait.
    ASSERT_TRUE(Read(report, sizeof report, 1000, &n));
    EXPECT_EQ(n, 62u);
    EXPECT_EQ(static_cast<std::int16_t>(Word(report, 0) & 0xFFFF), -1058);

    // Nothing more comes: the read pends, times out and is cancelled.
    ASSERT_FALSE(os_.ReadFile(read_, report, sizeof report, &n, &ov));
    ASSERT_EQ(os_.GetLastError(), err::kIoPending);
    EXPECT_EQ(os_.WaitForSingleObject(event_, 30), kWaitTimeout);
    EXPECT_TRUE(os_.CancelIo(read_));
    EXPECT_FALSE(os_.GetOverlappedResult(read_, &ov, &n, false));
    EXPECT_EQ(os_.GetLastError(), err::kOperationAborted);
}

TEST_F(Headset, UnplugEndsAPendingReadWithDeviceNotConnected) {
    const char* pid = std::getenv("QUILLON_UHID_PID");
    ASSERT_NE(pid, nullptr);
    std::uint8_t report[62] = {};
    Overlapped ov;
    ov.event = event_;
    ASSERT_FALSE(os_.ReadFile(read_, report, sizeof report, nullptr, &ov));
    ASSERT_EQ(os_.GetLastError(), err::kIoPending);
    ASSERT_EQ(::kill(std::atoi(pid), SIGUSR1), 0);
    ASSERT_EQ(os_.WaitForSingleObject(event_, 5000), kWaitObject0);
    std::uint32_t n = 0;
    EXPECT_FALSE(os_.GetOverlappedResult(read_, &ov, &n, false));
    EXPECT_EQ(os_.GetLastError(), err::kDeviceNotConnected);

    EXPECT_FALSE(os_.ReadFile(read_, report, sizeof report, &n, &ov));
    EXPECT_EQ(os_.GetLastError(), err::kDeviceNotConnected);
    std::uint32_t error = 0;
    EXPECT_FALSE(Write(Command(0x123, 0, 0), &error));
    EXPECT_EQ(error, err::kDeviceNotConnected);
    report[0] = 1;
    EXPECT_FALSE(os_.HidD_GetInputReport(query_, report, sizeof report));
    EXPECT_EQ(os_.GetLastError(), err::kDeviceNotConnected);
    HidAttributes a;
    EXPECT_FALSE(os_.HidD_GetAttributes(query_, &a));
    EXPECT_EQ(os_.GetLastError(), err::kDeviceNotConnected);
    EXPECT_TRUE(HidPaths(os_).empty());
}

// --- arrival and removal: the device-change notification over the kernel's device folder ---------

// The changes queued within `ms` of the event, as "+path" / "-path", until `want` of them came.
std::vector<std::u16string> Changes(Os& os, Handle n, Handle event, std::size_t want, std::uint32_t ms) {
    std::vector<std::u16string> seen;
    while (seen.size() < want && os.WaitForSingleObject(event, ms) == kWaitObject0) {
        DeviceInterfaceChange change;
        while (os.GetDeviceInterfaceChange(n, &change)) seen.push_back((change.arrival ? u"+" : u"-") + change.path);
    }
    return seen;
}

// Run when no HID device is there: a uhid device (the scripted headset, two collections) is
// made and destroyed, and the notification reports each of its interfaces coming and going.
TEST(DeviceChanges, AUhidDeviceAppearingAndGoingIsSeen) {
    Os& os = Native();
    ASSERT_TRUE(HidPaths(os).empty());
    const Handle event = os.CreateEvent(false, false);
    const Handle n = os.RegisterDeviceInterfaceNotification(os.HidD_GetHidGuid(), event);
    ASSERT_NE(n, kInvalidHandle) << os.GetLastError();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/uhid_headset", "uhid_headset", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::vector<std::u16string> came = Changes(os, n, event, 2, 10000);
    ASSERT_EQ(came.size(), 2u);
    const std::vector<std::u16string> paths = HidPaths(os);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(came, (std::vector<std::u16string>{u"+" + paths[0], u"+" + paths[1]}));
    EXPECT_EQ(paths[0].rfind(u"/dev/hidraw", 0), 0u);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(Changes(os, n, event, 2, 10000), (std::vector<std::u16string>{u"-" + paths[0], u"-" + paths[1]}));
    EXPECT_TRUE(HidPaths(os).empty());
    EXPECT_TRUE(os.UnregisterDeviceInterfaceNotification(n));
    os.CloseHandle(event);
}

// --- the same collection on USB (HID gadget on dummy_hcd, echoing output reports) ------------

std::u16string String(Os& os, Handle file, int which, std::uint32_t bytes = 254) {
    std::vector<char16_t> text(bytes / 2 + 1, u'#');
    bool ok = which == -1 ? os.HidD_GetManufacturerString(file, text.data(), bytes)
              : which == -2 ? os.HidD_GetProductString(file, text.data(), bytes)
              : which == -3 ? os.HidD_GetSerialNumberString(file, text.data(), bytes)
                            : os.HidD_GetIndexedString(file, static_cast<std::uint32_t>(which), text.data(), bytes);
    if (!ok) return u"<failed " + std::u16string(1, static_cast<char16_t>(u'0' + os.GetLastError() % 10)) + u">";
    return std::u16string(text.data());
}

TEST_F(UsbHeadset, AttributesAndCapabilitiesOverUsbhid) {
    HidAttributes a;
    ASSERT_TRUE(os_.HidD_GetAttributes(query_, &a));
    EXPECT_EQ(a.vendorId, kVendor);
    EXPECT_EQ(a.productId, kGadgetProduct);
    EXPECT_EQ(a.versionNumber, 0x0100);  // bcdDevice
    HidCaps caps;
    bool freed = false;
    ASSERT_NO_FATAL_FAILURE(ReadCaps(query_, &caps, &freed));
    EXPECT_EQ(caps.usagePage, 0xFF53);
    EXPECT_EQ(caps.inputReportByteLength, 62);
    EXPECT_EQ(caps.outputReportByteLength, 62);
}

TEST_F(UsbHeadset, UsbStringsFromTheDevice) {
    EXPECT_EQ(String(os_, query_, -1), u"Quillon");
    EXPECT_EQ(String(os_, query_, -2), u"Simulated USB headset");
    EXPECT_EQ(String(os_, query_, -3), u"SIM0002");
    // At most 10 bytes: five units and no room for the terminator; the buffer's next unit is untouched.
    EXPECT_EQ(String(os_, query_, -1, 10), u"Quill#");
    // Only usbfs knows strings by index: 0 is the language table, the gadget numbers its strings from 1.
    EXPECT_EQ(String(os_, query_, 0), std::u16string(1, u'\x0409'));
    EXPECT_EQ(String(os_, query_, 1), u"Quillon");
    char16_t text[127];
    EXPECT_FALSE(os_.HidD_GetIndexedString(query_, 41, text, sizeof text));  // the device stalls
    EXPECT_EQ(os_.GetLastError(), err::kGenFailure);
}

TEST_F(UsbHeadset, ReportRoundTripAndGetInputReport) {
    std::uint32_t error = 0;
    ASSERT_TRUE(Write(Command(0x123, 0xB32D2300, 0xBEEF), &error)) << error;
    std::uint8_t report[62] = {};
    std::uint32_t n = 0;
    ASSERT_TRUE(Read(report, sizeof report, 2000, &n)) << os_.GetLastError();
    EXPECT_EQ(n, 62u);
    EXPECT_EQ(report[0], 1);
    EXPECT_EQ(Word(report, 0), 0x123u << 16 | 1u);  // echoed as sent
    EXPECT_EQ(Word(report, 2), 0xBEEFu);
    report[0] = 1;
    EXPECT_TRUE(os_.HidD_GetInputReport(query_, report, sizeof report)) << os_.GetLastError();
}

TEST_F(UsbHeadset, UnplugFromTheBus) {
    const char* udc = std::getenv("QUILLON_GADGET_UDC");
    ASSERT_NE(udc, nullptr);
    std::uint8_t report[62] = {};
    Overlapped ov;
    ov.event = event_;
    ASSERT_FALSE(os_.ReadFile(read_, report, sizeof report, nullptr, &ov));
    ASSERT_EQ(os_.GetLastError(), err::kIoPending);
    std::FILE* f = std::fopen(udc, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("\n", f);  // unbind the gadget: the device leaves the bus
    std::fclose(f);
    ASSERT_EQ(os_.WaitForSingleObject(event_, 5000), kWaitObject0);
    std::uint32_t n = 0;
    EXPECT_FALSE(os_.GetOverlappedResult(read_, &ov, &n, false));
    EXPECT_EQ(os_.GetLastError(), err::kDeviceNotConnected);
    std::uint32_t error = 0;
    EXPECT_FALSE(Write(Command(0x123, 0, 0), &error));
    EXPECT_EQ(error, err::kDeviceNotConnected);
    char16_t text[127];
    EXPECT_FALSE(os_.HidD_GetIndexedString(query_, 1, text, sizeof text));
    EXPECT_TRUE(HidPaths(os_).empty());
}

}  // namespace
}  // namespace quillon::os
