// SPDX-License-Identifier: MIT
// The I2C request of the RU2070v-family chips, seen from the device side: output report 6 asks
// the chip to run one transfer on its I2C bus, and a read is answered with input report 7.
//
//   report 6: [0] 6, [1] data length (1..32) with two option bits (0x80, 0x40) that the bus
//             does not need, [2] 7-bit device address × 2 + 1 for a read, [3] register high
//             byte, [4] register low byte, [5..] the data of a write
//   report 7: [0] 7, [1..] the bytes read (the rest zero); a transfer nobody acknowledged
//             reads what the idle bus gives (0xFF)
//
// Writes are not answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/models/i2c_bus.h"

namespace quillon::sim {

// Where the profiles of the older chips put a register device on the chip's I2C bus.
inline constexpr std::uint8_t kChipBusDeviceAddress = 0x1A;

class ReportI2cMaster {
public:
    // `answerLength`: the length of the chip's input reports, report id included.
    explicit ReportI2cMaster(std::size_t answerLength) : answerLength_(answerLength) {}

    I2cBus& bus() { return bus_; }
    // Report 6 of the host: the answer to queue, if any. Nothing for a malformed request.
    std::optional<std::vector<std::uint8_t>> Handle(const std::uint8_t* report, std::size_t length);
    std::size_t requests() const { return requests_; }
    // Requests are taken but never answered (a chip whose I2C master hangs).
    void SetSilent(bool silent) { silent_ = silent; }

private:
    bool silent_ = false;
    std::size_t answerLength_;
    I2cBus bus_;
    std::size_t requests_ = 0;
};

}  // namespace quillon::sim
