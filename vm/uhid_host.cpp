// SPDX-License-Identifier: MIT
#include "uhid_host.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "bus_port.h"

namespace quillon::vm {
namespace {

// Nothing sets this back to 0: after a signal, another run in the same process would leave its
// loop at once.
volatile std::sig_atomic_t g_unplug = 0;
void OnSignal(int) { g_unplug = 1; }

// One write carries one whole event, so a short count is a failure and not a part to be continued.
bool Send(int fd, const uhid_event& event) {
    if (::write(fd, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
        std::perror("uhid write");
        return false;
    }
    return true;
}

// The model's port. Model threads may queue reports at any time: they wait in `pending_` and
// the loop sends them.
class UhidPort final : public BusPort {
public:
    using BusPort::BusPort;

    void QueueInputReport(std::uint32_t, const std::uint8_t* data, std::size_t length) override {
        // The loop copies reports into a fixed array of UHID_DATA_MAX bytes without another check,
        // so this limit has to hold for whatever enters pending_.
        if (length == 0 || length > UHID_DATA_MAX) return;
        std::lock_guard lock(mutex_);
        // From Disconnect until the replug is due, reports are dropped; otherwise the next device
        // would send what belonged to the old one.
        if (!connected_) return;
        pending_.emplace_back(data, data + length);
        Wake();
    }

    // For the loop.
    std::deque<sim::Report> TakePending() {
        std::lock_guard lock(mutex_);
        // Takes the whole queue in one step, so the loop writes to uhid without the lock and model
        // threads can go on queueing.
        return std::exchange(pending_, {});
    }

private:
    void OnDisconnectLocked() override {
        connected_ = false;
        pending_.clear();
    }
    void OnReconnectLocked() override { connected_ = true; }

    std::deque<sim::Report> pending_;
    bool connected_ = true;
};

// Used for the first plug and for replugs, so the device comes back with the same identity. The
// caller has already limited the descriptor to HID_MAX_DESCRIPTOR_SIZE, on which the memcpy
// relies; long names are cut and stay terminated.
uhid_event CreateEvent(const UhidIdentity& identity, const sim::Report& descriptor) {
    uhid_event create{};
    create.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(create.u.create2.name), sizeof create.u.create2.name, "%s", identity.name.c_str());
    std::snprintf(reinterpret_cast<char*>(create.u.create2.uniq), sizeof create.u.create2.uniq, "%s", identity.uniq.c_str());
    create.u.create2.rd_size = static_cast<std::uint16_t>(descriptor.size());
    create.u.create2.bus = identity.bus;
    create.u.create2.vendor = identity.attributes.vendorId;
    create.u.create2.product = identity.attributes.productId;
    create.u.create2.version = identity.attributes.versionNumber;
    std::memcpy(create.u.create2.rd_data, descriptor.data(), descriptor.size());
    return create;
}

}  // namespace

// Two-byte items go low byte first: usage page 0xFF53 becomes 06 53 FF. An input length of 62
// gives 61 data bytes, hence 96 3D 00 09 01 82 02 00.
sim::Report VendorDescriptor(const os::HidCaps& caps) {
    sim::Report d = {0x06, static_cast<std::uint8_t>(caps.usagePage), static_cast<std::uint8_t>(caps.usagePage >> 8),
                     0x0A, static_cast<std::uint8_t>(caps.usage), static_cast<std::uint8_t>(caps.usage >> 8),
                     0xA1, 0x01,                          // application collection
                     0x85, 0x01,                          // report id 1
                     0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};  // bytes 0..255
    const std::pair<std::uint16_t, std::uint8_t> kinds[] = {
        {caps.inputReportByteLength, 0x82}, {caps.outputReportByteLength, 0x92}, {caps.featureReportByteLength, 0xB2}};
    for (const auto& [length, mainItem] : kinds) {
        // A length of 1 would be the id byte alone, with no data to describe.
        if (length < 2) continue;
        const auto count = static_cast<std::uint16_t>(length - 1);
        // Report Count (2 bytes), Usage 1, Input/Output/Feature (Data, Var, Abs) with 2-byte data.
        d.insert(d.end(), {0x96, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8), 0x09, 0x01,
                           mainItem, 0x02, 0x00});
    }
    // The end of the collection must stay the last byte: the headset program pops it to add
    // another report to the same collection.
    d.push_back(0xC0);
    return d;
}

