// SPDX-License-Identifier: MIT
#include "usbip_host.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "bus_port.h"

namespace quillon::vm {
namespace {

// Emulates a USB HID device by answering USB/IP commands over a socket pair whose other end goes
// to the kernel's vhci driver. RunUsbipDevice polls that socket and a wake descriptor; Serve reads
// one command per pass, and Control answers endpoint 0 from the identity or the model. Interrupt
// IN transfers are not answered at once: UsbipPort parks them and pairs them with reports the
// model queues, whichever comes first. The port's descriptor and queues are guarded by one mutex,
// which is not held while the model runs, so the model may queue a report from inside a callback.
constexpr const char* kVhci = "/sys/devices/platform/vhci_hcd.0";
constexpr int kVhciPort = 0;              // first port of the USB 2 root hub
constexpr int kFullSpeed = 2;             // USB_SPEED_FULL
// USB/IP packs a device id as bus number in the high half and device number in the low half: bus
// 1, device 2 gives 65538.
constexpr std::uint32_t kDevId = (1u << 16) | 2u;
// Bounds the reports kept while the host has no IN transfer pending; a 33rd pushes out the first.
constexpr std::size_t kMaxQueuedReports = 32;

// USB/IP commands and the header all of them start with (48 bytes, big-endian fields).
constexpr std::uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr std::size_t kHeaderBytes = 48;
// USB/IP carries transfer results as negative Linux errno values: a stalled endpoint is -EPIPE, an
// unlinked transfer -ECONNRESET.
constexpr std::int32_t kEPipe = -EPIPE, kEConnReset = -ECONNRESET;

// The handler only sets this flag, which is all a signal handler can portably do; the main loop
// tests it on each pass and does the real teardown.
volatile std::sig_atomic_t g_unplug = 0;
void OnSignal(int) { g_unplug = 1; }

// The first byte is widened before the shift because a value of 0x80 or more would otherwise reach
// the sign bit of int. Bytes 00 01 00 02 give 65538.
std::uint32_t Be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void PutBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Loops because a stream socket may deliver a command in pieces. End of stream counts as failure
// just like an error, and the bytes read until then are of no further use, since the position in
// the stream is lost.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}
bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteSysfs(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    // The text sits in the stdio buffer until fclose flushes it, so a refusal by the kernel's
    // sysfs handler normally shows up in the result of fclose, not of fputs. The file is closed
    // even when fputs failed.
    return std::fclose(f) == 0 && ok;
}

// USB descriptors are little-endian, unlike the USB/IP header: 0x1209 is stored as 09 12.
void Append16(sim::Report& d, std::uint16_t v) {
    d.push_back(static_cast<std::uint8_t>(v));
    d.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The leading 18 is the descriptor's own length and must match what is built: 8 fixed bytes, 6 for
// the three ids and 4 at the end.
sim::Report DeviceDescriptor(const UsbIdentity& id) {
    sim::Report d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};  // USB 2.0, class per interface, 64-byte EP0
    Append16(d, id.attributes.vendorId);
    Append16(d, id.attributes.productId);
    Append16(d, id.attributes.versionNumber);
    d.insert(d.end(), {1, 2, 3, 1});  // strings 1..3, one configuration
    return d;
}

// Used twice, inside the configuration and for a direct request, so both give the same report
// descriptor length. That length tells the host how many bytes to ask for when it fetches the
// report descriptor.
sim::Report HidDescriptor(const UsbIdentity& id) {
    sim::Report d = {9, 0x21, 0x11, 0x01, 0, 1, 0x22};
    Append16(d, static_cast<std::uint16_t>(id.reportDescriptor.size()));
    return d;
}

// The order matters: the HID descriptor belongs to the interface before it, and the endpoints
// follow. The endpoint addresses 0x81 and 0x02 must agree with the endpoint numbers and directions
// that Serve accepts.
sim::Report ConfigDescriptor(const UsbIdentity& id) {
    sim::Report d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};  // one interface, bus powered, 100 mA
    d.insert(d.end(), {9, 4, 0, 0, 2, 3, 0, 0, 0});   // HID interface, two endpoints
    const sim::Report hid = HidDescriptor(id);
    d.insert(d.end(), hid.begin(), hid.end());
    d.insert(d.end(), {7, 5, 0x81, 3, 64, 0, 1});  // interrupt IN, 1 ms
    d.insert(d.end(), {7, 5, 0x02, 3, 64, 0, 1});  // interrupt OUT, 1 ms
    // The total length covers all the parts and is filled in last: 9 + 9 + 9 + 7 + 7 = 41, so the
    // bytes become 41 and 0.
    d[2] = static_cast<std::uint8_t>(d.size());
    d[3] = static_cast<std::uint8_t>(d.size() >> 8);
    return d;
}

sim::Report StringDescriptor(const std::u16string& text) {
    sim::Report d = {0, 3};
    // The length field is one byte: 126 UTF-16 units make 2 + 252 = 254 bytes, while 127 would
    // make 256 and wrap to 0. Longer texts are cut.
    for (char16_t c : text.substr(0, 126)) Append16(d, static_cast<std::uint16_t>(c));
    d[0] = static_cast<std::uint8_t>(d.size());
    return d;
}

// One USB/IP connection to the kernel and the device behind it.
class UsbipPort final : public BusPort {
public:
    // settleMicros: see CompleteOutput (0: an OUT transfer completes as soon as the model took it).
    UsbipPort(int wakeFd, std::uint32_t settleMicros) : BusPort(wakeFd), settleMicros_(settleMicros) {}

