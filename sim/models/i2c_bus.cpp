// SPDX-License-Identifier: MIT
#include "sim/models/i2c_bus.h"

#include <cstring>

namespace quillon::sim {

bool I2cRegisterDevice::OnWrite(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return true;  // an address probe
    if (count == 1) {             // half a register address: only the high byte is latched
        // The low byte becomes zero: a lone 0x12 points at 0x1200.
        pointer_ = static_cast<std::uint16_t>(bytes[0] << 8);
        return true;
    }
    pointer_ = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    for (std::size_t i = 2; i < count; ++i) {
        // The 16-bit pointer wraps from 0xFFFF to 0, so it stays inside the register array.
        WriteRegister(pointer_++, bytes[i]);
        ++writes_;
    }
    return true;
}

bool I2cRegisterDevice::OnRead(std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = ReadRegister(pointer_++);
        ++reads_;
    }
    return true;
}

I2cTarget* I2cBus::At(std::uint8_t address) const {
    auto it = targets_.find(address & 0x7F);
    return it == targets_.end() ? nullptr : it->second.get();
}

bool I2cBus::Transfer(std::uint8_t address, const std::uint8_t* write, std::size_t writeCount, std::uint8_t* read,
                      std::size_t readCount) {
    // Filled before any early return, so a failed transfer leaves 0xFF and not the caller's old
    // bytes.
    if (readCount > 0) std::memset(read, 0xFF, readCount);
    I2cTarget* target = At(address);
    if (target == nullptr) return false;
    if (!target->OnWrite(write, writeCount)) return false;
    return readCount == 0 || target->OnRead(read, readCount);
}

}  // namespace quillon::sim
