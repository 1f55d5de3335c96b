// SPDX-License-Identifier: MIT
// A RU2070v-family chip on an I2C bus, seen from the device side of its register window: the
// host writes a memory address (0x2FC..0x2FE, low byte first), a length − 1 (0x2FF), for a write
// the data into the 256-byte window (0x300..0x3FF), and then a command byte to the control
// register 0x400; bit 7 of 0x400 reads 1 while the chip works on the command, and the data of a
// read stand in the window once it reads 0.
//
// Command byte: bit 7 go, bit 0 write, bit 1 memory selector 0 (EEPROM), bit 2 selector 3
// (program memory), neither: selector 1 (RAM); bit 3 continues at the address where the
// previous transfer ended instead of the address registers.
//
// Identity registers 0x1000..0x1005 and the patch version registers 0x1584..0x1586 are plain
// registers set up by the owner of the chip.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "sim/models/i2c_bus.h"

namespace quillon::sim {

inline constexpr std::uint16_t kWindowAddressRegister = 0x2FC;  // three bytes, low first
inline constexpr std::uint16_t kWindowLengthRegister = 0x2FF;
inline constexpr std::uint16_t kWindowDataRegister = 0x300;
inline constexpr std::uint16_t kWindowControlRegister = 0x400;
inline constexpr std::uint8_t kWindowBusy = 0x80;

class RegisterWindowChip : public I2cRegisterDevice {
public:
    RegisterWindowChip();

    // Memory behind selector 0, 1 or 3 (others: the EEPROM).
    std::vector<std::uint8_t>& Memory(std::uint32_t selector);

    // Reads of 0x400 that show the busy bit after each command before it completes.
    void SetBusyPolls(std::uint32_t polls) { busyPolls_ = polls; }
    // The busy bit never clears; no command completes.
    void SetBusyForever(bool forever) { busyForever_ = forever; }
    // Reading this byte of a memory into the window gives its complement (a weak cell).
    void SetReadBackFault(std::uint32_t selector, std::uint32_t address) { weakCells_.insert({selector, address}); }

    struct Transfer {
        std::uint8_t command = 0;
        std::uint32_t address = 0;
        std::uint32_t length = 0;
    };
    // Every command completed, in order.
    const std::vector<Transfer>& transfers() const { return transfers_; }

protected:
    void WriteRegister(std::uint16_t reg, std::uint8_t value) override;
    std::uint8_t ReadRegister(std::uint16_t reg) override;

private:
    void Complete();

    std::vector<std::uint8_t> eeprom_, ram_, program_;
    std::uint32_t busyPolls_ = 2;
    bool busyForever_ = false;
    std::set<std::pair<std::uint32_t, std::uint32_t>> weakCells_;
    std::optional<std::uint8_t> pending_;  // command being worked on
    std::uint32_t busyLeft_ = 0;
    std::uint32_t nextAddress_ = 0;
    std::vector<Transfer> transfers_;
};

}  // namespace quillon::sim