int RunUhidDevice(const UhidIdentity& identity, sim::DeviceModel& model, const std::string& pidFile) {
    const sim::Report descriptor = identity.descriptor.empty() ? VendorDescriptor(identity.caps) : identity.descriptor;
    if (descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) { std::fprintf(stderr, "descriptor too long\n"); return 1; }
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) { std::perror("/dev/uhid"); return 1; }
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) { std::perror("eventfd"); return 1; }
    std::signal(SIGUSR1, OnSignal);
    std::signal(SIGTERM, OnSignal);

    UhidPort port(wakeFd);
    model.Attach(port);
    if (!Send(fd, CreateEvent(identity, descriptor))) return 1;
    bool created = true;
    if (!pidFile.empty()) {
        if (std::FILE* f = std::fopen(pidFile.c_str(), "w")) { std::fprintf(f, "%d\n", static_cast<int>(::getpid())); std::fclose(f); }
    }

    const std::uint32_t collection = identity.collection;
    // GET_REPORT carries no length: the model fills the collection's report length.
    const std::size_t inputLength = identity.caps.inputReportByteLength ? identity.caps.inputReportByteLength : UHID_DATA_MAX;
    const std::size_t featureLength = identity.caps.featureReportByteLength ? identity.caps.featureReportByteLength : UHID_DATA_MAX;
    int status = 0;
    while (!g_unplug) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // Reconnect wakes the loop when it is called, not when its delay ends, so the timeout is
        // what finds a due replug: one asked for with 50000 us is seen at the first pass after 50
        // ms. It also limits how long a signal that lands just before poll goes unnoticed.
        const int ready = ::poll(p, 2, 20);
        if (ready < 0 && errno != EINTR) { std::perror("poll"); status = 1; break; }
        if (p[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wakeFd, &count, sizeof count);
        }
        // Unplug is handled before replug, so when both were asked for since the last pass the
        // device is destroyed and created again in this one.
        if (port.TakeDisconnect() && created) {
            uhid_event destroy{};
            destroy.type = UHID_DESTROY;
            Send(fd, destroy);
            created = false;
        }
        // TakeReconnectDue clears the request, so it is asked only while there is no device; a
        // replug requested earlier stays recorded until an unplug.
        if (!created && port.TakeReconnectDue()) created = Send(fd, CreateEvent(identity, descriptor));
        if (p[0].revents & POLLIN) {
            uhid_event event{};
            if (::read(fd, &event, sizeof event) > 0) {
                switch (event.type) {
                case UHID_OUTPUT:
                    model.OnOutputReport(collection, event.u.output.data, event.u.output.size);
                    break;
                case UHID_GET_REPORT: {
                    uhid_event reply{};
                    reply.type = UHID_GET_REPORT_REPLY;
                    reply.u.get_report_reply.id = event.u.get_report.id;
                    const bool feature = event.u.get_report.rtype == UHID_FEATURE_REPORT;
                    const std::size_t length = feature ? featureLength : inputLength;
                    std::uint8_t* data = reply.u.get_report_reply.data;
                    // The model learns from byte 0 which report is wanted.
                    data[0] = event.u.get_report.rnum;
                    const std::uint32_t error = feature ? model.OnGetFeature(collection, data, length)
                                                        : model.OnGetInputReport(collection, data, length);
                    // A success returns the full configured length, 62 for the headset, however
                    // much the model filled in; the rest is zero from the initialisation.
                    if (error == os::err::kSuccess) reply.u.get_report_reply.size = static_cast<std::uint16_t>(length);
                    else reply.u.get_report_reply.err = EIO;
                    Send(fd, reply);
                    break;
                }
                case UHID_SET_REPORT: {
                    uhid_event reply{};
                    reply.type = UHID_SET_REPORT_REPLY;
                    reply.u.set_report_reply.id = event.u.set_report.id;
                    const std::uint8_t* data = event.u.set_report.data;
                    const std::size_t size = event.u.set_report.size;
                    std::uint32_t error = os::err::kSuccess;
                    if (event.u.set_report.rtype == UHID_FEATURE_REPORT) error = model.OnSetFeature(collection, data, size);
                    else error = model.OnOutputReport(collection, data, size).error;
                    // The model's error codes have no counterpart here, so whatever went wrong
                    // reaches the requester as EIO.
                    reply.u.set_report_reply.err = error == os::err::kSuccess ? 0 : EIO;
                    Send(fd, reply);
                    break;
                }
                default: break;  // START, STOP, OPEN, CLOSE
                }
            }
        }
        // Comes after the event handling, so reports the model queued while it handled an event
        // leave in the same pass.
        if (created)
            for (const sim::Report& report : port.TakePending()) {
                uhid_event input{};
                input.type = UHID_INPUT2;
                input.u.input2.size = static_cast<std::uint16_t>(report.size());
                std::memcpy(input.u.input2.data, report.data(), report.size());
                Send(fd, input);
            }
    }

    if (created) {
        uhid_event destroy{};
        destroy.type = UHID_DESTROY;
        Send(fd, destroy);
    }
    // The model hears of an unplug only after a signal, not after a poll failure. Detach has to
    // precede the closing of wakeFd, because the port writes to that descriptor when it wakes the
    // loop.
    if (g_unplug) model.OnUnplugged();
    model.Detach();
    ::close(wakeFd);
    ::close(fd);
    return status;
}

}  // namespace quillon::vm
