// SPDX-License-Identifier: MIT
// The headset on /dev/uhid for the VM tests, in one of two forms:
//
// --profile headset: the simulated headset of the `headset` profile (sim/profiles.h): its CAPE
// firmware model with the SPI flash and the Tahiti part, behind the headset's report descriptor
// (vendor collection 0xFF53 usage 1 with 62-byte reports 1 both ways and vendor output report
// 0x30; a second consumer-control collection with the 3-byte button report 2). Get-input-report
// requests are answered by the firmware model. `--control FIFO` takes one command per line:
//     event HEX   the headset sends input report 2 with these bytes after the id
//     unplug      the uhid device is destroyed (the firmware keeps its state)
//     replug      it is created again
//
// Without --profile: a sim::ScriptedDevice for the backend test (vm_test Headset.*). Script: an
// output report 1 carries a 60-byte command frame in bytes 2..61. The answer is the
// frame with the reply flag (bit 31 of word 0) set. The first get-input-report of report 1
// after a command returns the frame with the flag still clear (the firmware is busy), the next
// ones the answer; the answer is also sent once as an interrupt input report. Command 0x7FF
// answers the firmware error -1058 (0xFBDE) in the length field. A second top-level collection
// (consumer control, input report 2: one byte of buttons) reports a button press after every
// command, as the headset's unsolicited reports come on a collection of their own. Feature reports: the device
// keeps what SetFeature gives it and stalls GetFeature of an id it never had.
//
// --bus usbip (with --profile): the same headset as a USB device on the kernel's virtual host
// controller (usbip_host.h), with its USB strings (1-3 and 41) and bcdDevice.
//
// Usage: uhid_headset [--profile headset [--control FIFO] [--bus uhid|usbip] [--replies-as-input]]
//                     [--pid-file FILE]
//                                          SIGUSR1 or SIGTERM unplugs the device and ends it.
//        uhid_headset --print-descriptor   the report descriptor on stdout (for the USB gadget
//                                          that presents the same collection on a dummy bus).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/models/cape_headset.h"
#include "sim/models/scripted_device.h"
#include "sim/profiles.h"
#include "uhid_host.h"
#include "usbip_host.h"

namespace {

using quillon::sim::Report;

struct HeadsetScript {
    std::mutex mutex;
    Report answer = Report(62, 0);
    bool busy = false;
};

// Hands every call to the profile's headset model and keeps the port, so that the control
// channel can take the device off the bus and back.
//
// With repliesAsInput (--replies-as-input, for Wine, whose HID stack answers a get-input-report
// request from the last input report the device sent and never asks the device), every command
// frame is also answered by input reports: a not-ready frame (reply flag clear) as the command
// arrives, then the frame that a get-input-report request would return. The bus sends what a
// callback queued only once the callback returns, so the commands run on a worker of their own:
// the not-ready frame is on its way while the model works (a first flash access can take a
// while), and the host never polls the previous command's reply in the meantime.
class ControlledHeadset final : public quillon::sim::DeviceModel {
public:
    ControlledHeadset(std::shared_ptr<quillon::sim::CapeHeadsetModel> inner, bool repliesAsInput)
        : inner_(std::move(inner)), repliesAsInput_(repliesAsInput) {
        if (repliesAsInput_) std::thread([this] { RunCommands(); }).detach();
    }

    void Attach(quillon::sim::DevicePort& port) override {
        port_.store(&port);
        inner_->Attach(port);
    }
    void Detach() override {
        inner_->Detach();
        port_.store(nullptr);
    }
    quillon::sim::WriteOutcome OnOutputReport(std::uint32_t c, const std::uint8_t* r, std::size_t n) override {
        quillon::sim::DevicePort* port = port_.load();
        const bool command = repliesAsInput_ && port != nullptr && n > 0 && r[0] == 1;
        Report frame(62, 0);
        frame[0] = 1;
        if (!command) return inner_->OnOutputReport(c, r, n);
        port->QueueInputReport(c, frame);  // not ready yet
        {
            std::lock_guard lock(commandsMutex_);
            commands_.push_back({c, Report(r, r + n)});
        }
        commandsReady_.notify_one();
        return {};
    }
    std::uint32_t OnGetInputReport(std::uint32_t c, std::uint8_t* b, std::size_t n) override {
        return inner_->OnGetInputReport(c, b, n);
    }
    void OnUnplugged() override { inner_->OnUnplugged(); }

    // One control line; false for one that is not understood.
    bool Command(const std::string& line) {
        quillon::sim::DevicePort* port = port_.load();
        if (port == nullptr) return false;
        if (line == "unplug") {
            port->Disconnect();
            return true;
        }
        if (line == "replug") {
            port->Reconnect(0);
            return true;
        }
        if (line.rfind("event ", 0) == 0) {
            const std::string hex = line.substr(6);
            if (hex.size() % 2 != 0 || hex.size() > 2 * 60) return false;
            std::vector<std::uint8_t> payload;
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                char* end = nullptr;
                const std::string byte = hex.substr(i, 2);
                const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
                if (end != byte.c_str() + 2) return false;
                payload.push_back(static_cast<std::uint8_t>(v));
            }
            inner_->SendEvent(payload);
            return true;
        }
        return false;
    }

private:
    struct PendingCommand {
        std::uint32_t collection;
        Report report;
    };

