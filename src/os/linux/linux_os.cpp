// SPDX-License-Identifier: MIT
// The Linux backend (see linux_os.h for how each Win32 service maps here).
#include "os/linux/linux_os.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "os/linux/hid_descriptor.h"
#include "os/utf.h"

namespace quillon::os::linux_backend {
namespace {

using Clock = std::chrono::steady_clock;

// The HID interface class identifier {4D1E55B2-F16F-11CF-88CB-001111000030}.
constexpr Guid kHidGuid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// A waiter on an event with reads in flight polls their nodes for at most this long at a time,
// so that a SetEvent or a cancel from another thread is seen promptly.
constexpr int kPollSliceMs = 10;
constexpr std::uint32_t kMaxReportBytes = 16384;  // the kernel's HID buffer
constexpr std::uintptr_t kRequestPending = 0x103;  // Overlapped::internal[0] while in flight

// One value per thread, as Win32 has it, so a failure in one thread does not overwrite the error
// another is about to read.
thread_local std::uint32_t t_lastError = 0;
// Starts at 1 because 0 marks both a thread without an id and a mutex without an owner.
std::atomic<std::uint32_t> g_nextThreadId{1};
thread_local std::uint32_t t_threadId = 0;

// Gives a thread its id on first use, which covers threads this backend did not start, the main
// thread among them. Threads from CreateThread have theirs set before their procedure runs.
std::uint32_t CurrentThreadId() {
    if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
    return t_threadId;
}

// Callers pass Windows-style paths too, so "a\b" is opened as "a/b". The path must not be null;
// the callers check that first.
std::string NarrowPath(const char* path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// Common base of what a handle can stand for. It is polymorphic so that dynamic casts can tell an
// event from a file and refuse a handle of the wrong kind.
struct Object {
    virtual ~Object() = default;
};

// Both a SetEvent and a finished request set signalled. With manualReset false, the first wait
// that sees it clears it again.
struct EventObject : Object {
    bool manualReset = false;
    bool signalled = false;
};

// Changed only under the backend's lock, apart from its setup before it has a handle. The
// abandoned mark stays until the next wait takes the mutex and reports it.
struct MutexObject : Object {
    std::uint32_t owner = 0;  // thread id; 0: free
    std::uint32_t recursion = 0;
    bool abandoned = false;
};

// Shared by the handle table and the running thread, so done can still be set after the handle was
// closed.
struct ThreadObject : Object {
    std::uint32_t id = 0;
    bool done = false;
};

// A snapshot taken when the set was made: devices that come or go later do not shift the indices
// of an enumeration under way.
struct InterfaceSet : Object {
    std::vector<std::string> paths;  // UTF-8 device paths, one per top-level collection
};

// State of one open node. Each pending read holds a shared pointer to it, so the descriptor is
// closed only when the handle and the last user have let go.
struct FileObject : Object {
    int fd = -1;
    bool overlapped = false;
    std::string hidDir;   // sysfs directory of the HID device
    std::string usbDir;   // sysfs directory of its USB device, "" when not on USB
    // Counted from 0, whereas the path suffix counts from 1: "&col02" is collection 1 here.
    unsigned collection = 0;
    bool usesReportIds = true;          // false: reads get the zero report id byte in front
    std::vector<std::uint8_t> inputIds;  // reports this handle delivers; empty: all
    std::uint16_t inputLength = 0;       // reads are padded to this length, as on Windows
    ~FileObject() override {
        if (fd >= 0) ::close(fd);
    }
};

// Holds a copy of the numbers, so it stays usable after the file it was made from is closed.
struct PreparsedObject : Object {
    HidCollectionCaps caps;
};

// A watch on the device folder (inotify), served by a thread of its own that sleeps in poll()
// until the folder changes or the watch is ended.
struct NotificationObject : Object {
    int inotify = -1;
    int wake = -1;  // eventfd: a write ends the thread
    // The caller's event, kept as a handle and looked up again at each change, so the notification
    // does not keep it alive.
    Handle event = kInvalidHandle;
    std::deque<DeviceInterfaceChange> changes;  // guarded by the backend's lock
    // Nodes reported as arrived, with the interface paths reported for them (the thread's own).
    std::map<std::string, std::vector<std::string>> announced;
    std::thread thread;
    // The order matters: the thread uses both descriptors, so it is woken and joined before they
    // are closed. It may want the backend's lock before it ends, so the last reference must not be
    // dropped while that lock is held.
    ~NotificationObject() override {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            if (::write(wake, &one, sizeof one) < 0) {}  // a full counter wakes the thread as well
            thread.join();
        }
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }
};

// Applies the same name rule as ListHidrawNodes, so the watch and the enumeration agree on what a
// node is.
bool IsHidrawName(const std::string& name) {
    return name.size() > 6 && name.compare(0, 6, "hidraw") == 0 &&
           std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A read in flight, stored under the address of the caller's Overlapped. The buffer and the
// Overlapped belong to the caller and must stay in place until the request is completed; file and
// thread are what the cancel calls select by.
struct Request {
    Handle file = kInvalidHandle;
    std::shared_ptr<FileObject> object;
    std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 0;
    std::uint32_t thread = 0;
    Handle event = kInvalidHandle;
};

// Returns false so that a method can record its error and leave in one statement.
bool Fail(std::uint32_t error) {
    t_lastError = error;
    return false;
}

// Parses "<dev>/hidrawN" or "<dev>/hidrawN&colMM": the node path and the collection index.
bool SplitCollection(const std::string& path, std::string* node, unsigned* collection) {
    *collection = 0;
    *node = path;
    // For "/dev/hidraw3&col02" this gives node "/dev/hidraw3" and collection 1; without a suffix
    // the whole path is the node and the collection is 0.
    const std::size_t at = path.rfind("&col");
    if (at == std::string::npos) return true;
    const std::string digits = path.substr(at + 4);
    // Three digits at most keeps std::stoul from throwing for a number out of range.
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned number = static_cast<unsigned>(std::stoul(digits));
    // The first collection has the plain path as its only name, so "&col01" is refused.
    if (number < 2) return false;
    *collection = number - 1;
    *node = path.substr(0, at);
    return true;
}

// Drops the reason for a refusal: callers treat a descriptor that does not parse as one they know
// nothing about.
bool ParseDescriptor(const std::string& bytes, HidDescriptorInfo* info) {
    return ParseHidReportDescriptor(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), info) ==
           HidDescriptorError::kOk;
}

// Keeps all Win32-like objects in one table behind a single lock. Handles are numbers looked up
// per call, and the shared pointer found keeps the object alive while the lock is released for a
// system call. Reads are entries in requests_ that no thread of their own serves: they progress
// when ReadFile, GetOverlappedResult or a wait on their event tries them. Helpers named Locked,
// and Complete and TryComplete, expect the lock to be held; the lock is not recursive, so Find,
// Insert, Erase, Unsignal and SetEvent must be called without it.
class LinuxOs final : public Os {
public:
    explicit LinuxOs(Roots roots) : roots_(std::move(roots)) {}

    ~LinuxOs() override {
        // Threads started here hold `this`; the native backend lives for the whole process and
        // a test backend is destroyed only after its threads were waited for.
    }

    std::uint32_t GetLastError() override { return t_lastError; }
    void SetLastError(std::uint32_t error) override { t_lastError = error; }

    // --- enumeration -----------------------------------------------------------------------
    Guid HidD_GetHidGuid() override { return kHidGuid; }

    // Any class other than HID gives a valid but empty set, not an error, so the caller's
    // enumeration simply ends at once.
    Handle SetupDiGetClassDevs(const Guid& classGuid) override {
        auto set = std::make_shared<InterfaceSet>();
        if (classGuid == kHidGuid) {
            for (const std::string& node : ListHidrawNodes(roots_.sys)) {
                std::vector<std::string> paths = NodePaths(node);
                set->paths.insert(set->paths.end(), paths.begin(), paths.end());
            }
        }
        return Insert(set);
    }