    void QueueInputReport(std::uint32_t, const std::uint8_t* data, std::size_t length) override {
        // 64 bytes is the packet size the IN endpoint declares; empty or longer reports are
        // dropped, as are reports queued while the device is detached.
        if (length == 0 || length > 64) return;
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return;
        reports_.emplace_back(data, data + length);
        if (reports_.size() > kMaxQueuedReports) reports_.pop_front();  // the oldest is overwritten
        FlushLocked();
    }

    // --- for the loop ------------------------------------------------------------------------
    bool Attach() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            std::perror("socketpair");
            return false;
        }
        char line[64];
        std::snprintf(line, sizeof line, "%d %d %u %d", kVhciPort, pair[1], kDevId, kFullSpeed);
        const bool ok = WriteSysfs(std::string(kVhci) + "/attach", line);
        ::close(pair[1]);  // the kernel holds its own reference
        if (!ok) {
            ::close(pair[0]);
            return false;
        }
        std::lock_guard lock(mutex_);
        fd_ = pair[0];
        return true;
    }
    // Does nothing when already detached, so the loop can call it again on its way out. The queues
    // are emptied because their sequence numbers belong to this connection and would mean nothing
    // to the next one.
    void Detach() {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return;
        char port[16];
        std::snprintf(port, sizeof port, "%d", kVhciPort);
        WriteSysfs(std::string(kVhci) + "/detach", port);
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
        pendingIn_.clear();
        reports_.clear();
        heldOut_.clear();
    }
    int fd() {
        std::lock_guard lock(mutex_);
        return fd_;
    }
    // Completes an interrupt OUT transfer that the model has taken. With a settle time, the
    // completion waits until every input report queued so far has gone to the kernel (an IN
    // transfer may not be pending yet), and then the settle time.
    bool CompleteOutput(std::uint32_t seqnum, std::int32_t status, std::size_t taken) {
        std::unique_lock lock(mutex_);
        // An OUT transfer also waits when an earlier one is still held, which keeps completions in
        // the order the writes were taken.
        if (settleMicros_ != 0 && (!reports_.empty() || !heldOut_.empty())) {
            heldOut_.push_back({seqnum, status, taken});
            return true;
        }
        // Released before sleeping so that reports can be queued meanwhile, and because Reply
        // locks the same non-recursive mutex.
        lock.unlock();
        if (settleMicros_ != 0) ::usleep(settleMicros_);
        return Reply(kRetSubmit, seqnum, status, nullptr, 0, taken);
    }

    // An interrupt IN transfer waits for the next report.
    void AddPendingIn(std::uint32_t seqnum, std::int32_t length) {
        std::lock_guard lock(mutex_);
        pendingIn_.push_back({seqnum, length});
        FlushLocked();
    }
    // True when the transfer was still pending (it is then given back unlinked).
    bool Unlink(std::uint32_t seqnum) {
        std::lock_guard lock(mutex_);
        for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it)
            if (it->seqnum == seqnum) {
                pendingIn_.erase(it);
                return true;
            }
        for (auto it = heldOut_.begin(); it != heldOut_.end(); ++it)
            if (it->seqnum == seqnum) {
                heldOut_.erase(it);
                return true;
            }
        return false;
    }
    // `taken`: the actual length of an OUT transfer (an IN transfer's is the data sent back).
    bool Reply(std::uint32_t command, std::uint32_t seqnum, std::int32_t status, const std::uint8_t* data,
               std::size_t length, std::size_t taken = 0) {
        std::lock_guard lock(mutex_);
        return ReplyLocked(command, seqnum, status, data, length, taken);
    }

