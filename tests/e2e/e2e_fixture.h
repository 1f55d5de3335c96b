// SPDX-License-Identifier: MIT
// The headset as a host application meets it, through the C exports, in one of two places:
//   - by default, the simulated machine with the `headset` profile, installed as the platform;
//   - with QUILLON_E2E_NATIVE=1, the native backend, e.g. inside the test VM the hidraw backend
//     against the CAPE firmware model that vm/uhid_headset serves on /dev/uhid.
// The cases are the same in both places; the fixture hides how a case makes the device send an
// unsolicited report or leave the bus.
//
// Native control channel: QUILLON_E2E_CONTROL names a FIFO that the device program reads; each
// line is one command ("event HEX", "unplug", "replug"). QUILLON_E2E_SFS_DIR (default /tmp)
// is where image files are written. QUILLON_E2E_USB=0 says that the HID device has no USB
// device behind it (uhid): no USB string descriptors, no bcdDevice.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/quillon.h"

namespace quillon::sim {
class Machine;
class CapeHeadsetModel;
}  // namespace quillon::sim
namespace quillon::os {
class ScopedInstall;
}

namespace quillon::e2e {

bool NativeMode();

// Every log line the library writes while installed (trace and error callbacks alike).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> Lines() const;
    // The lines that contain `text`.
    std::vector<std::string> Matching(const std::string& text) const;

private:
    static void Collect(std::uintptr_t context, const char* line);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Where the headset lives for one test.
class HeadsetPlace {
public:
    HeadsetPlace();
    ~HeadsetPlace();
    HeadsetPlace(const HeadsetPlace&) = delete;
    HeadsetPlace& operator=(const HeadsetPlace&) = delete;

    // Makes the headset send input report 2 with `payload` after the id, on its second collection.
    ::testing::AssertionResult SendEvent(const std::vector<std::uint8_t>& payload);
    // Pulls the headset off the bus and waits until the system has seen it go.
    ::testing::AssertionResult Unplug();
    // Plugs it in again and waits until it can be opened.
    ::testing::AssertionResult Replug();

    // Simulated machine only (null natively): for checks of what the device itself holds.
    sim::CapeHeadsetModel* simulatedHeadset() const { return headset_.get(); }
    std::string description() const;

private:
    ::testing::AssertionResult Control(const std::string& line);

    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<os::ScopedInstall> installed_;
    std::shared_ptr<sim::CapeHeadsetModel> headset_;
};

// What the headset is expected to answer. A HID device without a USB device behind it (uhid)
// has no USB string descriptors (manufacturer, product, serial) and no bcdDevice (reads 0000).
struct ExpectedIdentity {
    bool usbStrings = true;
    std::u16string manufacturer, product, serial;
    std::u16string usbVersion;       // bcdDevice, "%04X"
    std::u16string firmwareVersion;  // the CAPE firmware's version words, "%d.%d.%d.%d"
};
ExpectedIdentity Expected();

// UTF-16 buffer helpers.
std::u16string Text(const quillon_char16* buffer);
std::string Narrow(const std::u16string& text);

// A test with the headset present and opened through openDevice(0, 0), the log captured from
// before the open.
class HeadsetE2e : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<HeadsetPlace> place_;
    std::uint32_t openCode_ = 0xFFFFFFFF;
};

}  // namespace quillon::e2e
