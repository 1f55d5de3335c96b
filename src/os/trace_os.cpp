// SPDX-License-Identifier: MIT
#include "os/trace_os.h"

#include <algorithm>
#include <chrono>

namespace quillon::os {
namespace {

// The start point is captured by value, so the returned clock counts from about zero, and being
// steady it does not jump when the system time is changed.
TraceOs::Clock MonotonicSinceNow() {
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    };
}

// Windows device paths ignore case, so folding lets two spellings share one map key. Only A to Z
// change: "HID#VID_0A" becomes "hid#vid_0a". The path must be non-null and zero-terminated.
std::u16string LowerPath(const char16_t* path) {
    std::u16string p;
    for (; *path != 0; ++path) {
        char16_t c = *path;
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        p += c;
    }
    return p;
}

}  // namespace

TraceOs::TraceOs(Os& inner, std::FILE* sink, Clock clock)
    : ForwardingOs(inner), file_(sink), clock_(clock ? std::move(clock) : MonotonicSinceNow()) {
    WriteLine("# quillon-trace 1");
}

TraceOs::TraceOs(Os& inner, std::ostream& sink, Clock clock)
    : ForwardingOs(inner), stream_(&sink), clock_(clock ? std::move(clock) : MonotonicSinceNow()) {
    WriteLine("# quillon-trace 1");
}

TraceOs::~TraceOs() {
    // Lines are not flushed one by one, so the end of the trace may sit in a buffer until here.
    // The sink is flushed but not closed.
    std::lock_guard lk(mutex_);
    if (file_ != nullptr) std::fflush(file_);
    if (stream_ != nullptr) stream_->flush();
}

// Takes no lock itself: Report and Failure hold mutex_, which keeps a line and its newline
// together when several threads trace.
void TraceOs::WriteLine(const std::string& line) {
    if (file_ != nullptr) {
        std::fputs(line.c_str(), file_);
        std::fputc('\n', file_);
    }
    if (stream_ != nullptr) *stream_ << line << '\n';
}

// Called with the lock held.
int TraceOs::InterfaceOf(Handle file) {
    auto h = filePath_.find(file);
    if (h == filePath_.end()) {
        // Opened before the decorator was installed: the path is unknown, so the handle gets a
        // number of its own, the next free one.
        auto u = unknownIndex_.find(file);
        if (u != unknownIndex_.end()) return u->second;
        // Paths and unknown handles draw on the same counter, so their numbers cannot collide:
        // with paths 0 and 1 taken, such a handle gets 2 and the next new path 3.
        return unknownIndex_.emplace(file, nextIndex_++).first->second;
    }
    auto p = pathIndex_.find(h->second);
    if (p != pathIndex_.end()) return p->second;
    // A report on a handle of a path never opened for reading or writing: number it now.
    return pathIndex_.emplace(h->second, nextIndex_++).first->second;
}

void TraceOs::Report(Handle file, const char* dir, const void* data, std::uint32_t bytes) {
    static const char kHex[] = "0123456789abcdef";
    // Read before locking, so waiting for another thread does not delay the stamp; lines from two
    // threads can therefore land slightly out of time order.
    const std::uint64_t t = clock_();
    std::lock_guard lk(mutex_);
    const int index = InterfaceOf(file);
    if (index < 0) return;
    std::string line = std::to_string(t) + ' ' + std::to_string(index) + ' ' + dir + ' ';
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Two digits per byte, high half first: 0x3a gives '3' then 'a'. Bytes 02 ff written at 1500
    // us on interface 0 give "1500 0 OUT 02ff"; with zero bytes, data is not read.
    for (std::uint32_t i = 0; i < bytes; ++i) {
        line += kHex[p[i] >> 4];
        line += kHex[p[i] & 15];
    }
    WriteLine(line);
}

void TraceOs::Failure(Handle file, const char* dir, std::uint32_t error) {
    const std::uint64_t t = clock_();
    std::lock_guard lk(mutex_);
    const int index = InterfaceOf(file);
    if (index < 0) return;
    WriteLine(std::to_string(t) + ' ' + std::to_string(index) + " ERR " + dir + ' ' + std::to_string(error));
}

// --- device paths ---------------------------------------------------------------------------------------
Handle TraceOs::CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t share, bool overlapped) {
    const Handle h = inner_.CreateFile(path, access, share, overlapped);
    if (h == kInvalidHandle || path == nullptr) return h;
    const std::uint32_t saved = inner_.GetLastError();
    {
        std::lock_guard lk(mutex_);
        std::u16string key = LowerPath(path);
        // An open without generic read or write access takes no number. If A is opened with access
        // 0 and then B for reading, B gets 0, and A gets 1 if it is opened for reading next. The
        // count check stops a reopened path from using up another number.
        if ((access & (kGenericRead | kGenericWrite)) != 0 && pathIndex_.count(key) == 0) {
            pathIndex_.emplace(key, nextIndex_++);
        }
        // Assignment rather than emplace, so a handle value handed out again points to its new
        // path. Moving the key must come after pathIndex_ has used it.
        filePath_[h] = std::move(key);
    }
    inner_.SetLastError(saved);
    return h;
}

