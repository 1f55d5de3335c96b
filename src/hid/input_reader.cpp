// SPDX-License-Identifier: MIT
#include "hid/input_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "base/log.h"

namespace quillon {

namespace {

// --- the registry ------------------------------------------------------------------------------

struct Registry {
    std::mutex lock;
    std::vector<std::pair<std::uint8_t, InputReportCallback>> entries;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// --- readers -----------------------------------------------------------------------------------

// What one reader owns. The stopper frees it after the thread has ended; a reader told to stop
// from its own callback frees it itself.
struct Reader {
    os::Os* os = nullptr;
    os::Handle file = os::kInvalidHandle;   // the reader's own overlapped read handle
    os::Handle event = os::kInvalidHandle;  // the reader's own completion event
    os::Overlapped overlapped;
    std::atomic<bool> stop{false};
    bool orphaned = false;  // set on the reader's own thread only
    // One whole input report of the collection: the system refuses a shorter buffer, and may
    // complete a longer one with several reports queued behind each other.
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t bufferLength = 0;
};

struct Readers {
    std::mutex lock;
    std::map<os::Handle, std::unique_ptr<Reader>> byThread;
    std::atomic<std::uint32_t> running{0};
};

Readers& TheReaders() {
    static Readers readers;
    return readers;
}

thread_local Reader* t_reader = nullptr;

void Release(Reader& r) {
    if (r.file != os::kInvalidHandle) r.os->CloseHandle(r.file);
    if (r.event != os::kInvalidHandle) r.os->CloseHandle(r.event);
    r.file = r.event = os::kInvalidHandle;
}

// The cooperative stop: flag, cancel the pending read, wait for the thread, close everything.
void Join(Reader& r, os::Handle thread) {
    r.stop.store(true);
    if (r.file != os::kInvalidHandle) r.os->CancelIoEx(r.file, &r.overlapped);
    r.os->WaitForSingleObject(thread, os::kInfinite);
    r.os->CloseHandle(thread);
    Release(r);
}

void Deliver(const Reader& r, std::uint32_t bytes) {
    if (bytes == 0) return;
    const std::uint8_t id = r.buffer[0];
    InputReportCallback callback = FindInputReportCallback(id);
    if (callback != nullptr) callback(id, r.buffer.get() + 1, bytes, id);
}

// Unexpected read errors in a row that the reader rides out, pausing a little longer after each
// (1, 2, 4, ... up to 100 ms), before it gives up with an error line: an error that lasts that
// long is not transient, and retrying it at once would only spin the thread.
constexpr std::uint32_t kMaxReadErrors = 20;
constexpr std::uint32_t kMaxBackOffMs = 100;

// Counts one unexpected error and pauses; false, with the error line, once the reader must end.
bool RideOutReadError(Reader& r, std::uint32_t& errors) {
    if (++errors >= kMaxReadErrors) {
        LogValue(LOG_IO | LOG_ERROR, "InputReportReader: Exceeded allowed read errors", errors);
        return false;
    }
    r.os->Sleep(std::min(kMaxBackOffMs, 1u << (errors - 1)));
    return true;
}

// The reader reads through its own overlapped handle and event, apart from the record's, so that
// a host reading the same interface meanwhile neither takes nor resets the reader's request. A
// stop that comes before a read is issued is seen by the check right after issuing it, and a stop
// that comes later cancels the read. Either way the thread is back at the top of its loop within
// one request.
std::uint32_t ReaderMain(void* argument) {
    Reader& r = *static_cast<Reader*>(argument);
    t_reader = &r;
    os::Os& os = *r.os;
    Readers& readers = TheReaders();

    std::uint32_t errors = 0;
    while (!r.stop.load()) {
        std::memset(r.buffer.get(), 0, r.bufferLength);
        r.overlapped = os::Overlapped{};
        r.overlapped.event = r.event;
        std::uint32_t bytes = 0;
        if (!os.ReadFile(r.file, r.buffer.get(), r.bufferLength, &bytes, &r.overlapped)) {
            const std::uint32_t error = os.GetLastError();
            if (error == os::err::kDeviceNotConnected) break;  // the device is gone
            if (error != os::err::kIoPending) {
                if (!RideOutReadError(r, errors)) break;
                continue;
            }
        }
        if (r.stop.load()) os.CancelIoEx(r.file, &r.overlapped);
        if (os.WaitForSingleObject(r.event, os::kInfinite) != os::kWaitObject0) {
            os.CancelIoEx(r.file, &r.overlapped);
            os.GetOverlappedResult(r.file, &r.overlapped, &bytes, true);  // the request ends before its buffer is reused
            if (!RideOutReadError(r, errors)) break;
            continue;
        }
        if (!os.GetOverlappedResult(r.file, &r.overlapped, &bytes, false)) {
            const std::uint32_t error = os.GetLastError();
            if (error == os::err::kDeviceNotConnected) break;
            if (r.stop.load() || !RideOutReadError(r, errors)) break;
            continue;
        }
        errors = 0;
        Deliver(r, bytes);
    }

    t_reader = nullptr;
    readers.running.fetch_sub(1);
    if (r.orphaned) {
        // Stopped from its own callback: nobody joins this thread, it cleans up after itself.
        Release(r);
        delete &r;
    }
    return 0;
}

// Opened here, before the thread exists, so that the stopper and the thread see the same handles.
// False, logged and with nothing left open, when the record cannot be read: a reader that cannot
// read is not started.
bool OpenReader(os::Os& os, const HidInterfaceInfo& record, Reader& r) {
    if (record.devicePath == nullptr || record.readHandle == os::kInvalidHandle) {
        LogMessage(LOG_IO | LOG_ERROR, "InputReportReader: no readable interface");
        return false;
    }
    r.bufferLength = record.inputReportLength != 0 ? record.inputReportLength : kReaderReportLength;
    r.buffer.reset(new (std::nothrow) std::uint8_t[r.bufferLength]);
    if (!r.buffer) return false;
    r.file = os.CreateFile(record.devicePath, os::kGenericRead, os::kShareRead | os::kShareWrite, true);
    if (r.file == os::kInvalidHandle) {
        LogMessage(LOG_IO | LOG_ERROR | LOG_KEEP_ERROR, "CreateFile(ReadReport)");
        return false;
    }
    r.event = os.CreateEvent(true, true);
    if (r.event == os::kInvalidHandle) {
        LogMessage(LOG_IO | LOG_ERROR | LOG_KEEP_ERROR, "CreateEvent");
        Release(r);
        return false;
    }
    return true;
}

}  // namespace

ResultCode RegisterInputReportCallback(std::uint8_t reportId, InputReportCallback callback) {
    if (callback == nullptr) return kInvalidParameter;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (auto& entry : registry.entries) {
        if (entry.first == reportId) {
            entry.second = callback;
            return kOk;
        }
    }
    try {
        registry.entries.emplace_back(reportId, callback);
    } catch (const std::bad_alloc&) {
        return kInvalidParameter;
    }
    return kOk;
}

InputReportCallback FindInputReportCallback(std::uint8_t reportId) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (const auto& entry : registry.entries)
        if (entry.first == reportId) return entry.second;
    return nullptr;
}

std::vector<std::uint8_t> RegisteredInputReportIds() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    std::vector<std::uint8_t> ids;
    for (const auto& entry : registry.entries) ids.push_back(entry.first);
    return ids;
}