    bool SetupDiEnumDeviceInterfaces(Handle setHandle, const Guid& classGuid, std::uint32_t index,
                                     DeviceInterfaceData* data) override {
        auto set = Find<InterfaceSet>(setHandle);
        if (!set) return Fail(err::kInvalidHandle);
        if (!data) return Fail(err::kInvalidParameter);
        // Running past the end is how an enumeration stops, so it has an error code of its own
        // that the caller can tell from a failure.
        if (!(classGuid == kHidGuid) || index >= set->paths.size()) return Fail(err::kNoMoreItems);
        data->interfaceClass = classGuid;
        data->flags = 1;  // active
        // Carries the position to the detail call, shifted by one so that a zeroed structure,
        // which was never filled in here, is recognised and refused there.
        data->reserved = index + 1;
        return true;
    }

    bool SetupDiGetDeviceInterfaceDetail(Handle setHandle, const DeviceInterfaceData& data, char16_t* path,
                                         std::uint32_t pathBytes, std::uint32_t* requiredBytes) override {
        auto set = Find<InterfaceSet>(setHandle);
        if (!set) return Fail(err::kInvalidHandle);
        if (data.reserved == 0 || data.reserved > set->paths.size()) return Fail(err::kInvalidParameter);
        const std::u16string text = Utf16FromUtf8(set->paths[data.reserved - 1].data(), set->paths[data.reserved - 1].size());
        // Counted in bytes with the terminator: "/dev/hidraw0" has 12 units, so (12 + 1) * 2 = 26.
        const auto needed = static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t));
        if (requiredBytes) *requiredBytes = needed;
        // The size was stored before this, which allows the usual two calls: one without a buffer
        // to learn the size, one with it to get the path.
        if (!path || pathBytes < needed) return Fail(err::kInsufficientBuffer);
        std::memcpy(path, text.c_str(), needed);
        return true;
    }

    bool SetupDiDestroyDeviceInfoList(Handle set) override { return Erase<InterfaceSet>(set); }

    // --- arrival and removal: inotify on the device folder ----------------------------------
    // A hidraw node counts as arrived once it exists and can be opened for reading and writing
    // (udev may set its permissions a moment after the kernel made it), and as gone when it is
    // deleted; each change is reported for every interface path the node enumerates as.
    Handle RegisterDeviceInterfaceNotification(const Guid& classGuid, Handle event) override {
        // Only the HID class can be watched, because only hidraw names are recognised in the
        // device folder.
        if (!(classGuid == kHidGuid)) { Fail(err::kNotSupported); return kInvalidHandle; }
        if (!Find<EventObject>(event)) { Fail(err::kInvalidHandle); return kInvalidHandle; }
        auto n = std::make_shared<NotificationObject>();
        n->event = event;
        // Non-blocking, so a read that finds nothing after a wake-up returns to poll, where the
        // end of the watch is noticed.
        n->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        n->wake = ::eventfd(0, EFD_CLOEXEC);
        if (n->inotify < 0 || n->wake < 0 ||
            ::inotify_add_watch(n->inotify, roots_.dev.c_str(),
                                IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
            Fail(Win32FromErrno(errno));
            return kInvalidHandle;
        }
        // What is there already is not reported, but its going is: the watch is in place first,
        // so nothing falls between the look and the watch.
        for (const std::string& node : ListHidrawNodes(roots_.sys))
            if (Usable(node)) n->announced[node] = NodePaths(node);
        try {
            // The thread gets a plain pointer on purpose. A shared one would keep the object alive
            // from within its own thread, and the destructor that ends the thread would never run.
            // The map of announced nodes is filled before this point because the thread then uses
            // it without a lock.
            n->thread = std::thread([this, raw = n.get()] { WatchDevices(*raw); });
        } catch (const std::system_error&) {
            Fail(err::kNotEnoughMemory);
            return kInvalidHandle;
        }
        return Insert(n);
    }

    // Hands out one change per call, oldest first. The event is set once for a whole batch, so
    // after a wake-up the caller should repeat this until it gets kNoMoreItems.
    bool GetDeviceInterfaceChange(Handle notification, DeviceInterfaceChange* change) override {
        std::lock_guard lock(mutex_);
        auto n = FindLocked<NotificationObject>(notification);
        if (!n) return Fail(err::kInvalidHandle);
        if (!change) return Fail(err::kInvalidParameter);
        if (n->changes.empty()) return Fail(err::kNoMoreItems);
        *change = std::move(n->changes.front());
        n->changes.pop_front();
        return true;
    }

    bool UnregisterDeviceInterfaceNotification(Handle notification) override {
        // Declared outside the locked block so that it is destroyed after the lock is released.
        // Its destructor joins a thread that may be waiting for this very lock; inside the block
        // both would wait for ever.
        std::shared_ptr<NotificationObject> n;
        {
            std::lock_guard lock(mutex_);
            n = FindLocked<NotificationObject>(notification);
            if (!n) return Fail(err::kInvalidHandle);
            objects_.erase(notification);
        }
        return true;  // the thread is woken and joined as the object goes, outside the lock
    }

    // --- files -------------------------------------------------------------------------------
    Handle CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t, bool overlapped) override {
        if (!path) { Fail(err::kInvalidParameter); return kInvalidHandle; }
        std::string node;
        auto file = std::make_shared<FileObject>();
        // A malformed collection suffix counts as a name that does not exist.
        if (!SplitCollection(Utf8FromUtf16(path), &node, &file->collection)) { Fail(err::kFileNotFound); return kInvalidHandle; }
        const bool read = access & kGenericRead, write = access & kGenericWrite;
        // No access rights still need an open node for the HID ioctls; reading suffices for them.
        const int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
        // O_NONBLOCK is what lets TryComplete ask for a report under the lock: with nothing queued
        // the read returns EAGAIN instead of holding up the other threads.
        file->fd = ::open(node.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
        if (file->fd < 0) { Fail(Win32FromErrno(errno)); return kInvalidHandle; }
        file->overlapped = overlapped;
        // Comes before the USB lookup, which starts from this directory. Both stay empty for a
        // node without sysfs data, and the open still succeeds.
        file->hidDir = SysfsHidDir(file->fd, node);
        if (!file->hidDir.empty()) file->usbDir = FindUsbDeviceDir(file->hidDir);

        std::string descriptor;
        HidDescriptorInfo info;
        // Without a readable descriptor the first collection still opens, with the defaults:
        // report ids assumed, no padding, no filter. Any other collection cannot be shown to exist
        // and is refused.
        if (RawDescriptor(*file, &descriptor) && ParseDescriptor(descriptor, &info)) {
            if (file->collection >= info.collections.size()) { Fail(err::kFileNotFound); return kInvalidHandle; }
            const HidCollectionCaps& caps = info.collections[file->collection];
            file->usesReportIds = info.usesReportIds;
            file->inputLength = caps.inputReportByteLength;
            // A filter is needed only when several collections share the node. With a single one,
            // all reports belong to it and the list stays empty.
            if (info.collections.size() > 1 && info.usesReportIds) file->inputIds = caps.reportIds;
        } else if (file->collection != 0) {
            Fail(err::kFileNotFound);
            return kInvalidHandle;
        }
        return Insert(file);
    }

    bool CloseHandle(Handle handle) override {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) return Fail(err::kInvalidHandle);
        // These kinds have closing calls of their own, and each of those accepts only its own kind
        // in turn.
        if (dynamic_cast<InterfaceSet*>(it->second.get()) || dynamic_cast<PreparsedObject*>(it->second.get()) ||
            dynamic_cast<NotificationObject*>(it->second.get()))
            return Fail(err::kInvalidHandle);
        // Pending reads are completed as aborted before the handle goes, so their waiters wake up
        // and no request keeps the file open or writes to its buffer later.
        if (dynamic_cast<FileObject*>(it->second.get())) CancelLocked([&](const Request& r) { return r.file == handle; });
        objects_.erase(it);
        return true;
    }

