// SPDX-License-Identifier: MIT
// Report I/O: overlapped and synchronous reads and writes, their completion and cancellation.
#include "sim/machine_state.h"

namespace quillon::sim {
// --- report I/O ----------------------------------------------------------------------------------------------------
// Ends ReadFile/WriteFile once the request is started: a synchronous handle waits for the end;
// an overlapped one reports success when the request is done already, else ERROR_IO_PENDING.
static bool Finish(Machine::State& s, std::unique_lock<std::mutex>& lk, std::uint64_t id, os::Overlapped* ov,
                   std::uint32_t* transferred) {
    auto it = s.requests.find(id);
    if (it != s.requests.end() && it->second.sync) {
        s.AwaitRequest(lk, id);
        it = s.requests.find(id);
        const std::uint32_t error = it->second.error;
        const std::uint32_t bytes = it->second.bytes;
        s.ForgetRequest(id);
        if (transferred != nullptr) *transferred = bytes;
        if (error != err::kSuccess) return Fail(error);
        return true;
    }
    if (it != s.requests.end() && it->second.scheduled && it->second.due <= s.Now()) s.Settle();
    if (s.requests.count(id) == 0) {
        const auto error = static_cast<std::uint32_t>(ov->internal[0]);
        if (transferred != nullptr) *transferred = static_cast<std::uint32_t>(ov->internal[1]);
        if (error != err::kSuccess) return Fail(error);
        return true;
    }
    if (transferred != nullptr) *transferred = 0;
    return Fail(err::kIoPending);
}

// The HID class driver of Windows fails at once a read whose buffer is shorter than the
// collection's input reports.
static bool RefusesReadLength(const Machine::State& s, const Machine::State::Object& f, std::uint32_t bytes) {
    return bytes < s.ifaces[f.iface]->info.caps.inputReportByteLength;
}

static std::uint64_t NewRequest(Machine::State& s, Handle file, const Machine::State::Object& f, os::Overlapped* ov,
                                bool isRead) {
    Machine::State::Request r;
    r.file = file;
    r.iface = f.iface;
    r.isRead = isRead;
    r.sync = !f.overlapped;
    r.ov = ov;
    r.thread = std::this_thread::get_id();
    if (ov != nullptr) {
        r.event = ov->event;
        ov->internal[0] = kStatusPending;
        ov->internal[1] = 0;
        // The system resets the request's event when the I/O starts.
        auto ev = s.objects.find(ov->event);
        if (ev != s.objects.end() && ev->second.kind == HandleKind::Event) ev->second.signalled = false;
    }
    const std::uint64_t id = s.AddRequest(std::move(r));
    if (ov != nullptr) ov->internal[2] = id;
    return id;
}

bool Machine::WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                        os::Overlapped* overlapped) {
    auto g = state_->Lock();
    auto& lk = g.lock();
    State& s = *state_;
    s.Settle();
    if (written != nullptr) *written = 0;
    State::Object* f = s.Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (s.Injected(Call::WriteFile, f->iface, &e)) return Fail(e);
    if ((f->access & os::kGenericWrite) == 0) return Fail(err::kAccessDenied);
    if (s.Dead(*f)) return Fail(err::kDeviceNotConnected);
    if ((f->overlapped && overlapped == nullptr) || buffer == nullptr || bytes == 0) return Fail(err::kInvalidParameter);
    const InterfaceId iface = f->iface;
    std::shared_ptr<DeviceModel> model = s.ifaces[iface]->info.model;
    const std::uint32_t collection = s.ifaces[iface]->info.collection;

    const std::uint64_t writeNo = ++s.writes;
    const std::uint64_t exchangeNo = ++s.exchanges;
    const std::uint64_t due = std::max(s.Now(), s.ifaces[iface]->outBusyUntil) + s.latency;
    WriteOutcome outcome;
    // A bus fault of the machine: the report never reaches the model.
    bool busFault = false;
    if (auto it = s.failWrites.find(writeNo); it != s.failWrites.end()) {
        outcome.error = it->second;
        s.failWrites.erase(it);
        busFault = true;
    }
    if (s.dropWrites.erase(writeNo) != 0) {
        outcome.complete = false;
        busFault = true;
    }
    if (model && !busFault) {
        const auto* data = static_cast<const std::uint8_t*>(buffer);
        s.CallModel(lk, due, [&] { outcome = model->OnOutputReport(collection, data, bytes); });
    }
    // The handle may have been closed while the model ran.
    f = s.Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    const std::uint64_t id = NewRequest(s, file, *f, overlapped, false);
    State::Request& r = s.requests.at(id);
    if (outcome.complete) {
        s.ifaces[iface]->outBusyUntil = due;
        r.scheduled = true;
        r.due = due;
        r.error = outcome.error;
        r.bytes = bytes;
        s.Schedule(due, State::Item{State::ItemKind::Complete, id});
    }
    if (s.unplugAfter.erase(exchangeNo) != 0) s.Schedule(due, State::Item{State::ItemKind::Unplug, 0, model.get(), true});
    if (s.powerCuts.erase(exchangeNo) != 0) s.Schedule(due, State::Item{State::ItemKind::Unplug, 0, model.get(), false});
    // The device left during the model's call (it disconnected itself).
    if (auto it = s.requests.find(id); it != s.requests.end() && !it->second.done && !s.ifaces[iface]->present) {
        s.Complete(id, err::kDeviceNotConnected, 0);
    }
    return Finish(s, lk, id, overlapped, written);
}

