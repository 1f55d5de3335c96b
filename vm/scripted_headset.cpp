/*
 * Echoes each command frame back as its own reply and keeps a copy for polling. Output builds the
 * reply, pushes it to the caller's list and marks it busy; the next GetReport of input report 1
 * clears the mark, so only the polls after that one show the finished reply.
 */
#include "scripted_headset.h"

namespace quillon::vm {

UhidIdentity ScriptedHeadset::Identity() const {
    UhidIdentity id;
    id.name = "Quillon simulated headset";
    id.vendor = 0x1209;
    id.product = 0x0001;
    id.version = 0x0100;
    id.descriptor = {
        0x06, 0x53, 0xFF, 0x09, 0x01, 0xA1, 0x01,        // vendor page 0xFF53, usage 1, application
        0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,        // report 1, logical 0..255
        0x75, 0x08, 0x95, 0x3D, 0x09, 0x01, 0x81, 0x02,  // 61 input bytes
        0x09, 0x01, 0x91, 0x02,                          // 61 output bytes
        0xC0,
    };
    return id;
}

void ScriptedHeadset::Output(const Report& report, std::vector<Report>* inputs) {
    if (report.size() < 6 || report[0] != 1) return;  // not a command frame
    Report answer(62, 0);
    answer[0] = 1;
    // Byte 1 stays 0 whatever the host sent, and a short frame is padded with zeros.
    for (std::size_t i = 2; i < report.size() && i < answer.size(); ++i) answer[i] = report[i];
    const std::uint32_t word0 = answer[2] | answer[3] << 8 | answer[4] << 16 | static_cast<std::uint32_t>(answer[5]) << 24;
    std::uint32_t reply = word0 | 0x80000000u;
    // Word 0 = 0x07FF0010 has command 0x7FF in bits 16..30; its reply is 0x87FFFBDE, stored as DE
    // FB FF 87.
    if (((word0 >> 16) & 0x7FFF) == kErrorCommand) reply = (reply & 0xFFFF0000u) | 0xFBDEu;
    for (int b = 0; b < 4; ++b) answer[2 + b] = static_cast<std::uint8_t>(reply >> (8 * b));
    answer_ = answer;
    busy_ = true;
    inputs->push_back(answer);
}

bool ScriptedHeadset::GetReport(ReportKind kind, std::uint8_t id, Report* report) {
    if (kind != ReportKind::kInput || id != 1) return false;
    *report = answer_;
    (*report)[0] = 1;
    // Only the caller's copy is masked; answer_ keeps the flag for the next poll.
    if (busy_) {
        (*report)[5] &= 0x7F;  // reply flag clear: still working
        busy_ = false;
    }
    return true;
}

bool ScriptedHeadset::SetReport(ReportKind, const Report&) { return false; }

}  // namespace quillon::vm
