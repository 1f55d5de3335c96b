// What the uhid host program needs from a device model: its identity and report descriptor, and
// its answers to the reports the kernel's HID stack passes on. The scripted headset implements
// it now; a sim::DeviceModel is hosted through an adapter of this interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::vm {

using Report = std::vector<std::uint8_t>;  // report id first (0 for a device without ids)

enum class ReportKind { kInput, kOutput, kFeature };

struct UhidIdentity {
    std::string name;
    std::uint16_t bus = 0x03;  // BUS_USB: what the HID device says it is; uhid is no USB device
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    std::uint32_t version = 0;
    Report descriptor;
};

class UhidModel {
public:
    virtual ~UhidModel() = default;
    virtual UhidIdentity Identity() const = 0;
    // An output report the host wrote (interrupt OUT or SET_REPORT output). Reports the device
    // sends in answer on its interrupt IN endpoint go to `inputs`.
    virtual void Output(const Report& report, std::vector<Report>* inputs) = 0;
    // GET_REPORT of an input or feature report; false: the device stalls the request.
    virtual bool GetReport(ReportKind kind, std::uint8_t id, Report* report) = 0;
    // SET_REPORT of a feature report; false: the device stalls the request.
    virtual bool SetReport(ReportKind kind, const Report& report) = 0;
};

}  // namespace quillon::vm
