// SPDX-License-Identifier: MIT
#include "sim/models/scripted_device.h"

#include <algorithm>
#include <cstring>

namespace quillon::sim {

std::uint64_t ScriptedDevice::Now() const {
    DevicePort* p = port();
    // Without a port there is no clock, so the time reads as 0.
    return p != nullptr ? p->NowMicros() : 0;
}

void ScriptedDevice::ReplyToNextOutput(std::vector<Report> reports, std::uint32_t collection) {
    std::lock_guard lk(mutex_);
    // One entry answers one delivered output report, in order, and may hold several input reports
    // or none. An empty entry also keeps the output handler from running for that report.
    replies_.push_back(Scripted{std::move(reports), collection});
}

void ScriptedDevice::SetOutputHandler(OutputHandler handler) {
    std::lock_guard lk(mutex_);
    outputHandler_ = std::move(handler);
}

void ScriptedDevice::InjectForeignReports(std::uint32_t count, std::uint8_t reportId, std::size_t length,
                                          std::uint32_t collection) {
    // At least one byte, so that the report id has a place even for length 0.
    Report report(std::max<std::size_t>(length, 1), 0);
    report[0] = reportId;
    std::lock_guard lk(mutex_);
    foreign_.push_back(Scripted{std::vector<Report>(count, report), collection});
}

void ScriptedDevice::QueueGetInputAnswer(Report answer) {
    std::lock_guard lk(mutex_);
    getInputAnswers_.push_back(std::move(answer));
}

void ScriptedDevice::SetGetInputHandler(GetInputHandler handler) {
    std::lock_guard lk(mutex_);
    getInputHandler_ = std::move(handler);
}

void ScriptedDevice::SetFeatureReport(Report report) {
    // The first byte is the key, so an empty report could not be filed.
    if (report.empty()) return;
    std::lock_guard lk(mutex_);
    features_[report[0]] = std::move(report);
}

std::optional<Report> ScriptedDevice::FeatureReport(std::uint8_t reportId) const {
    std::lock_guard lk(mutex_);
    auto it = features_.find(reportId);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

void ScriptedDevice::Send(const Report& report, std::uint32_t collection) {
    // Without a port the report is dropped, not kept for later.
    if (DevicePort* p = port()) p->QueueInputReport(collection, report);
}

void ScriptedDevice::FailOutputCompletion(std::uint32_t nth, std::uint32_t error) {
    std::lock_guard lk(mutex_);
    // Faults are counted from now: after 5 output reports, nth = 1 hits the sixth. nth = 0 names a
    // report already past and does not fire.
    outputFaults_.push_back(CountedFault{outputs_ + nth, CountedFault::Completion, error});
}

void ScriptedDevice::DropOutputCompletion(std::uint32_t nth) {
    std::lock_guard lk(mutex_);
    outputFaults_.push_back(CountedFault{outputs_ + nth, CountedFault::NoCompletion, 0});
}

void ScriptedDevice::SuppressReply(std::uint32_t nth) {
    std::lock_guard lk(mutex_);
    outputFaults_.push_back(CountedFault{outputs_ + nth, CountedFault::NoReply, 0});
}

void ScriptedDevice::FailGetInput(std::uint32_t nth, std::uint32_t error) {
    std::lock_guard lk(mutex_);
    // Get-input requests have their own counter, and a second fault for the same request replaces
    // the first. Output faults are kept in a list, so several can meet on one report.
    getInputFaults_[getInputs_ + nth] = error;
}

std::vector<ScriptedDevice::Received> ScriptedDevice::ReceivedReports() const {
    std::lock_guard lk(mutex_);
    return received_;
}

std::vector<Report> ScriptedDevice::OutputReports() const {
    std::lock_guard lk(mutex_);
    std::vector<Report> out;
    for (const auto& r : received_) {
        if (r.kind == Kind::Output) out.push_back(r.data);
    }
    return out;
}

void ScriptedDevice::ClearReceived() {
    std::lock_guard lk(mutex_);
    // The counters stay as they are, so faults already set still hit the intended request.
    received_.clear();
}

int ScriptedDevice::UnplugCount() const {
    std::lock_guard lk(mutex_);
    return unplugs_;
}

int ScriptedDevice::PlugCount() const {
    std::lock_guard lk(mutex_);
    return plugs_;
}

WriteOutcome ScriptedDevice::OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) {
    Report data(report, report + length);
    WriteOutcome outcome;
    bool reply = true;
    std::vector<Scripted> toSend;
    OutputHandler handler;
    {
        std::lock_guard lk(mutex_);
        received_.push_back(Received{Kind::Output, collection, data, Now()});
        // Counted before the faults are compared, so the first report is number 1.
        const std::uint64_t n = ++outputs_;
        for (auto it = outputFaults_.begin(); it != outputFaults_.end();) {
            if (it->at != n) {
                ++it;
                continue;
            }
            switch (it->kind) {
            case CountedFault::Completion: outcome.error = it->error; break;
            case CountedFault::NoCompletion: outcome.complete = false; break;
            case CountedFault::NoReply: reply = false; break;
            }
            // A fault fires once. The loop goes on, because the same report may have more faults,
            // such as a failed completion and a suppressed reply.
            it = outputFaults_.erase(it);
        }
        // A report whose write fails never reached the device: its scripted reply waits for the
        // next output report (the host writes it again). A suppressed reply is used up.
        const bool delivered = outcome.error == os::err::kSuccess && outcome.complete;
        if (delivered) {
            std::optional<Scripted> scripted;
            if (!replies_.empty()) {
                scripted = std::move(replies_.front());
                replies_.pop_front();
            }
            // With a suppressed reply the foreign reports stay queued for a later output report,
            // and the handler is not called either.
            if (reply) {
                // Foreign reports go out ahead of the real reply, so the host has to skip them to
                // find its answer.
                while (!foreign_.empty()) {
                    toSend.push_back(std::move(foreign_.front()));
                    foreign_.pop_front();
                }
                if (scripted) {
                    toSend.push_back(std::move(*scripted));
                } else {
                    handler = outputHandler_;
                }
            }
        }
    }
    // Sending and the handler come after the lock is released, so a handler can call methods that
    // take the mutex, for example to script the next reply.
    DevicePort* p = port();
    if (p != nullptr) {
        for (const auto& batch : toSend) {
            for (const auto& r : batch.reports) p->QueueInputReport(batch.collection, r);
        }
    }
    if (handler) handler(*this, collection, data);
    return outcome;
}

// Answers in a fixed order: a fault set for this request, the next queued answer, the handler, and
// otherwise a general failure. A fault leaves the queued answer for the following request.
std::uint32_t ScriptedDevice::OnGetInputReport(std::uint32_t collection, std::uint8_t* buffer, std::size_t length) {
    GetInputHandler handler;
    std::optional<Report> answer;
    {
        std::lock_guard lk(mutex_);
        // Only the report id is logged, since the rest of the buffer is space for the answer; a
        // zero length logs an empty report.
        received_.push_back(Received{Kind::GetInput, collection, Report(buffer, buffer + std::min<std::size_t>(length, 1)), Now()});
        const std::uint64_t n = ++getInputs_;
        if (auto it = getInputFaults_.find(n); it != getInputFaults_.end()) {
            const std::uint32_t error = it->second;
            getInputFaults_.erase(it);
            return error;
        }
        if (!getInputAnswers_.empty()) {
            answer = std::move(getInputAnswers_.front());
            getInputAnswers_.pop_front();
        } else {
            handler = getInputHandler_;
        }
    }
    if (answer) {
        // A longer answer is cut to the buffer; after a shorter one the remaining bytes keep what
        // the caller had there.
        std::memcpy(buffer, answer->data(), std::min(answer->size(), length));
        return os::err::kSuccess;
    }
    if (handler) return handler(collection, buffer, length);
    return os::err::kGenFailure;
}

std::uint32_t ScriptedDevice::OnSetFeature(std::uint32_t collection, const std::uint8_t* report, std::size_t length) {
    std::lock_guard lk(mutex_);
    Report data(report, report + length);
    received_.push_back(Received{Kind::SetFeature, collection, data, Now()});
    // A later OnGetFeature() or FeatureReport() with the same id returns these bytes. std::move is
    // only a cast, so data[0] is read before the content moves.
    features_[data[0]] = std::move(data);
    return os::err::kSuccess;
}

std::uint32_t ScriptedDevice::OnGetFeature(std::uint32_t collection, std::uint8_t* buffer, std::size_t length) {
    std::lock_guard lk(mutex_);
    // The caller puts the wanted report id in the first byte, so the buffer must hold at least
    // one; the copy below then overwrites it.
    received_.push_back(Received{Kind::GetFeature, collection, Report(buffer, buffer + 1), Now()});
    auto it = features_.find(buffer[0]);
    if (it == features_.end()) return os::err::kGenFailure;
    std::memcpy(buffer, it->second.data(), std::min(it->second.size(), length));
    return os::err::kSuccess;
}

void ScriptedDevice::OnUnplugged() {
    std::lock_guard lk(mutex_);
    // Only counted: scripts, faults and stored features live on through an unplug and a new plug.
    ++unplugs_;
}

void ScriptedDevice::OnPlugged() {
    std::lock_guard lk(mutex_);
    ++plugs_;
}

}  // namespace quillon::sim
