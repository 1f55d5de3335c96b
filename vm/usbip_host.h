// SPDX-License-Identifier: MIT
// Hosts a sim::DeviceModel as a USB HID device on the kernel's virtual host controller
// (vhci-hcd): the program speaks the USB/IP protocol over a socket pair whose other end it
// hands to the kernel, so usbcore enumerates a real USB device, usbhid drives it and the
// library sees it through hidraw and usbfs like a plugged-in headset: device descriptor with
// bcdDevice, string descriptors (manufacturer, product, serial and any further index), the
// HID report descriptor, get/set-report control requests, an interrupt IN endpoint for input
// reports and an interrupt OUT endpoint for output reports.
//
// Mapping of the model's port as in uhid_host.h: QueueInputReport completes the next interrupt
// IN transfer (reports wait while none is pending); Disconnect detaches the device from its
// vhci port; Reconnect attaches it again after the delay.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "os/os.h"
#include "sim/device_model.h"

namespace quillon::vm {

struct UsbIdentity {
    os::HidAttributes attributes;  // idVendor, idProduct, bcdDevice
    std::u16string manufacturer, product, serial;
    std::map<std::uint8_t, std::u16string> strings;  // further string descriptors by index
    sim::Report reportDescriptor;
    std::uint16_t inputReportLength = 0;    // id byte included: what a get-input-report returns
    std::uint16_t featureReportLength = 0;
    std::uint32_t collection = 0;           // collection number the model sees
    // For hosts whose system answers polls from the last input report (Wine): when not 0, an
    // interrupt OUT transfer completes only once every input report queued by then has gone to
    // the kernel, and this much later.
    std::uint32_t outputSettleMicros = 0;
};

// Runs until SIGUSR1 or SIGTERM, which unplug the device. Writes the process id to pidFile
// (when given) once the device is attached. Returns the exit status.
int RunUsbipDevice(const UsbIdentity& identity, sim::DeviceModel& model, const std::string& pidFile);

}  // namespace quillon::vm
