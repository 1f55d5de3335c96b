// The headset on /dev/uhid for the VM test, until the headset's firmware model can be hosted:
// a sim::ScriptedDevice with the vendor collection 0xFF53 and 62-byte reports 1 both ways.
//
// Script: an output report 1 carries a 60-byte command frame in bytes 2..61. The answer is the
// frame with the reply flag (bit 31 of word 0) set. The first get-input-report of report 1
// after a command returns the frame with the flag still clear (the firmware is busy), the next
// ones the answer; the answer is also sent once as an interrupt input report. Command 0x7FF
// answers the firmware error -1058 (0xFBDE) in the length field. A second top-level collection
// (consumer control, input report 2: one byte of buttons) reports a button press after every
// command, as the headset's unsolicited reports come on a collection of their own. Feature reports: the device
// keeps what SetFeature gives it and stalls GetFeature of an id it never had.
//
// Usage: uhid_headset [--pid-file FILE]    SIGUSR1 or SIGTERM unplugs the device and ends it.
//        uhid_headset --print-descriptor   the report descriptor on stdout (for the USB gadget
//                                          that presents the same collection on a dummy bus).
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "sim/models/scripted_device.h"
#include "uhid_host.h"

namespace {

using quillon::sim::Report;

struct HeadsetScript {
    std::mutex mutex;
    Report answer = Report(62, 0);
    bool busy = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::string pidFile;
    bool printDescriptor = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pid-file") == 0 && i + 1 < argc) pidFile = argv[++i];
        else if (std::strcmp(argv[i], "--print-descriptor") == 0) printDescriptor = true;
    }

    quillon::vm::UhidIdentity identity;
    identity.name = "Quillon simulated headset";
    identity.uniq = "SIM0001";
    identity.attributes = {0x1209, 0x0001, 0x0100};
    identity.caps.usagePage = 0xFF53;
    identity.caps.usage = 1;
    identity.caps.inputReportByteLength = 62;
    identity.caps.outputReportByteLength = 62;
    if (printDescriptor) {
        const Report d = quillon::vm::VendorDescriptor(identity.caps);
        return std::fwrite(d.data(), 1, d.size(), stdout) == d.size() ? 0 : 1;
    }
    identity.descriptor = quillon::vm::VendorDescriptor(identity.caps);
    identity.descriptor.insert(identity.descriptor.end(), {
        0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,              // consumer control, application
        0x85, 0x02, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,  // report 2, one bit each
        0x95, 0x02, 0x09, 0xE9, 0x09, 0xEA, 0x81, 0x02,  // volume up, volume down
        0x95, 0x06, 0x81, 0x03,                          // padding
        0xC0});

    auto script = std::make_shared<HeadsetScript>();
    script->answer[0] = 1;
    quillon::sim::ScriptedDevice device;
    device.SetOutputHandler([script](quillon::sim::ScriptedDevice& d, std::uint32_t collection, const Report& report) {
        if (report.size() < 6 || report[0] != 1) return;  // not a command frame
        Report answer(62, 0);
        answer[0] = 1;
        for (std::size_t i = 2; i < report.size() && i < answer.size(); ++i) answer[i] = report[i];
        std::uint32_t word0 = 0;
        std::memcpy(&word0, &answer[2], 4);
        std::uint32_t reply = word0 | 0x80000000u;
        if (((word0 >> 16) & 0x7FFF) == 0x7FF) reply = (reply & 0xFFFF0000u) | 0xFBDEu;
        std::memcpy(&answer[2], &reply, 4);
        {
            std::lock_guard lock(script->mutex);
            script->answer = answer;
            script->busy = true;
        }
        d.Send(answer, collection);
        d.Send(Report{2, 0x01}, collection + 1);  // volume up pressed
    });
    device.SetGetInputHandler([script](std::uint32_t, std::uint8_t* buffer, std::size_t length) -> std::uint32_t {
        if (buffer[0] != 1) return quillon::os::err::kGenFailure;
        std::lock_guard lock(script->mutex);
        Report frame = script->answer;
        if (script->busy) {
            frame[5] &= 0x7F;  // reply flag clear: still working
            script->busy = false;
        }
        std::memcpy(buffer, frame.data(), std::min(length, frame.size()));
        return quillon::os::err::kSuccess;
    });
    return quillon::vm::RunUhidDevice(identity, device, pidFile);
}