bool Machine::ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read, os::Overlapped* overlapped) {
    auto g = state_->Lock();
    auto& lk = g.lock();
    State& s = *state_;
    s.Settle();
    if (read != nullptr) *read = 0;
    State::Object* f = s.Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (s.Injected(Call::ReadFile, f->iface, &e)) return Fail(e);
    if ((f->access & os::kGenericRead) == 0) return Fail(err::kAccessDenied);
    if (s.Dead(*f)) return Fail(err::kDeviceNotConnected);
    if ((f->overlapped && overlapped == nullptr) || buffer == nullptr || bytes == 0) return Fail(err::kInvalidParameter);
    if (RefusesReadLength(s, *f, bytes)) return Fail(err::kInvalidUserBuffer);
    const std::uint64_t id = NewRequest(s, file, *f, overlapped, true);
    State::Request& r = s.requests.at(id);
    r.readBuffer = static_cast<std::uint8_t*>(buffer);
    r.readLength = bytes;
    s.Bind(r.iface);
    return Finish(s, lk, id, overlapped, read);
}

bool Machine::GetOverlappedResult(Handle file, os::Overlapped* overlapped, std::uint32_t* transferred, bool wait) {
    auto g = state_->Lock();
    auto& lk = g.lock();
    State& s = *state_;
    s.Settle();
    State::Object* f = s.Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (s.Injected(Call::GetOverlappedResult, f->iface, &e)) return Fail(e);
    if (overlapped == nullptr) return Fail(err::kInvalidParameter);
    if (overlapped->internal[0] == kStatusPending) {
        if (!wait) {
            if (transferred != nullptr) *transferred = 0;
            return Fail(err::kIoIncomplete);
        }
        const std::uint64_t id = overlapped->internal[2];
        if (s.requests.count(id) == 0) return Fail(err::kInvalidParameter);  // not a request of this machine
        s.AwaitRequest(lk, id);
    }
    if (transferred != nullptr) *transferred = static_cast<std::uint32_t>(overlapped->internal[1]);
    const auto error = static_cast<std::uint32_t>(overlapped->internal[0]);
    if (error != err::kSuccess) return Fail(error);
    return true;
}

// CancelIo and CancelIoEx reach overlapped requests only: a read or write on a synchronous handle
// ends when its report has gone or come (or the device or handle goes), never by a cancel.
static bool Cancellable(const Machine::State::Request& r, Handle file, const os::Overlapped* overlapped) {
    return !r.sync && r.file == file && (overlapped == nullptr || r.ov == overlapped);
}

bool Machine::CancelIo(Handle file) {
    auto lk = state_->Lock();
    state_->Settle();
    State::Object* f = state_->Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::CancelIo, f->iface, &e)) return Fail(e);
    const auto self = std::this_thread::get_id();
    state_->AbortWhere([file, self](const State::Request& r) { return Cancellable(r, file, nullptr) && r.thread == self; },
                       err::kOperationAborted);
    return true;
}

bool Machine::CancelIoEx(Handle file, os::Overlapped* overlapped) {
    auto lk = state_->Lock();
    state_->Settle();
    State::Object* f = state_->Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::CancelIoEx, f->iface, &e)) return Fail(e);
    bool any = false;
    for (const auto& [id, r] : state_->requests) {
        if (!r.done && Cancellable(r, file, overlapped)) any = true;
    }
    if (!any) return Fail(err::kNotFound);
    state_->AbortWhere([file, overlapped](const State::Request& r) { return Cancellable(r, file, overlapped); },
                       err::kOperationAborted);
    return true;
}

}  // namespace quillon::sim