private:
    struct PendingIn {
        std::uint32_t seqnum;
        std::int32_t length;
    };
    // An OUT transfer the model has already processed; its result is kept here until the input
    // reports ahead of it are delivered.
    struct HeldOut {
        std::uint32_t seqnum;
        std::int32_t status;
        std::size_t taken;
    };

    // The caller must hold mutex_, which keeps the header and data of one reply from mixing with
    // another's. Header bytes not set here stay zero.
    bool ReplyLocked(std::uint32_t command, std::uint32_t seqnum, std::int32_t status, const std::uint8_t* data,
                     std::size_t length, std::size_t taken = 0) {
        if (fd_ < 0) return false;
        std::vector<std::uint8_t> out(kHeaderBytes + length, 0);
        PutBe32(&out[0], command);
        PutBe32(&out[4], seqnum);
        PutBe32(&out[20], static_cast<std::uint32_t>(status));
        // One of the two terms is zero in each call: a 62-byte OUT transfer has length 0 and taken
        // 62, so the header says 62 though no data follows it.
        if (command == kRetSubmit) PutBe32(&out[24], static_cast<std::uint32_t>(length + taken));  // actual_length
        if (length > 0) std::memcpy(&out[kHeaderBytes], data, length);
        return WriteAll(fd_, out.data(), out.size());
    }
    // Pairs the oldest transfer with the oldest report until one queue is empty; the caller holds
    // mutex_. It runs after either queue grows, so the two are never both non-empty once it
    // returns.
    void FlushLocked() {
        while (!pendingIn_.empty() && !reports_.empty()) {
            const PendingIn in = pendingIn_.front();
            pendingIn_.pop_front();
            const sim::Report r = std::move(reports_.front());
            reports_.pop_front();
            // A report longer than the transfer is cut, and the rest is not carried over: 64 bytes
            // into a 62-byte transfer sends 62. A negative length counts as 0.
            const std::size_t n = std::min<std::size_t>(r.size(), static_cast<std::size_t>(std::max(in.length, 0)));
            ReplyLocked(kRetSubmit, in.seqnum, 0, r.data(), n);
        }
        // Held OUT transfers may complete only when no report is left. Entries exist only with a
        // non-zero settle time, and one sleep serves all of them.
        if (!reports_.empty() || heldOut_.empty()) return;
        ::usleep(settleMicros_);
        for (const HeldOut& out : heldOut_) ReplyLocked(kRetSubmit, out.seqnum, out.status, nullptr, 0, out.taken);
        heldOut_.clear();
    }

    // -1 while detached; this is what makes QueueInputReport drop reports and ReplyLocked fail.
    int fd_ = -1;
    std::deque<PendingIn> pendingIn_;
    std::deque<sim::Report> reports_;
    std::deque<HeldOut> heldOut_;
    const std::uint32_t settleMicros_;
};

// The device's answer to one control request: status and, for IN requests, the data.
struct ControlAnswer {
    std::int32_t status = 0;
    sim::Report data;
};

