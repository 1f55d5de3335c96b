// SPDX-License-Identifier: MIT
// The I2C master of the simulated headset's CAPE firmware (system module 0xB32D2300), in front of
// an I2C bus:
//
//   0x008  configure a channel (8 words): channel, option, write length, read length, 7-bit
//          device address, address mode, register width, clock rate
//   0x009  load a transfer (4 words): channel, offset 0, 1 word, the transfer word; its bytes,
//          lowest first, are what goes out on the bus (register address bytes, then data)
//   0x00A  run the loaded transfer of a channel (1 word): write `write length` bytes of the word
//          and, with a read length, a repeated start and that many bytes read
//   0x109  fetch the read data (3 words: 0, 0, 1): answer word 0 holds the bytes read, lowest
//          first
//
// Like most such masters it does not look at the acknowledge bit unless told to: a transfer to
// an address where nothing answers completes and reads what the idle bus gives (0xFF).
// The capability probe (0x008 without words) stays with the firmware.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "sim/models/cape_firmware.h"
#include "sim/models/i2c_bus.h"
#include "sim/models/register_window_chip.h"

namespace quillon::sim {

// Error value of a transfer nobody acknowledged (with SetReportNack).
inline constexpr std::int16_t kCapeErrI2cNack = -3;

class CapeI2cTunnel final : public CapeCommandPort {
public:
    struct Channel {
        bool configured = false;
        std::uint32_t option = 0, writeLength = 0, readLength = 0, address = 0, addressMode = 0, registerWidth = 0,
                      clockRate = 0;
        std::uint32_t loaded = 0;
    };

    std::optional<CapeAnswer> Handle(const CapeRequest& request) override;

    I2cBus& bus() { return bus_; }
    const Channel& channel(std::uint32_t index) const { return channels_[index & 1]; }
    // Transfers nobody acknowledged fail with kCapeErrI2cNack.
    void SetReportNack(bool report) { reportNack_ = report; }
    std::uint32_t runs() const { return runs_; }

    // The tunnel attached to a headset's firmware, or none.
    static CapeI2cTunnel* Of(CapeFirmware& firmware);

private:
    std::array<Channel, 2> channels_{};
    I2cBus bus_;
    bool reportNack_ = false;
    std::uint32_t readData_ = 0;
    std::uint32_t runs_ = 0;
};

class CapeHeadsetModel;

// The chip of the `headset-i2c` profile behind a headset's tunnel.
struct HeadsetI2cChip {
    CapeI2cTunnel* tunnel = nullptr;
    std::shared_ptr<RegisterWindowChip> chip;
};
inline constexpr std::uint8_t kHeadsetI2cChipAddress = 0x54;
inline constexpr std::uint32_t kHeadsetI2cNamePointer = 32;  // 16-bit address of the name text
inline constexpr std::uint32_t kHeadsetI2cNameAddress = 0x100;
inline constexpr const char* kHeadsetI2cName = "QH2070-I2C";
inline constexpr const char* kHeadsetI2cProductText = "Quillon Headset I2C rev1";  // at address + 46

// Gives the headset's firmware the I2C tunnel (once) and puts a register-window chip at
// `address` whose EEPROM holds the profile's texts. The chip's EEPROM is kept in the state
// folder ("i2c_chip_eeprom.bin").
HeadsetI2cChip AddI2cChip(CapeHeadsetModel& headset, std::uint8_t address = kHeadsetI2cChipAddress);

}  // namespace quillon::sim
