// SPDX-License-Identifier: MIT
// A simulated I2C bus and the register devices that sit on it, seen from the target side: a
// write transaction brings the register address (most significant byte first) and, for a
// register write, the data bytes; a read transaction returns bytes from the register pointer
// that the preceding write left. The register pointer moves on with every byte.
//
// The bus is shared by the masters of the simulated machine: the headset firmware's I2C tunnel
// and the report 6/7 I2C request of the older chip families.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace quillon::sim {

// One device on the bus. Both calls answer false for a transaction the device does not
// acknowledge.
class I2cTarget {
public:
    virtual ~I2cTarget() = default;
    virtual bool OnWrite(const std::uint8_t* bytes, std::size_t count) = 0;
    virtual bool OnRead(std::uint8_t* out, std::size_t count) = 0;
};

// A plain device of byte registers with 16-bit register addresses.
class I2cRegisterDevice : public I2cTarget {
public:
    I2cRegisterDevice() { registers_.fill(0); }

    bool OnWrite(const std::uint8_t* bytes, std::size_t count) override;
    bool OnRead(std::uint8_t* out, std::size_t count) override;

    // Direct access for set-up and inspection (no side effects).
    std::uint8_t& Register(std::uint16_t reg) { return registers_[reg]; }
    std::uint16_t pointer() const { return pointer_; }
    std::size_t writes() const { return writes_; }
    std::size_t reads() const { return reads_; }

protected:
    // What a register access does; the plain device stores and returns the byte.
    virtual void WriteRegister(std::uint16_t reg, std::uint8_t value) { registers_[reg] = value; }
    virtual std::uint8_t ReadRegister(std::uint16_t reg) { return registers_[reg]; }

    std::array<std::uint8_t, 0x10000> registers_;

private:
    std::uint16_t pointer_ = 0;
    std::size_t writes_ = 0;
    std::size_t reads_ = 0;
};

class I2cBus {
public:
    // `address` is the 7-bit address; a second device at the same address replaces the first.
    void Attach(std::uint8_t address, std::shared_ptr<I2cTarget> target) { targets_[address & 0x7F] = std::move(target); }
    void Detach(std::uint8_t address) { targets_.erase(address & 0x7F); }
    I2cTarget* At(std::uint8_t address) const;

    // A write of `writeCount` bytes, then (readCount > 0) a repeated start and a read. False when
    // no device acknowledges; the read bytes then keep what the idle bus gives (0xFF, pulled up).
    bool Transfer(std::uint8_t address, const std::uint8_t* write, std::size_t writeCount, std::uint8_t* read,
                  std::size_t readCount);

private:
    std::map<std::uint8_t, std::shared_ptr<I2cTarget>> targets_;
};

}  // namespace quillon::sim
