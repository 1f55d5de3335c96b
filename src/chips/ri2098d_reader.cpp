// The RI2098d's unsolicited input reports: report 1 on the primary interface.
#include "chips/ru2070v.h"

namespace quillon {

ResultCode DoDudurEreVoz2098x::StartDefaultInputReportReader(InputReportCallback callback) {
    return DoDudurEreVozice::StartDefaultInputReportReader(callback);
}

ResultCode DoDudurEreVoz2098x::StopInputReportReader() { return DoDudurEreVozice::StopInputReportReader(); }

}  // namespace quillon