    // Each command in arrival order, then its reply as an input report.
    void RunCommands() {
        for (;;) {
            PendingCommand command;
            {
                std::unique_lock lock(commandsMutex_);
                commandsReady_.wait(lock, [this] { return !commands_.empty(); });
                command = std::move(commands_.front());
                commands_.pop_front();
            }
            inner_->OnOutputReport(command.collection, command.report.data(), command.report.size());
            Report frame(62, 0);
            frame[0] = 1;
            quillon::sim::DevicePort* port = port_.load();
            if (port != nullptr &&
                inner_->OnGetInputReport(command.collection, frame.data(), frame.size()) == quillon::os::err::kSuccess)
                port->QueueInputReport(command.collection, frame);
        }
    }

    std::shared_ptr<quillon::sim::CapeHeadsetModel> inner_;
    const bool repliesAsInput_;
    std::mutex commandsMutex_;
    std::condition_variable commandsReady_;
    std::deque<PendingCommand> commands_;
    std::atomic<quillon::sim::DevicePort*> port_{nullptr};
};

// Reads control lines from the FIFO for as long as the program runs. Opened for reading and
// writing, so that a writer closing it is no end of file.
void ServeControl(const std::string& fifo, ControlledHeadset& headset) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(fifo.c_str());
        return;
    }
    std::string pending;
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, at);
            pending.erase(0, at + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            const bool ok = headset.Command(line);
            std::fprintf(stderr, "uhid_headset: %s: %s\n", line.c_str(), ok ? "done" : "not understood");
        }
    }
    ::close(fd);
}

// The headset profile's 0x30 vendor report and its button collection, on top of report 1.
quillon::sim::Report HeadsetDescriptor(const quillon::os::HidCaps& caps) {
    quillon::sim::Report d = quillon::vm::VendorDescriptor(caps);
    d.pop_back();  // reopen the vendor collection
    d.insert(d.end(), {0x85, 0x30, 0x96, 61, 0x00, 0x09, 0x01, 0x92, 0x02, 0x00,  // output report 0x30
                       0xC0,
                       0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,              // consumer control, application
                       0x85, 0x02, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,  // report 2, one bit each
                       0x95, 0x02, 0x09, 0xE9, 0x09, 0xEA, 0x81, 0x02,  // volume up, volume down
                       0x95, 0x0E, 0x81, 0x03,                          // padding to two bytes
                       0xC0});
    return d;
}

int RunProfile(const std::string& profile, const std::string& control, const std::string& pidFile, bool usbip,
               bool repliesAsInput) {
    std::unique_ptr<quillon::sim::Machine> machine = quillon::sim::MakeMachine(profile);
    std::shared_ptr<quillon::sim::CapeHeadsetModel> model = machine ? quillon::sim::FindHeadset(*machine) : nullptr;
    if (!model) {
        std::fprintf(stderr, "uhid_headset: profile %s has no headset\n", profile.c_str());
        return 1;
    }
    model->firmware().SetKeepRequests(false);
    const quillon::sim::HeadsetOptions options;  // what the profile's headset is
    quillon::vm::UhidIdentity identity;
    identity.name = "Divovare Quillon Headset";
    identity.uniq = std::string(options.serialNumber.begin(), options.serialNumber.end());
    identity.attributes = {options.vendorId, options.productId, options.versionNumber};
    identity.caps.usagePage = 0xFF53;
    identity.caps.usage = 1;
    identity.caps.inputReportByteLength = 62;
    identity.caps.outputReportByteLength = 62;
    identity.descriptor = HeadsetDescriptor(identity.caps);
    identity.collection = quillon::sim::kCapeCommandCollection;

    ControlledHeadset headset(model, repliesAsInput);
    if (!control.empty()) std::thread(ServeControl, control, std::ref(headset)).detach();
    if (!usbip) return quillon::vm::RunUhidDevice(identity, headset, pidFile);

    quillon::vm::UsbIdentity usb;
    usb.attributes = identity.attributes;
    usb.manufacturer = options.manufacturer;
    usb.product = options.product;
    usb.serial = options.serialNumber;
    usb.strings[41] = options.firmwareName;
    usb.reportDescriptor = identity.descriptor;
    usb.inputReportLength = 62;
    usb.collection = identity.collection;
    // Wine answers the host's polls from the last input report: the command's not-ready frame must
    // have reached it before the write that carried the command completes.
    if (repliesAsInput) usb.outputSettleMicros = 3000;
    return quillon::vm::RunUsbipDevice(usb, headset, pidFile);
}

}  // namespace

int main(int argc, char** argv) {
    std::string pidFile, profile, control;
    bool printDescriptor = false, usbip = false, repliesAsInput = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pid-file") == 0 && i + 1 < argc) pidFile = argv[++i];
        else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) profile = argv[++i];
        else if (std::strcmp(argv[i], "--control") == 0 && i + 1 < argc) control = argv[++i];
        else if (std::strcmp(argv[i], "--bus") == 0 && i + 1 < argc) usbip = std::strcmp(argv[++i], "usbip") == 0;
        else if (std::strcmp(argv[i], "--print-descriptor") == 0) printDescriptor = true;
        else if (std::strcmp(argv[i], "--replies-as-input") == 0) repliesAsInput = true;
    }
    if (!profile.empty()) return RunProfile(profile, control, pidFile, usbip, repliesAsInput);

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
