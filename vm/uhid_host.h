// SPDX-License-Identifier: MIT
// Hosts a sim::DeviceModel on the kernel's HID stack through /dev/uhid: the kernel's HID core
// and hidraw driver see a HID device with the model's report descriptor, and every report the
// host sends reaches the model as it would on the simulated machine.
//
// Mapping of the model's port: QueueInputReport sends an input report (UHID_INPUT2; the
// collection is not needed, hidraw delivers reports by id); Disconnect destroys the uhid device,
// Reconnect creates it again after the delay; NowMicros is the steady clock since the start.
// A write's completion outcome has no uhid equivalent: hidraw has finished the write when the
// model sees the report.
#pragma once

#include <cstdint>
#include <string>

#include "os/os.h"
#include "sim/device_model.h"

namespace quillon::vm {

struct UhidIdentity {
    std::string name;
    std::string uniq;           // HID_UNIQ; the library sees no USB strings on a uhid device
    std::uint16_t bus = 0x03;   // BUS_USB is what the HID device claims; uhid is no USB device
    os::HidAttributes attributes;
    os::HidCaps caps;           // the collection's usage and report lengths (id byte included)
    sim::Report descriptor;     // empty: built from caps by VendorDescriptor
    std::uint32_t collection = 0;  // collection number the model sees
};

// A report descriptor of one application collection with the caps' usage page and usage and
// report id 1 for each report kind whose length is non-zero: length − 1 data bytes each.
sim::Report VendorDescriptor(const os::HidCaps& caps);

// Runs until SIGUSR1 or SIGTERM, which unplug the device (the model is told). Writes the
// process id to pidFile (when given) once the device exists. Returns the exit status.
int RunUhidDevice(const UhidIdentity& identity, sim::DeviceModel& model, const std::string& pidFile);

}  // namespace quillon::vm
