// SPDX-License-Identifier: MIT
#include "sim/models/register_window_chip.h"

namespace quillon::sim {

namespace {
constexpr std::uint8_t kCommandWrite = 0x01;
constexpr std::uint8_t kCommandSelector0 = 0x02;
constexpr std::uint8_t kCommandSelector3 = 0x04;
constexpr std::uint8_t kCommandContinue = 0x08;
}  // namespace

// EEPROM and program memory start out as 0xFF and RAM as 0. The three sizes differ (64 KiB, 32
// KiB, 128 KiB), so an address that is valid in one memory may lie past the end of another.
RegisterWindowChip::RegisterWindowChip() : eeprom_(0x10000, 0xFF), ram_(0x8000, 0), program_(0x20000, 0) {
    // Identity of a RU2070v-family part: kind, version 5.2, revision, patch version 00-00-00.
    registers_[0x1000] = 3;
    registers_[0x1001] = 2;
    registers_[0x1002] = 5;
    registers_[0x1005] = 1;
}

std::vector<std::uint8_t>& RegisterWindowChip::Memory(std::uint32_t selector) {
    if (selector == 1) return ram_;
    if (selector == 3) return program_;
    return eeprom_;
}

void RegisterWindowChip::WriteRegister(std::uint16_t reg, std::uint8_t value) {
    if (reg != kWindowControlRegister) {
        registers_[reg] = value;
        return;
    }
    if (pending_ || (value & kWindowBusy) == 0) return;  // busy, or no go bit: ignored
    pending_ = value;
    busyLeft_ = busyPolls_;
    // With zero busy polls the transfer runs inside this write, and pending_ must already be set
    // because Complete() takes the command from it.
    if (busyLeft_ == 0 && !busyForever_) Complete();
}

std::uint8_t RegisterWindowChip::ReadRegister(std::uint16_t reg) {
    if (reg != kWindowControlRegister) return registers_[reg];
    if (!pending_) return registers_[reg];
    // The status is taken before Complete() clears pending_, so the poll that finishes the command
    // still reads busy. With two polls, reads one and two show bit 7 and the third shows it clear.
    const std::uint8_t status = static_cast<std::uint8_t>(kWindowBusy | (*pending_ & 0x7F));
    if (!busyForever_ && --busyLeft_ == 0) Complete();
    return status;
}

void RegisterWindowChip::Complete() {
    const std::uint8_t command = *pending_;
    pending_.reset();
    // Selector 0 wins when both selector bits are set. 0x84 reads program memory, 0x81 writes RAM.
    const std::uint32_t selector = (command & kCommandSelector0) ? 0 : (command & kCommandSelector3) ? 3 : 1;
    std::vector<std::uint8_t>& memory = Memory(selector);
    const std::uint32_t address =
        (command & kCommandContinue) ? nextAddress_
                                     : static_cast<std::uint32_t>(registers_[kWindowAddressRegister]) |
                                           registers_[kWindowAddressRegister + 1] << 8 |
                                           registers_[kWindowAddressRegister + 2] << 16;
    // The register holds the length minus one: 0xFF gives 256 bytes, exactly the window, so the
    // index never leaves it.
    const std::uint32_t length = registers_[kWindowLengthRegister] + 1u;
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t at = address + i;
        std::uint8_t& window = registers_[kWindowDataRegister + i];
        if (command & kCommandWrite) {
            if (at < memory.size()) memory[at] = window;
        } else {
            window = at < memory.size() ? memory[at] : 0xFF;
            // Only the window gets the complement; the stored byte stays intact.
            if (weakCells_.count({selector, at}) != 0) window = static_cast<std::uint8_t>(~window);
        }
    }
    nextAddress_ = address + length;
    registers_[kWindowControlRegister] = command & 0x7F;
    transfers_.push_back({command, address, length});
}

}  // namespace quillon::sim
