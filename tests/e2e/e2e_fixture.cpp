// SPDX-License-Identifier: MIT
#include "e2e_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/os.h"
#include "sim/machine.h"
#include "sim/models/cape_firmware.h"
#include "sim/models/cape_headset.h"
#include "sim/profiles.h"

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;

// A variable set to the empty string counts as unset, so both cases yield the fallback. A caller
// that passes "" therefore needs only an empty() check.
std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : fallback;
}

// hidraw nodes present in the (native, Linux) system.
std::size_t HidrawNodes() {
    std::size_t n = 0;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable /dev from throwing: the loop ends at the
    // first error and the count so far is returned.
    for (std::filesystem::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("hidraw", 0) == 0) ++n;
    return n;
}

// The predicate runs before the clock is read, so a condition that already holds returns without
// sleeping. The limit is checked only between calls, so a slow predicate can overrun it.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Widens char by char, which is right only for ASCII input such as the formatted version numbers.
std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

bool NativeMode() { return Env("QUILLON_E2E_NATIVE", "0") == "1"; }

LogCapture::LogCapture() {
    // The object's own address is the context for both callbacks, so it must stay where it is
    // until the destructor clears them.
    QuillonSetLogCallbacks(&Collect, reinterpret_cast<std::uintptr_t>(this), &Collect,
                           reinterpret_cast<std::uintptr_t>(this));
}
LogCapture::~LogCapture() { QuillonSetLogCallbacks(nullptr, 0, nullptr, 0); }

void LogCapture::Collect(std::uintptr_t context, const char* line) {
    auto* self = reinterpret_cast<LogCapture*>(context);
    std::lock_guard lock(self->mutex_);
    // Building a std::string from a null pointer is undefined, so a null line is kept as an empty
    // one.
    self->lines_.emplace_back(line != nullptr ? line : "");
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::string& text) const {
    std::vector<std::string> out;
    // Lines() hands back a copy, so the search runs without holding the mutex and logging can go
    // on meanwhile.
    for (const std::string& l : Lines())
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

HeadsetPlace::HeadsetPlace() {
    if (NativeMode()) return;
    machine_ = sim::MakeMachine("headset");
    // With no machine, headset_ stays null, and SendEvent, Unplug and Replug then report a failure
    // instead of dereferencing it.
    if (!machine_) return;
    installed_ = std::make_unique<os::ScopedInstall>(*machine_);
    headset_ = sim::FindHeadset(*machine_);
}

HeadsetPlace::~HeadsetPlace() {
    closeDevice();  // nothing of a test's device outlives the machine
    headset_.reset();
    // The install was built on a reference to the machine, so it has to go first.
    installed_.reset();
    machine_.reset();
}

std::string HeadsetPlace::description() const {
    return NativeMode() ? "native backend" : "simulated machine, profile headset";
}

::testing::AssertionResult HeadsetPlace::Control(const std::string& line) {
    const std::string fifo = Env("QUILLON_E2E_CONTROL", "");
    if (fifo.empty()) return ::testing::AssertionFailure() << "QUILLON_E2E_CONTROL names no control FIFO";
    // On POSIX, opening a FIFO for writing blocks until some process has it open for reading.
    std::ofstream out(fifo);
    out << line << '\n';
    // Without the flush the line could still sit in the stream's buffer, and good() would say
    // nothing about the write.
    out.flush();
    if (!out.good()) return ::testing::AssertionFailure() << "cannot write to " << fifo;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HeadsetPlace::SendEvent(const std::vector<std::uint8_t>& payload) {
    if (!NativeMode()) {
        if (!headset_) return ::testing::AssertionFailure() << "no simulated headset";
        headset_->SendEvent(payload);
        return ::testing::AssertionSuccess();
    }
    std::string line = "event ";
    for (std::uint8_t b : payload) {
        // Two digits and the terminator; the payload {0x01, 0x00} becomes "event 0100".
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return Control(line);
}

::testing::AssertionResult HeadsetPlace::Unplug() {
    if (!NativeMode()) {
        if (!headset_) return ::testing::AssertionFailure() << "no simulated headset";
        machine_->UnplugDevice(*headset_);
        return ::testing::AssertionSuccess();
    }
    if (auto r = Control("unplug"); !r) return r;
    // Counts all hidraw nodes, not just the headset's, so the wait can succeed only where no other
    // HID device provides one.
    if (!WaitFor([] { return HidrawNodes() == 0; }, 5000ms))
        return ::testing::AssertionFailure() << "the hidraw node is still there 5 s after the unplug";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HeadsetPlace::Replug() {
    if (!NativeMode()) {
        if (!headset_) return ::testing::AssertionFailure() << "no simulated headset";
        machine_->ReplugDevice(*headset_);
        return ::testing::AssertionSuccess();
    }
    if (auto r = Control("replug"); !r) return r;
    // The node comes first; the collections are usable once discovery opens the device.
    if (!WaitFor([] { return HidrawNodes() > 0; }, 5000ms))
        return ::testing::AssertionFailure() << "no hidraw node 5 s after the replug";
    if (!WaitFor([] { return openDevice(0, 0) == 0; }, 5000ms))
        return ::testing::AssertionFailure() << "the replugged headset cannot be opened";
    // The open above was only a probe; the caller opens the device itself afterwards.
    closeDevice();
    return ::testing::AssertionSuccess();
}

ExpectedIdentity Expected() {
    // The uhid program runs the same profile, so the defaults of the headset's options and of
    // its firmware model are what either place answers.
    const sim::HeadsetOptions options;
    const sim::CapeState firmware;
    ExpectedIdentity e;
    e.usbStrings = !NativeMode() || Env("QUILLON_E2E_USB", "1") != "0";
    e.manufacturer = options.manufacturer;
    e.product = options.product;
    e.serial = options.serialNumber;
    char text[32];
    // Without a USB device the number printed is 0, giving "0000".
    std::snprintf(text, sizeof text, "%04X", e.usbStrings ? options.versionNumber : 0);
    e.usbVersion = Utf16(text);
    const auto& v = firmware.firmwareVersion;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    e.firmwareVersion = Utf16(text);
    return e;
}

std::u16string Text(const quillon_char16* buffer) {
    std::u16string s;
    // The buffer must be zero-terminated, as no length bounds the scan.
    for (std::size_t i = 0; buffer[i] != 0; ++i) s.push_back(static_cast<char16_t>(buffer[i]));
    return s;
}

std::string Narrow(const std::u16string& text) {
    std::string s;
    for (char16_t c : text) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
}

void HeadsetE2e::SetUp() {
    log_ = std::make_unique<LogCapture>();
    place_ = std::make_unique<HeadsetPlace>();
    // Capture and place must exist by now: the open then finds the installed machine and its log
    // lines are kept.
    openCode_ = openDevice(0, 0);
    ASSERT_EQ(openCode_, 0u) << "openDevice on the " << place_->description();
}

void HeadsetE2e::TearDown() {
    if (HasFailure()) {  // the library's own account of what went wrong
        const std::vector<std::string> lines = log_->Lines();
        // Keeps the last 40 lines: of 100, printing starts at index 60.
        const std::size_t first = lines.size() > 40 ? lines.size() - 40 : 0;
        for (std::size_t i = first; i < lines.size(); ++i) std::printf("[   log    ] %s\n", lines[i].c_str());
    }
    EXPECT_EQ(closeDevice(), 0u);
    place_.reset();
    // Goes last, because the place's destructor calls closeDevice() again and the callbacks still
    // point at this capture.
    log_.reset();
}

}  // namespace quillon::e2e
