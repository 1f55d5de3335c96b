// A small scripted stand-in for the headset until its firmware model is hosted here: the
// vendor collection 0xFF53 with 62-byte reports 1 both ways and no feature reports.
//
// Script: an output report 1 carries a 60-byte command frame in bytes 2..61. The answer is the
// frame with the reply flag (bit 31 of word 0) set. The first get-input-report of report 1
// after a command returns the frame with the flag still clear (the firmware is busy), the next
// ones the answer; the answer is also sent once as an interrupt input report. Command 0x7FF
// answers the firmware error -1058 (0xFBDE) in the length field. Feature reports stall.
#pragma once

#include "uhid_model.h"

namespace quillon::vm {

class ScriptedHeadset final : public UhidModel {
public:
    static constexpr std::uint32_t kErrorCommand = 0x7FF;

    UhidIdentity Identity() const override;
    void Output(const Report& report, std::vector<Report>* inputs) override;
    bool GetReport(ReportKind kind, std::uint8_t id, Report* report) override;
    bool SetReport(ReportKind kind, const Report& report) override;

private:
    Report answer_ = Report(62, 0);
    bool busy_ = false;
};

}  // namespace quillon::vm