// Decodes the 8-byte setup packet, whose 16-bit fields are little-endian, and returns a status of
// -EPIPE for whatever the device does not support. `out` holds the data stage of a host-to-device
// request.
ControlAnswer Control(const UsbIdentity& id, sim::DeviceModel& model, const std::uint8_t* setup,
                      const std::uint8_t* out, std::size_t outLength) {
    const std::uint8_t type = setup[0], request = setup[1];
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    const std::uint16_t length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
    ControlAnswer a;
    auto give = [&](sim::Report d) {
        // The host may ask for less than there is: a first request for 9 bytes of the 41-byte
        // configuration gets just the head, which holds the total length for the second request.
        if (d.size() > length) d.resize(length);
        a.data = std::move(d);
    };
    switch (type) {
    case 0x80:  // standard, device to host, device
        if (request == 6) {
            const std::uint8_t kind = static_cast<std::uint8_t>(value >> 8), index = static_cast<std::uint8_t>(value);
            // The high byte of value is the descriptor type and the low byte its index. Strings 1
            // to 3 match the indices in the device descriptor and are tried before the map, so map
            // entries under those numbers are not used. String 0 is the language table, here
            // 0x0409.
            if (kind == 1) give(DeviceDescriptor(id));
            else if (kind == 2 && index == 0) give(ConfigDescriptor(id));
            else if (kind == 3 && index == 0) give({4, 3, 0x09, 0x04});
            else if (kind == 3 && index == 1) give(StringDescriptor(id.manufacturer));
            else if (kind == 3 && index == 2) give(StringDescriptor(id.product));
            else if (kind == 3 && index == 3) give(StringDescriptor(id.serial));
            else if (kind == 3 && id.strings.count(index)) give(StringDescriptor(id.strings.at(index)));
            else a.status = kEPipe;
        } else if (request == 0) give({0, 0});  // GET_STATUS
        else if (request == 8) give({1});       // GET_CONFIGURATION
        else a.status = kEPipe;
        break;
    case 0x81:  // standard, device to host, interface
        if (request == 6 && (value >> 8) == 0x22) give(id.reportDescriptor);
        else if (request == 6 && (value >> 8) == 0x21) give(HidDescriptor(id));
        else if (request == 0) give({0, 0});
        else a.status = kEPipe;
        break;
    case 0x00: case 0x01: case 0x02:  // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE, ...
        // Accepted without storing anything, as there is only one configuration and one interface
        // setting.
        a.status = (request == 9 || request == 11 || request == 1 || request == 3) ? 0 : kEPipe;
        break;
    case 0xA1: {  // class, device to host, interface: GET_REPORT
        const std::uint8_t kind = static_cast<std::uint8_t>(value >> 8);
        if (request != 0x01 || (kind != 1 && kind != 3)) {
            a.status = kEPipe;
            break;
        }
        // The model gets a buffer of the full report length, whatever the host asked for; give
        // cuts the answer afterwards. A length of 0 means the device has no such report, and the
        // request stalls.
        const std::size_t n = kind == 1 ? id.inputReportLength : id.featureReportLength;
        if (n == 0) {
            a.status = kEPipe;
            break;
        }
        sim::Report buffer(n, 0);
        // The low byte of value is the report id, so the model finds in byte 0 which report is
        // wanted.
        buffer[0] = static_cast<std::uint8_t>(value);
        const std::uint32_t error = kind == 1 ? model.OnGetInputReport(id.collection, buffer.data(), n)
                                              : model.OnGetFeature(id.collection, buffer.data(), n);
        if (error != os::err::kSuccess) a.status = kEPipe;
        else give(std::move(buffer));
        break;
    }
    case 0x21: {  // class, host to device, interface: SET_REPORT, SET_IDLE, SET_PROTOCOL
        // Acknowledged without reaching the model.
        if (request == 0x0A || request == 0x0B) break;
        const std::uint8_t kind = static_cast<std::uint8_t>(value >> 8);
        if (request != 0x09 || outLength == 0) {
            a.status = kEPipe;
            break;
        }
        // Starts as a failure so that a report type other than output (2) or feature (3) stalls.
        std::uint32_t error = os::err::kGenFailure;
        if (kind == 2) error = model.OnOutputReport(id.collection, out, outLength).error;
        else if (kind == 3) error = model.OnSetFeature(id.collection, out, outLength);
        if (error != os::err::kSuccess) a.status = kEPipe;
        break;
    }
    default:
        a.status = kEPipe;
    }
    return a;
}