ResultCode StartInputReader(const HidInterfaceInfo& record, os::Handle* thread, std::uint32_t* threadId) {
    Readers& readers = TheReaders();
    std::unique_ptr<Reader> reader(new (std::nothrow) Reader);
    if (!reader) return kSystemError;
    os::Os& os = os::Current();
    reader->os = &os;
    if (!OpenReader(os, record, *reader)) return kSystemError;

    std::lock_guard<std::mutex> hold(readers.lock);
    readers.running.fetch_add(1);
    std::uint32_t id = 0;
    const os::Handle handle = os.CreateThread(kReaderStackSize, &ReaderMain, reader.get(), &id);
    if (handle == os::kInvalidHandle) {
        readers.running.fetch_sub(1);
        Release(*reader);
        return kSystemError;
    }
    try {
        readers.byThread[handle] = std::move(reader);
    } catch (const std::bad_alloc&) {
        // The reader cannot be kept for a later stop: it is stopped now.
        Join(*reader, handle);
        return kSystemError;
    }
    *thread = handle;
    *threadId = id;
    return kOk;
}

void StopInputReader(os::Handle thread) {
    Readers& readers = TheReaders();
    std::unique_ptr<Reader> reader;
    {
        std::lock_guard<std::mutex> hold(readers.lock);
        auto it = readers.byThread.find(thread);
        if (it == readers.byThread.end()) return;
        reader = std::move(it->second);
        readers.byThread.erase(it);
    }
    os::Os& os = *reader->os;
    reader->stop.store(true);
    if (t_reader == reader.get()) {
        // A callback stopping its own reader: the thread ends once the callback returns.
        reader->orphaned = true;
        reader.release();
        os.CloseHandle(thread);
        return;
    }
    Join(*reader, thread);
}

std::uint32_t RunningInputReaders() { return TheReaders().running.load(); }

}  // namespace quillon