bool TraceOs::CloseHandle(Handle handle) {
    const bool ok = inner_.CloseHandle(handle);
    // A failed close leaves the handle tracked. pathIndex_ is left alone so that reopening the
    // path finds its old number.
    if (ok) {
        std::lock_guard lk(mutex_);
        filePath_.erase(handle);
        unknownIndex_.erase(handle);
        // Requests still pending on this handle are dropped without a line. The loop continues
        // from the iterator erase returns, since the erased one is invalid.
        for (auto it = pending_.begin(); it != pending_.end();) {
            it = it->second.file == handle ? pending_.erase(it) : std::next(it);
        }
    }
    return ok;
}

// --- reports --------------------------------------------------------------------------------------------
// Each traced call keeps the caller's last error intact across the trace bookkeeping.
bool TraceOs::Exchange(bool ok, Handle file, const char* dir, const void* buffer, std::uint32_t bytes) {
    // The backend call ran while the arguments were evaluated, so its error is still current; it
    // must be read before the clock or the sink can change it.
    const std::uint32_t e = inner_.GetLastError();
    // Success traces the full length passed in, since these calls return no transfer count.
    if (ok)
        Report(file, dir, buffer, bytes);
    else
        Failure(file, dir, e);
    inner_.SetLastError(e);
    return ok;
}

bool TraceOs::HidD_GetInputReport(Handle file, void* buffer, std::uint32_t bytes) {
    // Exchange reads the buffer only after the call has filled it, whatever order the arguments
    // are evaluated in.
    return Exchange(inner_.HidD_GetInputReport(file, buffer, bytes), file, "GET", buffer, bytes);
}

bool TraceOs::HidD_SetFeature(Handle file, const void* buffer, std::uint32_t bytes) {
    return Exchange(inner_.HidD_SetFeature(file, buffer, bytes), file, "FEAT", buffer, bytes);
}

bool TraceOs::HidD_GetFeature(Handle file, void* buffer, std::uint32_t bytes) {
    return Exchange(inner_.HidD_GetFeature(file, buffer, bytes), file, "FEAT", buffer, bytes);
}

bool TraceOs::WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                        Overlapped* overlapped) {
    std::vector<std::uint8_t> copy;
    // Copied before sending, because the caller may have reused its buffer by the time an
    // overlapped result is collected. A null buffer gives an empty copy.
    if (buffer != nullptr) copy.assign(static_cast<const std::uint8_t*>(buffer), static_cast<const std::uint8_t*>(buffer) + bytes);
    std::uint32_t done = 0;
    const bool ok = inner_.WriteFile(file, buffer, bytes, &done, overlapped);
    const std::uint32_t e = inner_.GetLastError();
    if (written != nullptr) *written = done;
    if (ok) {
        Report(file, "OUT", copy.data(), done);
    } else if (e == err::kIoPending && overlapped != nullptr) {
        // No line yet, as the outcome is unknown. A new request on the same Overlapped replaces an
        // older entry.
        std::lock_guard lk(mutex_);
        pending_[overlapped] = PendingIo{file, false, nullptr, std::move(copy)};
    } else {
        Failure(file, "OUT", e);
    }
    inner_.SetLastError(e);
    return ok;
}

bool TraceOs::ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read, Overlapped* overlapped) {
    std::uint32_t done = 0;
    const bool ok = inner_.ReadFile(file, buffer, bytes, &done, overlapped);
    const std::uint32_t e = inner_.GetLastError();
    if (read != nullptr) *read = done;
    if (ok) {
        Report(file, "IN", buffer, done);
    } else if (e == err::kIoPending && overlapped != nullptr) {
        std::lock_guard lk(mutex_);
        // Only the pointer is kept, as the data has not arrived. The buffer must stay alive and
        // unchanged until GetOverlappedResult reads it for the trace.
        pending_[overlapped] = PendingIo{file, true, static_cast<const std::uint8_t*>(buffer), {}};
    } else {
        Failure(file, "IN", e);
    }
    inner_.SetLastError(e);
    return ok;
}

bool TraceOs::GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred, bool wait) {
    std::uint32_t done = 0;
    const bool ok = inner_.GetOverlappedResult(file, overlapped, &done, wait);
    const std::uint32_t e = inner_.GetLastError();
    if (transferred != nullptr) *transferred = done;
    // An incomplete request keeps its entry for a later call. Any other error, such as a
    // cancellation, is final and gets traced.
    if (ok || e != err::kIoIncomplete) {
        PendingIo io;
        bool known = false;
        {
            // Locked in a scope of its own because Report and Failure lock mutex_ themselves, and
            // it is not recursive. With the entry erased, asking for the same result again adds no
            // second line.
            std::lock_guard lk(mutex_);
            auto it = pending_.find(overlapped);
            if (it != pending_.end()) {
                io = std::move(it->second);
                pending_.erase(it);
                known = true;
            }
        }
        if (known) {
            const char* dir = io.isRead ? "IN" : "OUT";
            if (!ok) {
                Failure(io.file, dir, e);
            } else if (io.isRead) {
                Report(io.file, dir, io.readBuffer, done);
            } else {
                // Never prints beyond the saved copy: with 64 bytes saved and 65 reported, 64 are
                // traced.
                Report(io.file, dir, io.written.data(), std::min<std::uint32_t>(done, static_cast<std::uint32_t>(io.written.size())));
            }
        }
    }
    inner_.SetLastError(e);
    return ok;
}

}  // namespace quillon::os
