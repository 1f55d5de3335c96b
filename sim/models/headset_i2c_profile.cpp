// SPDX-License-Identifier: MIT
// The `headset-i2c` profile: the headset with the I2C tunnel and a RU2070v-family chip behind
// it at 0x54, whose EEPROM holds a name text (through the pointer at 32) and a product text.
#include <cstring>

#include "sim/models/cape_headset.h"
#include "sim/models/cape_i2c_tunnel.h"
#include "sim/models/cape_spi_flash.h"
#include "sim/profiles.h"

namespace quillon::sim {
namespace {

// Keeps the chip's EEPROM in the state folder with the rest of the headset.
class I2cChipPart final : public HeadsetPart {
public:
    explicit I2cChipPart(std::shared_ptr<RegisterWindowChip> chip) : chip_(std::move(chip)) {}
    StateProblem Save(const std::filesystem::path& dir) override {
        return WriteStateFile(dir / kFile, chip_->Memory(0));
    }
    StateProblem Load(const std::filesystem::path& dir) override {
        StateProblem problem;
        std::optional<std::vector<std::uint8_t>> bytes = ReadStateFile(dir / kFile, &problem);
        if (!bytes) return problem;
        if (bytes->size() != chip_->Memory(0).size()) return "cannot load " + (dir / kFile).string() + ": wrong size";
        chip_->Memory(0) = std::move(*bytes);
        return {};
    }
    static constexpr const char* kFile = "i2c_chip_eeprom.bin";

private:
    std::shared_ptr<RegisterWindowChip> chip_;
};

void Put(std::vector<std::uint8_t>& memory, std::uint32_t at, const char* text) {
    std::memcpy(memory.data() + at, text, std::strlen(text) + 1);
}

void AddHeadsetI2cProfile(Machine& machine) {
    CapeHeadsetModel& headset = *AddHeadset(machine).model;
    AddSpiFlash(headset);
    AddI2cChip(headset);
}

const bool registered = RegisterProfile("headset-i2c", &AddHeadsetI2cProfile);

}  // namespace

HeadsetI2cChip AddI2cChip(CapeHeadsetModel& headset, std::uint8_t address) {
    (void)registered;
    HeadsetI2cChip out;
    out.tunnel = CapeI2cTunnel::Of(headset.firmware());
    if (out.tunnel == nullptr) {
        auto tunnel = std::make_shared<CapeI2cTunnel>();
        out.tunnel = tunnel.get();
        headset.firmware().AttachPort(std::move(tunnel));
    }
    out.chip = std::make_shared<RegisterWindowChip>();
    std::vector<std::uint8_t>& eeprom = out.chip->Memory(0);
    eeprom[kHeadsetI2cNamePointer] = kHeadsetI2cNameAddress & 0xFF;
    eeprom[kHeadsetI2cNamePointer + 1] = kHeadsetI2cNameAddress >> 8;
    Put(eeprom, kHeadsetI2cNameAddress, kHeadsetI2cName);
    Put(eeprom, address + 46u, kHeadsetI2cProductText);
    out.chip->Register(0x1584) = 0x01;
    out.chip->Register(0x1585) = 0x04;
    out.chip->Register(0x1586) = 0x1C;
    out.tunnel->bus().Attach(address, out.chip);
    headset.AddPart(std::make_shared<I2cChipPart>(out.chip));
    return out;
}

}  // namespace quillon::sim
