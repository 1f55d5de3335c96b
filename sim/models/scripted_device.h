// SPDX-License-Identifier: MIT
// A programmable accessory for tests: it records everything the host sends, answers each output
// report with scripted input reports (or a handler), answers get-input-report and feature
// requests from queues, and fails chosen exchanges. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/device_model.h"

namespace quillon::sim {

class ScriptedDevice : public DeviceModel {
public:
    enum class Kind { Output, GetInput, SetFeature, GetFeature };
    struct Received {
        Kind kind = Kind::Output;
        std::uint32_t collection = 0;
        Report data;  // as sent; for GetInput/GetFeature the request buffer (id first)
        std::uint64_t atMicros = 0;
    };
    // Called for an output report that has no scripted reply left. It may queue reports with Send.
    using OutputHandler = std::function<void(ScriptedDevice& device, std::uint32_t collection, const Report& report)>;
    // Fills the answer of a get-input-report request (buffer[0] = wanted id) or returns an error.
    using GetInputHandler = std::function<std::uint32_t(std::uint32_t collection, std::uint8_t* buffer, std::size_t length)>;

    // Input reports sent on `collection` in answer to the next output report without a reply
    // yet (one call scripts one output report; an empty list scripts silence).
    void ReplyToNextOutput(std::vector<Report> reports, std::uint32_t collection = 0);
    void SetOutputHandler(OutputHandler handler);
    // Foreign reports (id `reportId`, `length` bytes, zero payload) sent ahead of the next reply.
    void InjectForeignReports(std::uint32_t count, std::uint8_t reportId, std::size_t length, std::uint32_t collection = 0);

    // Answers of get-input-report requests, in order; when none is left the handler answers, or
    // the request fails with ERROR_GEN_FAILURE. The answer is copied up to the request length.
    void QueueGetInputAnswer(Report answer);
    void SetGetInputHandler(GetInputHandler handler);

    // Feature reports by id: GetFeature answers the stored report, SetFeature stores it.
    void SetFeatureReport(Report report);
    std::optional<Report> FeatureReport(std::uint8_t reportId) const;

    // Sends an unsolicited input report now (dropped when not attached or unplugged).
    void Send(const Report& report, std::uint32_t collection = 0);

    // Faults by count of output reports (1: the next one). A report whose write fails or never
    // completes gets no reply; its scripted reply waits for the next output report.
    void FailOutputCompletion(std::uint32_t nth, std::uint32_t error);  // the write completes with `error`
    void DropOutputCompletion(std::uint32_t nth);                       // the write never completes
    void SuppressReply(std::uint32_t nth);                              // accepted, but nothing answers
    // The nth get-input-report request fails with `error`.
    void FailGetInput(std::uint32_t nth, std::uint32_t error);

    std::vector<Received> ReceivedReports() const;
    std::vector<Report> OutputReports() const;  // just the output reports' bytes
    void ClearReceived();
    int UnplugCount() const;
    int PlugCount() const;

    // DeviceModel
    WriteOutcome OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) override;
    std::uint32_t OnGetInputReport(std::uint32_t collection, std::uint8_t* buffer, std::size_t length) override;
    std::uint32_t OnSetFeature(std::uint32_t collection, const std::uint8_t* report, std::size_t length) override;
    std::uint32_t OnGetFeature(std::uint32_t collection, std::uint8_t* buffer, std::size_t length) override;
    void OnUnplugged() override;
    void OnPlugged() override;

private:
    struct Scripted {
        std::vector<Report> reports;
        std::uint32_t collection = 0;
    };
    struct CountedFault {
        std::uint64_t at = 0;  // absolute ordinal
        enum { Completion, NoCompletion, NoReply } kind = Completion;
        std::uint32_t error = 0;
    };
    std::uint64_t Now() const;

    mutable std::mutex mutex_;
    std::deque<Scripted> replies_;
    std::deque<Scripted> foreign_;
    OutputHandler outputHandler_;
    std::deque<Report> getInputAnswers_;
    GetInputHandler getInputHandler_;
    std::map<std::uint8_t, Report> features_;
    std::vector<CountedFault> outputFaults_;
    std::map<std::uint64_t, std::uint32_t> getInputFaults_;
    std::uint64_t outputs_ = 0;
    std::uint64_t getInputs_ = 0;
    std::vector<Received> received_;
    int unplugs_ = 0;
    int plugs_ = 0;
};

}  // namespace quillon::sim