    // --- HID class driver -----------------------------------------------------------------
    bool HidD_GetAttributes(Handle file, HidAttributes* attributes) override {
        auto f = Find<FileObject>(file);
        if (!f) return Fail(err::kInvalidHandle);
        if (!attributes) return Fail(err::kInvalidParameter);
        hidraw_devinfo info{};
        if (::ioctl(f->fd, HIDIOCGRAWINFO, &info) < 0) return Fail(DeviceErrno(*f, errno));
        attributes->vendorId = static_cast<std::uint16_t>(info.vendor);
        attributes->productId = static_cast<std::uint16_t>(info.product);
        // Stays 0 when the device is not on USB or the attribute cannot be read; the call succeeds
        // all the same.
        attributes->versionNumber = 0;
        // The attribute is hexadecimal text: "0110" becomes 0x0110.
        std::string bcd;
        if (!f->usbDir.empty() && ReadWholeFile(f->usbDir + "/bcdDevice", &bcd))
            attributes->versionNumber = static_cast<std::uint16_t>(std::strtoul(bcd.c_str(), nullptr, 16));
        return true;
    }

    bool HidD_GetPreparsedData(Handle file, Handle* preparsed) override {
        auto f = Find<FileObject>(file);
        if (!f) return Fail(err::kInvalidHandle);
        if (!preparsed) return Fail(err::kInvalidParameter);
        std::string descriptor;
        // RawDescriptor has already recorded the error, so it must not be replaced here.
        if (!RawDescriptor(*f, &descriptor)) return false;
        HidDescriptorInfo info;
        // The index is checked again because the open accepts the first collection even when the
        // descriptor could not be parsed.
        if (!ParseDescriptor(descriptor, &info) || f->collection >= info.collections.size()) return Fail(err::kGenFailure);
        auto object = std::make_shared<PreparsedObject>();
        object->caps = info.collections[f->collection];
        *preparsed = Insert(object);
        return true;
    }

    bool HidP_GetCaps(Handle preparsed, HidCaps* caps) override {
        auto p = Find<PreparsedObject>(preparsed);
        if (!p) return Fail(err::kInvalidHandle);
        if (!caps) return Fail(err::kInvalidParameter);
        *caps = p->caps;  // the HidCaps part
        return true;
    }

    // Accepts preparsed data only, so an event or file handle passed by mistake stays in the
    // table.
    bool HidD_FreePreparsedData(Handle preparsed) override { return Erase<PreparsedObject>(preparsed); }

    bool HidD_GetManufacturerString(Handle file, void* buffer, std::uint32_t bytes) override {
        return UsbString(file, kManufacturer, buffer, bytes);
    }
    bool HidD_GetProductString(Handle file, void* buffer, std::uint32_t bytes) override {
        return UsbString(file, kProduct, buffer, bytes);
    }
    bool HidD_GetSerialNumberString(Handle file, void* buffer, std::uint32_t bytes) override {
        return UsbString(file, kSerial, buffer, bytes);
    }
    bool HidD_GetIndexedString(Handle file, std::uint32_t index, void* buffer, std::uint32_t bytes) override {
        // A string index is one byte in the USB request. As the value is unsigned, it also cannot
        // collide with the negative selectors of the three named strings.
        if (index > 255) return Fail(err::kInvalidParameter);
        return UsbString(file, static_cast<int>(index), buffer, bytes);
    }

    bool HidD_GetInputReport(Handle file, void* buffer, std::uint32_t bytes) override {
        return ReportIoctl(file, buffer, bytes, [](std::uint32_t n) { return HIDIOCGINPUT(n); }, true);
    }
    bool HidD_SetFeature(Handle file, const void* buffer, std::uint32_t bytes) override {
        // The cast only fits the shared helper's signature: with fetch false the helper itself
        // does not write to the buffer.
        return ReportIoctl(file, const_cast<void*>(buffer), bytes, [](std::uint32_t n) { return HIDIOCSFEATURE(n); }, false);
    }
    bool HidD_GetFeature(Handle file, void* buffer, std::uint32_t bytes) override {
        return ReportIoctl(file, buffer, bytes, [](std::uint32_t n) { return HIDIOCGFEATURE(n); }, true);
    }
    // Each open hidraw node keeps its own list of reports, as each Windows handle keeps its own
    // buffer: reading the node until it has nothing drops this handle's and no other's.
    bool HidD_FlushQueue(Handle file) override {
        auto f = Find<FileObject>(file);
        if (!f) return Fail(err::kInvalidHandle);
        std::lock_guard lock(mutex_);  // as the reads of requests in flight take it
        // Large enough for the longest report, since hidraw gives one report per read and drops
        // what does not fit.
        std::uint8_t report[kMaxReportBytes];
        for (;;) {
            const ssize_t n = ::read(f->fd, report, sizeof report);
            // Each read takes one report, so the loop goes on until EAGAIN says the queue is
            // empty. An interrupted read is simply repeated.
            if (n > 0) continue;
            if (n == 0 || errno == EAGAIN) return true;
            if (errno != EINTR) return Fail(DeviceErrno(*f, errno));
        }
    }

