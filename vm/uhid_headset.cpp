// The headset on /dev/uhid for the VM test, until the headset's firmware model can be hosted:
// a sim::ScriptedDevice with the vendor collection 0xFF53 and 62-byte reports 1 both ways.
//
// Script: an output report 1 carries a 60-byte command frame in bytes 2..61. The answer is the
// frame with the reply flag (bit 31 of word 0) set. The first get-input-report of report 1
// after a command returns the frame with the flag still clear (the firmware is busy), the next
// ones the answer; the answer is also sent once as an interrupt input report. Command 0x7FF
// answers the firmware error -1058 (0xFBDE) in the length field. Feature reports: the device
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
