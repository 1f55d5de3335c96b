// SPDX-License-Identifier: MIT
// The register view of a simulated register-window chip, as a register interface that a host
// routine can run on: every access goes to the chip as the I2C transactions a tunnel would make,
// and is recorded. A machine with its virtual clock is installed, so the routines' sleeps cost
// no real time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "hid/interfaces.h"
#include "os/os.h"
#include "sim/machine.h"
#include "sim/models/register_window_chip.h"

namespace quillon::testing {

struct RegisterAccess {
    bool write = false;
    std::uint32_t reg = 0;
    std::uint8_t value = 0;
};

class ChipRegisters final : public ICxDevRegIO {
public:
    explicit ChipRegisters(sim::RegisterWindowChip& chip) : chip_(chip) {}

    ICxAudioBase* QueryInterface(const char*) override { return nullptr; }
    std::int32_t AddRef() override { return 1; }
    std::int32_t Release() override { return 1; }

    ResultCode RegReadByte(std::uint32_t reg, std::uint8_t* out) override {
        if (Fails(reg)) return kDeviceReadError;
        const std::uint8_t address[2] = {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)};
        chip_.OnWrite(address, 2);
        chip_.OnRead(out, 1);
        accesses.push_back({false, reg, *out});
        return kOk;
    }
    ResultCode RegWriteByte(std::uint32_t reg, std::uint8_t value) override {
        if (Fails(reg)) return kDeviceWriteError;
        const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg), value};
        chip_.OnWrite(bytes, 3);
        accesses.push_back({true, reg, value});
        return kOk;
    }
    ResultCode RegReadBytes(std::uint32_t reg, std::uint32_t count, std::uint8_t* out) override {
        ResultCode rc = kOk;
        for (std::uint32_t i = 0; i < count && rc == kOk; ++i) rc = RegReadByte(reg + i, out + i);
        return rc;
    }
    ResultCode RegWriteBytes(std::uint32_t reg, std::uint32_t count, const std::uint8_t* data) override {
        ResultCode rc = kOk;
        for (std::uint32_t i = 0; i < count && rc == kOk; ++i) rc = RegWriteByte(reg + i, data[i]);
        return rc;
    }

    // The `nth` access (0-based) of register `reg` from now on fails.
    void FailAccess(std::uint32_t reg, std::uint32_t nth) { fail_ = {reg, nth}; }

    // Values written to / read from one register, in order.
    std::vector<std::uint8_t> Values(std::uint32_t reg, bool write) const {
        std::vector<std::uint8_t> out;
        for (const RegisterAccess& a : accesses)
            if (a.reg == reg && a.write == write) out.push_back(a.value);
        return out;
    }
    std::vector<RegisterAccess> accesses;

private:
    bool Fails(std::uint32_t reg) {
        if (!fail_ || fail_->first != reg) return false;
        if (fail_->second-- != 0) return false;
        fail_.reset();
        return true;
    }
    sim::RegisterWindowChip& chip_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fail_;
};

class WindowTest : public ::testing::Test {
protected:
    sim::Machine machine;
    os::ScopedInstall installed{machine};
    sim::RegisterWindowChip chip;
    ChipRegisters registers{chip};
};

}  // namespace quillon::testing
