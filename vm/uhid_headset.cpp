// Presents a device model to the kernel's HID stack through /dev/uhid, so that the real
// hidraw driver, and the library above it, talk to it as to a device on the bus.
// Usage: uhid_headset [--pid-file FILE]. SIGUSR1 or SIGTERM unplugs the device and ends the program.
//        uhid_headset --print-descriptor   writes the model's report descriptor to stdout (for
//        the USB gadget that presents the same collection on a dummy USB bus).
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "scripted_headset.h"

namespace {

volatile std::sig_atomic_t g_unplug = 0;
void OnSignal(int) { g_unplug = 1; }

bool Send(int fd, const uhid_event& event) {
    if (::write(fd, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
        std::perror("uhid write");
        return false;
    }
    return true;
}

bool SendInput(int fd, const quillon::vm::Report& report) {
    uhid_event event{};
    event.type = UHID_INPUT2;
    event.u.input2.size = static_cast<std::uint16_t>(report.size());
    std::memcpy(event.u.input2.data, report.data(), report.size());
    return Send(fd, event);
}

quillon::vm::ReportKind Kind(std::uint8_t rtype) {
    return rtype == UHID_FEATURE_REPORT ? quillon::vm::ReportKind::kFeature
           : rtype == UHID_OUTPUT_REPORT ? quillon::vm::ReportKind::kOutput
                                         : quillon::vm::ReportKind::kInput;
}

}  // namespace

int main(int argc, char** argv) {
    std::string pidFile;
    bool printDescriptor = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pid-file") == 0 && i + 1 < argc) pidFile = argv[++i];
        else if (std::strcmp(argv[i], "--print-descriptor") == 0) printDescriptor = true;
    }

    std::unique_ptr<quillon::vm::UhidModel> model = std::make_unique<quillon::vm::ScriptedHeadset>();
    const quillon::vm::UhidIdentity identity = model->Identity();
    if (printDescriptor) {
        return std::fwrite(identity.descriptor.data(), 1, identity.descriptor.size(), stdout) == identity.descriptor.size() ? 0 : 1;
    }

    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) { std::perror("/dev/uhid"); return 1; }
    std::signal(SIGUSR1, OnSignal);
    std::signal(SIGTERM, OnSignal);

    uhid_event create{};
    create.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(create.u.create2.name), sizeof create.u.create2.name, "%s", identity.name.c_str());
    std::snprintf(reinterpret_cast<char*>(create.u.create2.uniq), sizeof create.u.create2.uniq, "SIM0001");
    create.u.create2.rd_size = static_cast<std::uint16_t>(identity.descriptor.size());
    create.u.create2.bus = identity.bus;
    create.u.create2.vendor = identity.vendor;
    create.u.create2.product = identity.product;
    create.u.create2.version = identity.version;
    std::memcpy(create.u.create2.rd_data, identity.descriptor.data(), identity.descriptor.size());
    if (!Send(fd, create)) return 1;
    if (!pidFile.empty()) {
        if (std::FILE* f = std::fopen(pidFile.c_str(), "w")) { std::fprintf(f, "%d\n", static_cast<int>(::getpid())); std::fclose(f); }
    }

    while (!g_unplug) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) { std::perror("poll"); break; }
        if (ready <= 0) continue;
        uhid_event event{};
        if (::read(fd, &event, sizeof event) <= 0) continue;
        std::vector<quillon::vm::Report> inputs;
        switch (event.type) {
        case UHID_OUTPUT: {
            const quillon::vm::Report report(event.u.output.data, event.u.output.data + event.u.output.size);
            model->Output(report, &inputs);
            break;
        }
        case UHID_GET_REPORT: {
            quillon::vm::Report report;
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = event.u.get_report.id;
            if (model->GetReport(Kind(event.u.get_report.rtype), event.u.get_report.rnum, &report) &&
                report.size() <= UHID_DATA_MAX) {
                reply.u.get_report_reply.size = static_cast<std::uint16_t>(report.size());
                std::memcpy(reply.u.get_report_reply.data, report.data(), report.size());
            } else {
                reply.u.get_report_reply.err = EIO;
            }
            Send(fd, reply);
            break;
        }
        case UHID_SET_REPORT: {
            const quillon::vm::Report report(event.u.set_report.data, event.u.set_report.data + event.u.set_report.size);
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = event.u.set_report.id;
            const auto kind = Kind(event.u.set_report.rtype);
            bool ok = false;
            if (kind == quillon::vm::ReportKind::kOutput) { model->Output(report, &inputs); ok = true; }
            else ok = model->SetReport(kind, report);
            reply.u.set_report_reply.err = ok ? 0 : EIO;
            Send(fd, reply);
            break;
        }
        default: break;  // START, STOP, OPEN, CLOSE
        }
        for (const auto& input : inputs) SendInput(fd, input);
    }

    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    Send(fd, destroy);
    ::close(fd);
    return 0;
}