    // --- report I/O ------------------------------------------------------------------------
    bool WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                   Overlapped* overlapped) override {
        // Set first, so the caller finds 0 on each way out that fails.
        if (written) *written = 0;
        auto f = Find<FileObject>(file);
        if (!f) return Fail(err::kInvalidHandle);
        if (!buffer && bytes) return Fail(err::kInvalidParameter);
        // Happens before the write, because completing the write sets the event; the other order
        // would erase that signal.
        if (overlapped) Unsignal(overlapped->event);
        // hidraw writes block only for the transfer itself, so the request is done here.
        const ssize_t n = ::write(f->fd, buffer, bytes);
        // The error is taken right after the write, before a later call can change errno.
        const std::uint32_t error = n < 0 ? DeviceErrno(*f, errno) : err::kSuccess;
        // The request was never in requests_. Complete stores its result in the Overlapped and
        // sets the event, so a later GetOverlappedResult finds no pending entry and reads the
        // outcome of the write from there.
        if (overlapped) {
            std::lock_guard lock(mutex_);
            Complete(overlapped, error, n < 0 ? 0 : static_cast<std::uint32_t>(n));
        }
        if (error == err::kSuccess) {
            if (written) *written = static_cast<std::uint32_t>(n);
            return true;
        }
        // On an overlapped handle a device that refused the report (a stall, a timeout) reports
        // it at completion, where the caller retries; an unplugged one fails at once.
        if (overlapped && f->overlapped && error != err::kDeviceNotConnected) return Fail(err::kIoPending);
        return Fail(error);
    }

    bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read, Overlapped* overlapped) override {
        if (read) *read = 0;
        auto f = Find<FileObject>(file);
        if (!f) return Fail(err::kInvalidHandle);
        if (!buffer || bytes == 0) return Fail(err::kInvalidParameter);
        // Stands in when the caller gave no Overlapped. It may live on the stack because this call
        // then does not return before the request is completed.
        Overlapped local;
        Overlapped* ov = overlapped ? overlapped : &local;
        Unsignal(ov->event);
        {
            std::lock_guard lock(mutex_);
            auto old = requests_.find(ov);
            if (old != requests_.end()) Complete(ov, err::kOperationAborted, 0);
            Request request;
            request.file = file;
            request.object = f;
            request.buffer = static_cast<std::uint8_t*>(buffer);
            request.bytes = bytes;
            // Recorded for CancelIo, which aborts only reads started by the thread that calls it.
            request.thread = CurrentThreadId();
            request.event = ov->event;
            // Marks the request as pending before it becomes visible in the map; Complete later
            // replaces the mark with the final status.
            ov->internal[0] = kRequestPending;
            ov->internal[1] = 0;
            requests_[ov] = request;
            // One try at once: a report already queued completes the read here, and the code below
            // then just collects the result.
            TryComplete(ov);
            // Both the call and the handle must be overlapped for the read to stay in flight. An
            // Overlapped on a handle opened without the flag blocks like a plain read.
            if (requests_.count(ov) && overlapped && f->overlapped) return Fail(err::kIoPending);
        }
        std::uint32_t transferred = 0;
        const bool ok = GetOverlappedResult(file, ov, &transferred, true);  // synchronous handle: block
        if (ok && read) *read = transferred;
        return ok;
    }

    // The file handle is not used: the Overlapped alone identifies the request. One that is no
    // longer in requests_ has its result stored in it, which serves finished reads and all writes
    // alike.
    bool GetOverlappedResult(Handle, Overlapped* overlapped, std::uint32_t* transferred, bool wait) override {
        if (!overlapped) return Fail(err::kInvalidParameter);
        std::unique_lock lock(mutex_);
        for (;;) {
            auto it = requests_.find(overlapped);
            if (it == requests_.end()) break;
            TryComplete(overlapped);
            if (!requests_.count(overlapped)) break;
            // The try just above makes this a real poll: each call without wait picks up a report
            // that has arrived since.
            if (!wait) return Fail(err::kIoIncomplete);
            // Copied while the lock is held, because the request may be completed or cancelled
            // during the poll. For the same reason the loop looks it up anew each time round.
            const int fd = it->second.object->fd;
            lock.unlock();
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, kPollSliceMs);
            lock.lock();
        }
        if (transferred) *transferred = static_cast<std::uint32_t>(overlapped->internal[1]);
        // Holds a Win32 code by now, an aborted read included, so any failure can be passed on as
        // the last error.
        const auto status = static_cast<std::uint32_t>(overlapped->internal[0]);
        if (status != err::kSuccess) return Fail(status);
        return true;
    }

    // Succeeds even when nothing was pending, unlike CancelIoEx.
    bool CancelIo(Handle file) override {
        if (!Find<FileObject>(file)) return Fail(err::kInvalidHandle);
        std::lock_guard lock(mutex_);
        const std::uint32_t me = CurrentThreadId();
        // Reads of the same file started by other threads stay in flight.
        CancelLocked([&](const Request& r) { return r.file == file && r.thread == me; });
        return true;
    }

    bool CancelIoEx(Handle file, Overlapped* overlapped) override {
        if (!Find<FileObject>(file)) return Fail(err::kInvalidHandle);
        std::lock_guard lock(mutex_);
        // A null overlapped selects all reads of the file from any thread, otherwise only that one
        // is cancelled.
        const std::size_t cancelled = CancelLocked([&](const Request& r) { return r.file == file; }, overlapped);
        // Tells the caller that the read had already finished, so its result is there to be
        // collected.
        if (cancelled == 0) return Fail(err::kNotFound);
        return true;
    }

    // --- synchronisation -------------------------------------------------------------------
    Handle CreateEvent(bool manualReset, bool initialState) override {
        auto e = std::make_shared<EventObject>();
        e->manualReset = manualReset;
        e->signalled = initialState;
        return Insert(e);
    }

    // Wakes all waiters, since they share one condition variable and each has to check its own
    // object. A waiter that is polling nodes does not hear this and notices the flag after its
    // current time slice.
    bool SetEvent(Handle event) override {
        std::lock_guard lock(mutex_);
        auto e = FindLocked<EventObject>(event);
        if (!e) return Fail(err::kInvalidHandle);
        e->signalled = true;
        changed_.notify_all();
        return true;
    }

    // Needs no notification, as clearing an event cannot end a wait.
    bool ResetEvent(Handle event) override {
        std::lock_guard lock(mutex_);
        auto e = FindLocked<EventObject>(event);
        if (!e) return Fail(err::kInvalidHandle);
        e->signalled = false;
        return true;
    }

    Handle CreateMutex(bool initialOwner) override {
        auto m = std::make_shared<MutexObject>();
        // The creator holds it once and has to release it once; this is set before the handle
        // exists, so it needs no lock.
        if (initialOwner) { m->owner = CurrentThreadId(); m->recursion = 1; }
        return Insert(m);
    }

    bool ReleaseMutex(Handle mutex) override {
        std::lock_guard lock(mutex_);
        auto m = FindLocked<MutexObject>(mutex);
        if (!m) return Fail(err::kInvalidHandle);
        // Also covers a free mutex: its owner is 0, which is no thread's id, so an extra release
        // fails here and the count cannot drop below zero.
        if (m->owner != CurrentThreadId()) return Fail(err::kNotOwner);
        // Only the last of the nested releases frees the mutex: taken three times, it needs three
        // calls.
        if (--m->recursion == 0) {
            m->owner = 0;
            changed_.notify_all();
        }
        return true;
    }

    // Checks the object first and the clock second, then sleeps and starts over. A timeout of 0 is
    // therefore one look without sleeping.
    std::uint32_t WaitForSingleObject(Handle object, std::uint32_t timeoutMs) override {
        std::unique_lock lock(mutex_);
        auto it = objects_.find(object);
        if (it == objects_.end()) { Fail(err::kInvalidHandle); return kWaitFailed; }
        // Keeps the object alive if another thread closes the handle while the lock is released
        // below; the raw pointers that follow depend on it.
        std::shared_ptr<Object> held = it->second;
        auto* event = dynamic_cast<EventObject*>(held.get());
        auto* mutex = dynamic_cast<MutexObject*>(held.get());
        auto* thread = dynamic_cast<ThreadObject*>(held.get());
        if (!event && !mutex && !thread) { Fail(err::kInvalidHandle); return kWaitFailed; }
        const std::uint32_t me = CurrentThreadId();
        const bool infinite = timeoutMs == kInfinite;
        // A fixed end point, so early wake-ups and notifications meant for other objects do not
        // lengthen the wait.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
        for (;;) {
            if (event) {
                // A read bound to this event completes when its report can be fetched now.
                for (auto r = requests_.begin(); r != requests_.end();) {
                    Overlapped* ov = r->first;
                    // Advanced before the try, because a completed request is erased from the map
                    // and an iterator to it would be invalid.
                    ++r;
                    if (requests_.at(ov).event == object) TryComplete(ov);
                }
                if (event->signalled) {
                    // Taken under the lock, so of several threads woken for an automatic event
                    // just one gets it and the others sleep again.
                    if (!event->manualReset) event->signalled = false;
                    return kWaitObject0;
                }
            } else if (mutex) {
                // A thread that already owns the mutex gets it again at once, with one more level
                // to release.
                if (mutex->owner == 0 || mutex->owner == me) {
                    mutex->owner = me;
                    ++mutex->recursion;
                    // The caller does own the mutex in this case too. The different result says
                    // that the last owner ended without releasing it, and is given once.
                    if (mutex->abandoned) {
                        mutex->abandoned = false;
                        return kWaitAbandoned;
                    }
                    return kWaitObject0;
                }
            } else if (thread->done) {
                return kWaitObject0;
            }
            const Clock::time_point now = Clock::now();
            if (!infinite && now >= deadline) return kWaitTimeout;

            // Built anew in each round, since requests may have been added or finished while the
            // lock was released.
            std::vector<pollfd> fds;
            if (event)
                for (const auto& [ov, r] : requests_)
                    if (r.event == object) fds.push_back({r.object->fd, POLLIN, 0});
            // With no reads to watch, all that can end the wait is a change made through this
            // backend, and those notify the condition variable.
            if (fds.empty()) {
                if (infinite) changed_.wait(lock);
                else changed_.wait_until(lock, deadline);
                continue;
            }
            int slice = kPollSliceMs;
            if (!infinite) {
                // Rounded up: with 0.4 ms left, rounding down would poll for 0 ms and spin until
                // the deadline.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                slice = static_cast<int>(std::min<long long>(slice, left));
            }
            // Released during the poll so that other threads can set events, cancel reads or start
            // new ones meanwhile.
            lock.unlock();
            ::poll(fds.data(), fds.size(), slice);
            lock.lock();
        }
    }

    // --- time --------------------------------------------------------------------------------
    void Sleep(std::uint32_t ms) override {
        // A zero sleep gives up the rest of the time slice, as on Windows.
        if (ms == 0) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    bool QueryPerformanceCounter(std::int64_t* count) override {
        // Refuses null like the other output parameters; the count comes from the same steady
        // clock as the wait deadlines, so it never runs backwards.
        if (!count) return Fail(err::kInvalidParameter);
        *count = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        return true;
    }

    bool QueryPerformanceFrequency(std::int64_t* frequency) override {
        if (!frequency) return Fail(err::kInvalidParameter);
        *frequency = 1'000'000'000;  // the counter counts steady-clock nanoseconds
        return true;
    }

    // --- threads -----------------------------------------------------------------------------
    Handle CreateThread(std::uint32_t, ThreadProc proc, void* argument, std::uint32_t* threadId) override {
        if (!proc) { Fail(err::kInvalidParameter); return kInvalidHandle; }
        auto t = std::make_shared<ThreadObject>();
        // Assigned here rather than by the new thread, so that the caller can be given an id that
        // is valid before the thread has run.
        t->id = g_nextThreadId.fetch_add(1);
        // Inserted before the start, so a thread that ends at once still finds its record known
        // under the handle.
        const Handle handle = Insert(t);
        try {
            // The thread keeps its record alive; closing the handle does not stop it.
            std::thread([this, t, proc, argument] {
                // Must come before proc, as a first call of CurrentThreadId would otherwise hand
                // out a different id and the mutex ownership below would not match.
                t_threadId = t->id;
                proc(argument);
                // Marking the thread as done and giving up its mutexes happen under one lock, so a
                // thread that sees this one finished also sees its mutexes free.
                std::lock_guard lock(mutex_);
                t->done = true;
                for (auto& [h, object] : objects_)
                    if (auto* m = dynamic_cast<MutexObject*>(object.get()); m && m->owner == t->id) {
                        m->owner = 0;
                        m->recursion = 0;
                        m->abandoned = true;
                    }
                changed_.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // Takes back the handle inserted above, which no thread would ever mark as done.
            Erase<ThreadObject>(handle);
            Fail(err::kNotEnoughMemory);
            return kInvalidHandle;
        }
        if (threadId) *threadId = t->id;
        return handle;
    }

    // --- system ------------------------------------------------------------------------------
    bool GetVersionEx(OsVersion* version) override {
        if (!version) return Fail(err::kInvalidParameter);
        utsname name{};
        if (::uname(&name) < 0) return Fail(Win32FromErrno(errno));
        unsigned major = 0, minor = 0, patch = 0;
        // Reads the leading numbers and ignores the rest: "6.8.0-41-generic" gives 6, 8 and 0.
        // Parts that are missing stay 0.
        std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
        *version = OsVersion{0, major, minor, patch};
        return true;
    }

    // Answers with the program's private directory in place of the Windows folder. 0 means
    // failure, with the error already set by PrivateDirectory.
    std::uint32_t GetWindowsDirectory(char* buffer, std::uint32_t size) override {
        std::string dir;
        if (!PrivateDirectory(&dir)) return 0;
        const auto length = static_cast<std::uint32_t>(dir.size());
        // Reports the size needed with the terminator, and a successful call the length without
        // it. For the 22 characters of "/run/user/1000/quillon", a size of 22 returns 23, while a
        // size of 23 copies the text and returns 22.
        if (!buffer || size <= length) return length + 1;
        std::memcpy(buffer, dir.c_str(), length + 1);
        return length;
    }

    bool CreateDirectory(const char* path) override {
        if (!path || !*path) return Fail(err::kPathNotFound);
        if (::mkdir(NarrowPath(path).c_str(), 0777) == 0) return true;
        // For mkdir, ENOENT means that a parent folder is missing, which Windows reports as a path
        // error and not as a missing file.
        return Fail(errno == ENOENT ? err::kPathNotFound : Win32FromErrno(errno));
    }

    int MultiByteToWideChar(const char* src, int srcLength, char16_t* dst, int dstUnits) override {
        if (!src || srcLength == 0 || srcLength < -1 || dstUnits < 0 || (dstUnits > 0 && !dst)) {
            Fail(err::kInvalidParameter);
            return 0;
        }
        // A length of -1 means terminated text, and the terminator is converted along with it:
        // "abc" is then 4 bytes. With an explicit length nothing is added.
        const std::size_t length = srcLength == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLength);
        const std::u16string text = Utf16FromUtf8(src, length);
        if (text.size() > 0x7FFFFFFF) { Fail(err::kInvalidParameter); return 0; }
        const int units = static_cast<int>(text.size());
        // A size of 0 asks for the number of units only, so dst may be null here.
        if (dstUnits == 0) return units;
        // Nothing is written when the text does not fit; there is no partial result.
        if (dstUnits < units) { Fail(err::kInsufficientBuffer); return 0; }
        std::memcpy(dst, text.data(), text.size() * sizeof(char16_t));
        return units;
    }

    // --- registry: Linux keeps no such store; no key opens -----------------------------------
    std::uint32_t RegOpenKeyEx(std::uintptr_t, const char*, std::uint32_t, Handle* key) override {
        // Cleared so that a caller who ignores the result does not go on with a leftover handle
        // value.
        if (key) *key = kInvalidHandle;
        return err::kFileNotFound;
    }
    // Registry calls return their error code directly instead of setting the last error. As no key
    // ever opens, any handle passed to these is invalid.
    std::uint32_t RegQueryValueEx(Handle, const char*, std::uint32_t*, std::uint8_t*, std::uint32_t*) override {
        return err::kInvalidHandle;
    }
    std::uint32_t RegSetValueEx(Handle, const char*, std::uint32_t, const std::uint8_t*, std::uint32_t) override {
        return err::kInvalidHandle;
    }
    std::uint32_t RegDeleteValue(Handle, const char*) override { return err::kInvalidHandle; }
    std::uint32_t RegCloseKey(Handle) override { return err::kInvalidHandle; }

    // --- audio endpoints ---------------------------------------------------------------------
    bool EnumerateRenderEndpoints(std::vector<AudioEndpoint>* endpoints) override {
        if (!endpoints) return Fail(err::kInvalidParameter);
        endpoints->clear();
        std::vector<std::pair<unsigned long, std::filesystem::path>> cards;
        std::error_code ec;
        // A system without ALSA has no such folder; the loop is then skipped and the result is an
        // empty list with success.
        for (std::filesystem::directory_iterator it(roots_.proc + "/asound", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() > 4 && name.compare(0, 4, "card") == 0 &&
                std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                cards.emplace_back(std::strtoul(name.c_str() + 4, nullptr, 10), it->path());
        }
        // Orders by card number, so that card10 follows card9 and the list does not depend on the
        // directory order.
        std::sort(cards.begin(), cards.end());
        for (const auto& [number, dir] : cards) {
            bool playback = false;
            for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                // ALSA names playback streams pcm<N>p and capture streams pcm<N>c, so the last
                // letter decides. A card that can only record is left out below.
                if (name.compare(0, 3, "pcm") == 0 && name.back() == 'p') playback = true;
            }
            if (!playback) continue;
            std::string usbid, id;
            // Fails for cards that are not on USB and leaves usbid empty, so the scan further down
            // finds no pair and the ALSA form of the text is used.
            ReadWholeFile((dir / "usbid").string(), &usbid);
            ReadWholeFile((dir / "id").string(), &id);
            while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
            unsigned vid = 0, pid = 0;
            char text[160];
            // The file holds two hexadecimal numbers: "1234:abcd" on card 1 gives a text that
            // starts with USB\VID_1234&PID_ABCD\card1, in the style of a Windows device id.
            if (std::sscanf(usbid.c_str(), "%x:%x", &vid, &pid) == 2)
                std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\card%lu\\%s", vid, pid, number, id.c_str());
            else
                std::snprintf(text, sizeof text, "ALSA\\card%lu\\%s", number, id.c_str());
            AudioEndpoint endpoint;
            endpoint.hasDeviceIdText = true;
            endpoint.deviceIdText = Utf16FromUtf8(text, std::strlen(text));
            endpoints->push_back(std::move(endpoint));
        }
        return true;
    }

    // --- files ---------------------------------------------------------------------------------
    std::FILE* OpenFile(const char16_t* path, const char* mode) override {
        if (!path || !mode) { Fail(err::kInvalidParameter); return nullptr; }
        // The temporary UTF-8 string lives until the end of the full expression, so the pointer is
        // valid for the whole call.
        return OpenFileNarrow(Utf8FromUtf16(path).c_str(), mode);
    }

    // Only regular files: a FIFO or a device given as an image would block the open or the
    // reads. The open itself does not wait (O_NONBLOCK); a write open truncates only what
    // fstat then finds to be a regular file, since O_TRUNC does nothing to FIFOs and devices.
    std::FILE* OpenFileNarrow(const char* path, const char* mode) override {
        if (!path || !mode) { Fail(err::kInvalidParameter); return nullptr; }
        const bool update = std::strchr(mode, '+') != nullptr;
        int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        // Follows the first letter of the C mode, with '+' adding the other direction. Letters
        // such as 'b' have no effect on the flags.
        switch (mode[0]) {
        case 'r': flags |= update ? O_RDWR : O_RDONLY; break;
        case 'w': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
        case 'a': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
        default: Fail(err::kInvalidParameter); return nullptr;
        }
        const int fd = ::open(NarrowPath(path).c_str(), flags, 0666);
        if (fd < 0) {
            // ENXIO: a FIFO without a reader, opened for writing.
            Fail(errno == ENXIO ? err::kAccessDenied : Win32FromErrno(errno));
            return nullptr;
        }
        struct stat st {};
        // Checked on the open descriptor, not on the path, so the file tested is the file used.
        // O_NONBLOCK has done its work by then and is removed for ordinary reads and writes.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            ::close(fd);
            Fail(err::kAccessDenied);  // what Windows answers for a folder opened as a file
            return nullptr;
        }
        std::FILE* file = ::fdopen(fd, mode);
        if (!file) {
            // Recorded before the close below, which may change errno. fdopen takes over the
            // descriptor only when it succeeds, so on failure it still has to be closed here.
            Fail(Win32FromErrno(errno));
            ::close(fd);
        }
        return file;
    }

    std::FILE* CreateNewFile(const char16_t* path) override {
        if (!path) { Fail(err::kInvalidParameter); return nullptr; }
        // O_EXCL with O_NOFOLLOW: neither a file nor a symbolic link under the name is followed.
        const int fd = ::open(NarrowPath(Utf8FromUtf16(path).c_str()).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // An existing name gets kFileExists instead of the kAlreadyExists of the general table, so
        // the caller can tell it apart and try another name.
        if (fd < 0) { Fail(errno == EEXIST ? err::kFileExists : Win32FromErrno(errno)); return nullptr; }
        std::FILE* file = ::fdopen(fd, "w");
        if (!file) { Fail(Win32FromErrno(errno)); ::close(fd); }
        return file;
    }

    bool DeleteFile(const char16_t* path) override {
        if (!path) return Fail(err::kInvalidParameter);
        // Uses unlink, so a symbolic link is removed itself and not what it points to, and a
        // folder is refused.
        if (::unlink(NarrowPath(Utf8FromUtf16(path).c_str()).c_str()) == 0) return true;
        return Fail(Win32FromErrno(errno));
    }

private:
    // Negative so that they share one parameter with real string indices, which run from 0 to 255.
    enum : int { kManufacturer = -1, kProduct = -2, kSerial = -3 };

    // The interface paths of a node: "/dev/hidrawN", and "&colMM" for each further top-level
    // collection of its report descriptor.
    std::vector<std::string> NodePaths(const std::string& node) const {
        const std::string path = roots_.dev + "/" + node;
        std::vector<std::string> paths{path};
        std::string descriptor;
        HidDescriptorInfo info;
        if (ReadWholeFile(roots_.sys + "/class/hidraw/" + node + "/device/report_descriptor", &descriptor) &&
            ParseDescriptor(descriptor, &info)) {
            // Starts at 2 because the plain path already stands for the first collection. Three
            // collections on hidraw0 give /dev/hidraw0, /dev/hidraw0&col02 and /dev/hidraw0&col03;
            // a descriptor that cannot be read or parsed gives the plain path alone.
            for (std::size_t c = 2; c <= info.collections.size(); ++c) {
                char suffix[16];
                std::snprintf(suffix, sizeof suffix, "&col%02zu", c);
                paths.push_back(path + suffix);
            }
        }
        return paths;
    }

    // Asks for both directions, so a node whose permissions are not set yet does not count as
    // arrived; a later attribute change leads here again.
    bool Usable(const std::string& node) const { return ::access((roots_.dev + "/" + node).c_str(), R_OK | W_OK) == 0; }

    // The thread of a notification: turns the device folder's changes into interface changes.
    void WatchDevices(NotificationObject& n) {
        // Aligned because the bytes are read as inotify_event records in place.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{n.inotify, POLLIN, 0}, {n.wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the folder's own events, so the end of the watch does not wait for a
            // backlog to be worked off.
            if (fds[1].revents != 0) return;
            const ssize_t got = ::read(n.inotify, buffer, sizeof buffer);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) return;
            // Collected without the lock, since reading and parsing descriptors for new nodes
            // takes file access; the lock is taken once at the end for the whole batch.
            std::vector<DeviceInterfaceChange> found;
            auto report = [&](const std::vector<std::string>& paths, bool arrival) {
                for (const std::string& p : paths) found.push_back({arrival, Utf16FromUtf8(p.data(), p.size())});
            };
            // Uses the paths remembered from the arrival, because the descriptor that would name
            // the collections is gone with the device. A node never announced is not reported as
            // gone.
            auto gone = [&](const std::string& node) {
                auto it = n.announced.find(node);
                if (it == n.announced.end()) return;
                report(it->second, false);
                n.announced.erase(it);
            };
            // Called for creations and for each attribute change alike; the check for known nodes
            // keeps one device from being announced twice.
            auto came = [&](const std::string& node) {
                if (n.announced.count(node) != 0 || !Usable(node)) return;
                report(n.announced[node] = NodePaths(node), true);
            };
            for (char* p = buffer; p < buffer + got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                // Records vary in length: the name follows the fixed part and e->len counts it
                // with its padding. The step is made first so that continue below cannot repeat a
                // record.
                p += sizeof(inotify_event) + e->len;
                if (e->mask & IN_Q_OVERFLOW) {
                    // Events were lost: the folder as it is now decides.
                    const std::vector<std::string> nodes = ListHidrawNodes(roots_.sys);
                    // The names are copied because gone erases from the map, which must not happen
                    // while the map itself is being walked.
                    std::vector<std::string> known;
                    for (const auto& [node, paths] : n.announced) known.push_back(node);
                    for (const std::string& node : known)
                        if (std::find(nodes.begin(), nodes.end(), node) == nodes.end() || !Usable(node)) gone(node);
                    // Runs after the removals, and came skips the nodes that are still known, so
                    // only new ones are reported.
                    for (const std::string& node : nodes) came(node);
                    continue;
                }
                // A length of 0 is an event about the folder itself, which has no name to look at.
                if (e->len == 0 || !IsHidrawName(e->name)) continue;
                if (e->mask & (IN_DELETE | IN_MOVED_FROM)) gone(e->name);
                else came(e->name);
            }
            // Events that changed nothing for the caller do not set the event, so it is not woken
            // for an empty list.
            if (found.empty()) continue;
            {
                std::lock_guard lock(mutex_);
                n.changes.insert(n.changes.end(), found.begin(), found.end());
            }
            // Follows the block above, so the changes are in the list before the waiter wakes, and
            // the lock is free again for SetEvent, which takes it itself.
            SetEvent(n.event);
        }
    }

    Handle Insert(std::shared_ptr<Object> object) {
        std::lock_guard lock(mutex_);
        const Handle handle = nextHandle_;
        // Counts up from 0x1000 in steps of 4, so the second object gets 0x1004. Numbers of closed
        // objects are not handed out again, and a stale handle is therefore not found instead of
        // meaning another object.
        nextHandle_ += 4;
        objects_.emplace(handle, std::move(object));
        return handle;
    }

    // The lock must be held. Unknown handles and handles of another kind both give null, which
    // callers report as an invalid handle.
    template <class T>
    std::shared_ptr<T> FindLocked(Handle handle) {
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }

    // The result stays usable after the lock is released, because the caller then holds a share of
    // the object. Its changing fields still need the lock.
    template <class T>
    std::shared_ptr<T> Find(Handle handle) {
        std::lock_guard lock(mutex_);
        return FindLocked<T>(handle);
    }

    // The kind is checked and the entry removed under one lock, so of two threads closing the same
    // handle only one succeeds.
    template <class T>
    bool Erase(Handle handle) {
        std::lock_guard lock(mutex_);
        if (!FindLocked<T>(handle)) return Fail(err::kInvalidHandle);
        objects_.erase(handle);
        return true;
    }

    // Starting a request clears its event, as the system does; an absent event is no error.
    void Unsignal(Handle event) {
        std::lock_guard lock(mutex_);
        if (auto e = FindLocked<EventObject>(event)) e->signalled = false;
    }

    // Completes a request: result into the caller's Overlapped, its event signalled.
    void Complete(Overlapped* ov, std::uint32_t status, std::uint32_t transferred) {
        // Does nothing for a write, which was never entered. For a read it destroys the Request,
        // so a caller must not use a reference to it afterwards.
        requests_.erase(ov);
        ov->internal[0] = status;
        ov->internal[1] = transferred;
        // The status is stored before the event is set and the waiters are notified, so whoever
        // wakes up finds the result complete.
        if (auto e = FindLocked<EventObject>(ov->event)) e->signalled = true;
        changed_.notify_all();
    }

    // Fetches the report of a read in flight if one is queued; leaves it in flight otherwise.
    void TryComplete(Overlapped* ov) {
        auto it = requests_.find(ov);
        if (it == requests_.end()) return;
        Request& r = it->second;
        FileObject& f = *r.object;
        // One byte longer than the largest report, to leave room for the id byte put in front.
        std::uint8_t report[kMaxReportBytes + 1];
        for (;;) {
            // A device without report ids sends bare data. It is read one place further on, so
            // that the zero id Windows callers expect can go in front without moving the data.
            std::uint8_t* into = f.usesReportIds ? report : report + 1;
            const ssize_t n = ::read(f.fd, into, kMaxReportBytes);
            if (n < 0) {
                // Nothing queued, or interrupted: the request stays in the map and a later call
                // tries again.
                if (errno == EAGAIN || errno == EINTR) return;
                Complete(ov, DeviceErrno(f, errno), 0);
                return;
            }
            if (n == 0) {  // end of file: no hidraw node does this; a node that does has nothing more
                Complete(ov, err::kDeviceNotConnected, 0);
                return;
            }
            std::size_t length = static_cast<std::size_t>(n);
            if (!f.usesReportIds) { report[0] = 0; ++length; }
            // The id is in report[0] in both cases. The binary search relies on the ascending
            // order that the descriptor parser gives the list.
            if (!f.inputIds.empty() && !std::binary_search(f.inputIds.begin(), f.inputIds.end(), report[0]))
                continue;  // a report of another top-level collection of the node
            // Windows delivers every input report at the collection's full length.
            const std::size_t padded = std::max<std::size_t>(length, f.inputLength);
            // Never more than the caller's buffer holds. A 10-byte report with an input length of
            // 64 fills 64 bytes of a 64-byte buffer, but only 8 of an 8-byte one.
            const std::size_t copied = std::min<std::size_t>(padded, r.bytes);
            // Clears first, then copies the real bytes over it: of those 64 bytes the last 54 stay
            // zero.
            std::memset(r.buffer, 0, copied);
            std::memcpy(r.buffer, report, std::min(length, copied));
            Complete(ov, err::kSuccess, static_cast<std::uint32_t>(copied));
            return;
        }
    }

    template <class Match>
    std::size_t CancelLocked(Match match, Overlapped* only = nullptr) {
        // Gathered first and completed afterwards, because Complete erases from the map this loop
        // walks.
        std::vector<Overlapped*> victims;
        for (const auto& [ov, r] : requests_)
            if (match(r) && (!only || ov == only)) victims.push_back(ov);
        for (Overlapped* ov : victims) Complete(ov, err::kOperationAborted, 0);
        return victims.size();
    }

    // EIO from hidraw means unplug once the node reports a hang-up.
    static std::uint32_t DeviceErrno(const FileObject& f, int error) {
        // Only EIO is ambiguous, so other errors skip the extra poll.
        if (error != EIO) return Win32FromErrno(error);
        // A timeout of 0 only asks for the present state. A hang-up is reported even though only
        // POLLIN was requested.
        pollfd p{f.fd, POLLIN, 0};
        const bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
        return Win32FromErrno(error, gone);
    }

    std::string SysfsHidDir(int fd, const std::string& node) const {
        struct stat st {};
        // The device number is tried first, since it finds the right device even when the node was
        // opened under another name or through a link. The name is the fallback for nodes that are
        // not character devices or are missing from that folder.
        if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
            const std::string dir = roots_.sys + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                    std::to_string(minor(st.st_rdev)) + "/device";
            std::error_code ec;
            if (std::filesystem::exists(dir, ec)) return dir;
        }
        const std::string name = std::filesystem::path(node).filename().string();
        const std::string dir = roots_.sys + "/class/hidraw/" + name + "/device";
        std::error_code ec;
        return std::filesystem::exists(dir, ec) ? dir : std::string();
    }

    // The node's descriptor; a node that does not answer the hidraw ioctls (a FIFO standing in
    // for one in the tests) falls back to the same bytes in sysfs, when its HID device has them.
    static bool RawDescriptor(const FileObject& f, std::string* bytes) {
        int size = 0;
        hidraw_report_descriptor descriptor{};
        if (::ioctl(f.fd, HIDIOCGRDESCSIZE, &size) == 0) {
            // The size is clamped to the array in the structure before the kernel is asked to fill
            // it and before it is used as a length.
            descriptor.size = static_cast<std::uint32_t>(std::clamp(size, 0, HID_MAX_DESCRIPTOR_SIZE));
            if (::ioctl(f.fd, HIDIOCGRDESC, &descriptor) < 0) return Fail(DeviceErrno(f, errno));
            bytes->assign(reinterpret_cast<const char*>(descriptor.value), descriptor.size);
            return true;
        }
        // Taken before the file read below, which may change errno. Only the answer "not
        // supported" leads to sysfs; a device that is gone or refuses access keeps its own error.
        const std::uint32_t error = DeviceErrno(f, errno);
        if (error == err::kNotSupported && !f.hidDir.empty() && ReadWholeFile(f.hidDir + "/report_descriptor", bytes))
            return true;
        return Fail(error);
    }

    template <class MakeRequest>
    bool ReportIoctl(Handle file, void* buffer, std::uint32_t bytes, MakeRequest request, bool fetch) {
        auto f = Find<FileObject>(file);
        if (!f) return Fail(err::kInvalidHandle);
        // The upper limit is 16383 bytes, the most the 14-bit size field of an ioctl number holds
        // on x86 and ARM; a larger count would spill into the other fields of the request.
        if (!buffer || bytes == 0 || bytes > kMaxReportBytes - 1) return Fail(err::kInvalidParameter);
        // The request number itself contains the buffer size, which is why it is built per call
        // from a function and not passed as a constant.
        const int n = ::ioctl(f->fd, request(bytes), buffer);
        if (n < 0) return Fail(DeviceErrno(*f, errno));
        // A shorter report than asked for leaves the rest zero, as the class driver's buffer is.
        if (fetch && static_cast<std::uint32_t>(n) < bytes)
            std::memset(static_cast<std::uint8_t*>(buffer) + n, 0, bytes - static_cast<std::uint32_t>(n));
        return true;
    }

    // USB string `index` (or the device descriptor's manufacturer, product, serial string) as
    // UTF-16 into the caller's buffer.
    bool UsbString(Handle file, int which, void* buffer, std::uint32_t bytes) {
        auto f = Find<FileObject>(file);
        if (!f) return Fail(err::kInvalidHandle);
        if (!buffer || bytes == 0) return Fail(err::kInvalidParameter);
        // Without a USB device there is neither a descriptor nor a string to ask for.
        if (f->usbDir.empty()) return Fail(err::kNotSupported);
        int index = which;
        std::string descriptors;
        if (which < 0) {
            // The file starts with the 18-byte device descriptor, so a shorter one cannot hold the
            // index bytes at offsets 14, 15 and 16 read below.
            if (!ReadWholeFile(f->usbDir + "/descriptors", &descriptors) || descriptors.size() < 18)
                return Fail(err::kGenFailure);
            // Goes through an unsigned byte, since char may be signed and an index of 200 would
            // come out negative.
            index = static_cast<std::uint8_t>(descriptors[which == kManufacturer ? 14 : which == kProduct ? 15 : 16]);
            if (index == 0) return Fail(err::kGenFailure);  // the device has no such string
        }
        std::u16string text;
        std::uint32_t error = UsbStringDescriptor(*f, index, &text);
        // The kernel keeps text copies of the three named strings only, so a request by plain
        // index has nothing to fall back on and keeps its error.
        if (error != err::kSuccess && which < 0) {
            std::string value;
            const char* name = which == kManufacturer ? "/manufacturer" : which == kProduct ? "/product" : "/serial";
            if (ReadWholeFile(f->usbDir + name, &value)) {
                while (!value.empty() && value.back() == '\n') value.pop_back();
                text = Utf16FromUtf8(value.data(), value.size());
                error = err::kSuccess;
            }
        }
        if (error != err::kSuccess) return Fail(error);
        // Counts the terminator and is cut to the whole units that fit: a 3-letter text needs 4
        // units, and a 5-byte buffer takes 2 of them.
        const std::size_t units = std::min<std::size_t>(text.size() + 1, bytes / sizeof(char16_t));
        std::u16string withNul = text + u'\0';
        std::memcpy(buffer, withNul.data(), units * sizeof(char16_t));
        // With an odd size one byte is left over that holds no full unit; in the 5-byte case, byte
        // 4 is set to 0.
        if (bytes % 2 && units * 2 < bytes) static_cast<std::uint8_t*>(buffer)[units * 2] = 0;
        return true;
    }

    std::uint32_t UsbStringDescriptor(const FileObject& f, int index, std::u16string* text) {
        std::string bus, device;
        if (!ReadWholeFile(f.usbDir + "/busnum", &bus) || !ReadWholeFile(f.usbDir + "/devnum", &device))
            return err::kGenFailure;
        char path[64];
        // usbfs pads both numbers to three digits: bus 1, device 12 is /bus/usb/001/012 under the
        // device root.
        std::snprintf(path, sizeof path, "/bus/usb/%03lu/%03lu", std::strtoul(bus.c_str(), nullptr, 10),
                      std::strtoul(device.c_str(), nullptr, 10));
        const std::string node = roots_.dev + path;
        int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Win32FromErrno(errno);
        std::uint8_t descriptor[255] = {};
        usbdevfs_ctrltransfer transfer{};
        transfer.bRequestType = 0x80;  // device to host, standard, device
        transfer.bRequest = 6;         // GET_DESCRIPTOR
        // The high byte 3 is the string descriptor type and the low byte the index, so index 2
        // gives 0x0302.
        transfer.wValue = static_cast<std::uint16_t>(0x0300 | index);
        // Index 0 is the list of languages and takes no language itself; the others are asked for
        // in US English, 0x0409.
        transfer.wIndex = index == 0 ? 0 : 0x0409;
        transfer.wLength = sizeof descriptor;
        transfer.timeout = 1000;
        transfer.data = descriptor;
        const int n = ::ioctl(fd, USBDEVFS_CONTROL, &transfer);
        // Saved at once, as the close that follows may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (n < 0) return Win32FromErrno(error);
        // The descriptor states its own length in byte 0. It must cover its two header bytes and
        // must not claim more than was received, or the loop would take unfilled bytes for text.
        if (n < 2 || descriptor[1] != 3 || descriptor[0] > n || descriptor[0] < 2) return err::kGenFailure;
        text->clear();
        // Characters are little-endian pairs after the header: a length of 8 gives 3 of them. An
        // odd last byte is left out.
        for (int i = 2; i + 1 < descriptor[0]; i += 2)
            text->push_back(static_cast<char16_t>(descriptor[i] | (descriptor[i + 1] << 8)));
        return err::kSuccess;
    }

    // $XDG_RUNTIME_DIR/quillon, or /tmp/quillon-<uid>: made on first use, private to the user,
    // and refused when another user owns it.
    bool PrivateDirectory(std::string* dir) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // Only an absolute path is accepted, so an unset, empty or relative variable leads to the
        // folder under /tmp.
        if (runtime && runtime[0] == '/') *dir = std::string(runtime) + "/quillon";
        else *dir = "/tmp/quillon-" + std::to_string(::getuid());
        // An existing entry is no error here, because the checks below decide whether it can be
        // used.
        if (::mkdir(dir->c_str(), 0700) < 0 && errno != EEXIST) return Fail(Win32FromErrno(errno));
        struct stat st {};
        // Uses lstat, so a symbolic link under this name is seen as a link and refused as not
        // being a folder, whatever it points to.
        if (::lstat(dir->c_str(), &st) < 0) return Fail(Win32FromErrno(errno));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return Fail(err::kAccessDenied);
        return true;
    }

    Roots roots_;
    // Guards the fields below and the changing state of the objects in the table. It is released
    // around polls so that waiting threads do not block the others.
    std::mutex mutex_;
    // Notified when an event is set, a request completes, a mutex becomes free or a thread ends.
    // All waiters share it, so each checks its own condition again.
    std::condition_variable changed_;
    std::unordered_map<Handle, std::shared_ptr<Object>> objects_;
    // Keyed by the caller's Overlapped, so one Overlapped can stand for one read at a time. Being
    // absent here means finished.
    std::map<Overlapped*, Request> requests_;
    Handle nextHandle_ = 0x1000;
};

}  // namespace

std::unique_ptr<Os> Create(const Roots& roots) { return std::make_unique<LinuxOs>(roots); }

}  // namespace quillon::os::linux_backend

namespace quillon::os {

// Created on the first call, which the language makes happen once even when several threads arrive
// together. The default Roots are used; other roots go through Create.
Os& Native() {
    // Never destroyed: threads started through it may outlive static destruction.
    static Os* os = linux_backend::Create({}).release();
    return *os;
}

}  // namespace quillon::os