// One command from the kernel. False when the connection is gone.
bool Serve(const UsbIdentity& id, sim::DeviceModel& model, UsbipPort& port, int fd) {
    std::uint8_t header[kHeaderBytes];
    if (!ReadAll(fd, header, sizeof header)) return false;
    const std::uint32_t command = Be32(header), seqnum = Be32(header + 4);
    const std::uint32_t direction = Be32(header + 12), ep = Be32(header + 16);
    if (command == kCmdUnlink) {
        const bool pending = port.Unlink(Be32(header + 20));
        // The reply carries the unlink command's own sequence number, not that of the transfer it
        // names. Status 0 tells the kernel that the transfer had already completed.
        return port.Reply(kRetUnlink, seqnum, pending ? kEConnReset : 0, nullptr, 0);
    }
    if (command != kCmdSubmit) {
        std::fprintf(stderr, "usbip: unknown command %u\n", command);
        return false;
    }
    const std::int32_t length = static_cast<std::int32_t>(Be32(header + 24));
    const std::int32_t packets = static_cast<std::int32_t>(Be32(header + 32));
    if (length < 0 || length > 4096) return false;
    sim::Report out;
    // Only OUT transfers bring data after the header; for IN the length is the room the host
    // offers.
    if (direction == 0 && length > 0) {
        out.resize(static_cast<std::size_t>(length));
        if (!ReadAll(fd, out.data(), out.size())) return false;
    }
    if (packets > 0 && packets != -1) {  // isochronous descriptors: this device has no such endpoint
        std::vector<std::uint8_t> skip(static_cast<std::size_t>(packets) * 16);
        if (!ReadAll(fd, skip.data(), skip.size())) return false;
        return port.Reply(kRetSubmit, seqnum, kEPipe, nullptr, 0);
    }

    if (ep == 0) {
        // The setup packet is the last 8 bytes of the 48-byte header.
        const ControlAnswer a = Control(id, model, header + 40, out.data(), out.size());
        if (direction == 1) return port.Reply(kRetSubmit, seqnum, a.status, a.data.data(), a.data.size());
        return port.Reply(kRetSubmit, seqnum, a.status, nullptr, 0, a.status == 0 ? out.size() : 0);
    }
    if (ep == 1 && direction == 1) {
        // No reply here: it is sent by the flush that finds a report for this transfer, perhaps
        // much later.
        port.AddPendingIn(seqnum, length);
        return true;
    }
    if (ep == 2 && direction == 0) {
        // The model runs first and may queue its answers during the call, so CompleteOutput can
        // see them and hold the completion back until they are delivered.
        const sim::WriteOutcome w = model.OnOutputReport(id.collection, out.data(), out.size());
        const bool ok = w.error == os::err::kSuccess;
        return port.CompleteOutput(seqnum, ok ? 0 : kEPipe, ok ? out.size() : 0);
    }
    return port.Reply(kRetSubmit, seqnum, kEPipe, nullptr, 0);
}

}  // namespace

int RunUsbipDevice(const UsbIdentity& identity, sim::DeviceModel& model, const std::string& pidFile) {
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        std::perror("eventfd");
        return 1;
    }
    std::signal(SIGUSR1, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    UsbipPort port(wakeFd, identity.outputSettleMicros);
    // The model gets its port before the device appears, since the kernel may send requests as
    // soon as the attach succeeds.
    model.Attach(port);
    if (!port.Attach()) return 1;
    if (!pidFile.empty()) {
        if (std::FILE* f = std::fopen(pidFile.c_str(), "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
            std::fclose(f);
        }
    }

    int status = 0;
    while (!g_unplug) {
        const int fd = port.fd();
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // The 20 ms limit bounds how long a signal that lands just before poll, or a reconnect
        // that falls due, goes unnoticed. While detached, fd is -1, which poll ignores.
        const int ready = ::poll(p, 2, 20);
        if (ready < 0 && errno != EINTR) {
            std::perror("poll");
            status = 1;
            break;
        }
        // Reading resets the eventfd counter; otherwise poll would keep returning at once. It is
        // done before the requests are taken, so a wake that comes later is still there for the
        // next poll.
        if (p[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wakeFd, &count, sizeof count);
        }
        if (port.TakeDisconnect()) port.Detach();
        if (port.fd() < 0 && port.TakeReconnectDue() && !port.Attach()) {
            status = 1;
            break;
        }
        // The events belong to the descriptor that was polled; after a detach above, the port no
        // longer has it and it must not be read.
        if (fd >= 0 && port.fd() == fd && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!Serve(identity, model, port, fd)) {
                std::fprintf(stderr, "usbip: the kernel closed the connection\n");
                // A lost connection does not end the program: the loop goes on detached until a
                // reconnect falls due or a signal comes.
                port.Detach();
            }
        }
    }
    port.Detach();
    // The model is told of an unplug only when a signal ended the loop, not after an error.
    if (g_unplug) model.OnUnplugged();
    // The port is a local of this function while the model belongs to the caller, so the model has
    // to let go of it before the return.
    model.Detach();
    ::close(wakeFd);
    return status;
}

}  // namespace quillon::vm
