// SPDX-License-Identifier: MIT
// The RI2098d's unsolicited input reports (the DE2198z inherits them): report 1 on the primary
// interface, read by the reader thread of hid/input_reader.h.
#include "chips/ru2070v.h"
#include "hid/input_reader.h"

namespace quillon {

namespace {
constexpr std::uint8_t kDefaultReportId = 1;
}

ResultCode DoDudurEreVoz2098x::StartDefaultInputReportReader(InputReportCallback callback) {
    if (RegisterInputReportCallback(kDefaultReportId, callback) != kOk) return kInvalidParameter;
    // One reader per object: a second start replaces the first instead of leaving it running on
    // handles nobody would stop.
    if (readerThread != os::kInvalidHandle) StopInputReportReader();
    HidInterfaceInfo record;
    if (DoDudurEreVozice::GetInterfaceInfo(0, &record) != kOk) record = HidInterfaceInfo{};  // refused by the reader
    return StartInputReader(record, &readerThread, &readerThreadId);
}

ResultCode DoDudurEreVoz2098x::StopInputReportReader() {
    if (readerThread != os::kInvalidHandle) {
        StopInputReader(readerThread);
        readerThread = os::kInvalidHandle;
        readerThreadId = 0;
    }
    return kOk;
}

}  // namespace quillon
