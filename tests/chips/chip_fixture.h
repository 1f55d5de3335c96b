// SPDX-License-Identifier: MIT
// The VU20562 and ZO2076v classes on their simulated accessories, opened by discovery, and the
// ".PTC" patches their tests write: S37 records of an EEPROM image with the layout fields.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "temp_name.h"
#include "api/device_factory.h"
#include "formats/s37_text.h"
#include "hid/device.h"
#include "hid/discovery.h"
#include "hid/hid_log_capture.h"
#include "hid/patch_state.h"
#include "os/os.h"
#include "sim/machine.h"
#include "sim/models/narrow_chip.h"

namespace quillon::testing {

using sim::NarrowFamily;
using testing_support::LogCapture;

// What a patch carries: an EEPROM image from address 0 (header, layout fields, a pattern
// elsewhere) and the device-type signature "CX?" in a record of its own, the last one.
struct PatchLayout {
    char signature = '1';  // '1' VU20562, '5' ZO2076v, '2' RU2070v
    std::uint8_t layoutSignature = 's';
    std::uint8_t layoutVersion = 1;
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x2056;
    std::uint16_t serialAddress = 0x100;
    std::uint8_t serialLength = 22;  // length byte of the descriptor at serialAddress
    std::uint32_t imageSize = 0x140;
    std::uint32_t signatureEnd = 0x1FF;  // last address of the signature record: the patch's highest
    std::uint8_t sizeCode = 5;
};

struct BuiltPatch {
    std::map<std::uint32_t, std::uint8_t> bytes;  // address -> byte, every byte the patch holds
    std::string text;                             // its S37 lines
};

inline BuiltPatch BuildPatch(const PatchLayout& l) {
    std::vector<std::uint8_t> image(l.imageSize);
    for (std::size_t a = 0; a < image.size(); ++a) image[a] = static_cast<std::uint8_t>(a * 13 + 5);
    image[0] = 0x4C;
    image[1] = l.sizeCode;
    image[41] = l.layoutSignature;
    image[42] = l.layoutVersion;
    image[43] = 0x00;
    image[44] = static_cast<std::uint8_t>(l.vendorId);
    image[45] = static_cast<std::uint8_t>(l.vendorId >> 8);
    image[46] = static_cast<std::uint8_t>(l.productId);
    image[47] = static_cast<std::uint8_t>(l.productId >> 8);
    image[56] = static_cast<std::uint8_t>(l.serialAddress);
    image[57] = static_cast<std::uint8_t>(l.serialAddress >> 8);
    if (l.serialAddress != 0 && l.serialAddress < image.size()) image[l.serialAddress] = l.serialLength;

    BuiltPatch patch;
    for (std::uint32_t a = 0; a < image.size(); a += 32) {
        const std::uint32_t end = std::min<std::uint32_t>(a + 32, static_cast<std::uint32_t>(image.size()));
        patch.text += testing_support::S3Record(a, std::vector<std::uint8_t>(image.begin() + a, image.begin() + end)) + "\n";
    }
    for (std::uint32_t a = 0; a < image.size(); ++a) patch.bytes[a] = image[a];
    const std::vector<std::uint8_t> signature{'C', 'X', static_cast<std::uint8_t>(l.signature)};
    patch.text += testing_support::S3Record(l.signatureEnd - 2, signature) + "\n";
    for (std::uint32_t i = 0; i < 3; ++i) patch.bytes[l.signatureEnd - 2 + i] = signature[i];
    patch.text += "S70500000000FA\n";
    return patch;
}

// A folder of its own for patch and image files.
class Scratch {
public:
    Scratch() {
        path_ = quillon::testing::UniqueTempPath("quillon_chips_");
        std::filesystem::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path Write(const std::string& name, const std::string& contents) const {
        std::ofstream(path_ / name, std::ios::binary) << contents;
        return path_ / name;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ChipTest : public ::testing::Test {
protected:
    void TearDown() override {
        Close();
        ProcessPatchState() = PatchState{};
    }

    // Plugs in an accessory of `family` (not yet opened).
    sim::NarrowChipModel& Plug(NarrowFamily family, std::size_t eepromBytes = 0x2000) {
        return Plug(family, sim::DefaultIdentity(family), eepromBytes);
    }
    sim::NarrowChipModel& Plug(NarrowFamily family, const sim::NarrowChipIdentity& identity,
                               std::size_t eepromBytes = 0x2000) {
        model = std::make_shared<sim::NarrowChipModel>(family, eepromBytes);
        plugged = machine.AddInterface(sim::NarrowChipInterface(model, identity));
        return *model;
    }
    // Another accessory in place of the current one (closed and unplugged first).
    sim::NarrowChipModel& Replug(NarrowFamily family, const sim::NarrowChipIdentity& identity,
                                 std::size_t eepromBytes = 0x2000) {
        Close();
        machine.Unplug(plugged);
        return Plug(family, identity, eepromBytes);
    }
    sim::NarrowChipModel& Replug(NarrowFamily family, std::size_t eepromBytes = 0x2000) {
        return Replug(family, sim::DefaultIdentity(family), eepromBytes);
    }
    // Discovery opens it: the device object of its class.
    void Open() {
        Close();
        ResultCode code = 0;
        device = Connect(&CreateDeviceObject, -1, 0, 0, &code);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(code, kOk);
    }
    void Close() {
        if (!device) return;
        device->Release();
        device->Release();
        device = nullptr;
    }
    void Start(NarrowFamily family) {
        Plug(family);
        Open();
    }

    std::u16string WritePatch(const BuiltPatch& patch, const std::string& name = "patch.ptc") {
        return scratch.Write(name, patch.text).u16string();
    }
    ResultCode Patch(std::uint32_t options, const std::u16string& path, void* record = nullptr) {
        return device->EepromPatch(options, path.c_str(), record);
    }

    // Output reports of the narrow format: command byte, address, data.
    struct Command {
        bool write;
        bool eeprom;
        std::uint32_t address;
        std::uint8_t data;
    };
    std::vector<Command> Commands(std::size_t from = 0) const {
        std::vector<Command> out;
        const auto& received = model->Received();
        for (std::size_t i = from; i < received.size(); ++i) {
            const auto& r = received[i];
            out.push_back({(r[1] & 0x80) != 0, (r[1] & 0x20) != 0, static_cast<std::uint32_t>((r[1] & 0x1F) << 8 | r[2]),
                           r[4]});
        }
        return out;
    }
    std::vector<Command> EepromWrites(std::size_t from = 0) const {
        std::vector<Command> out;
        for (const Command& c : Commands(from))
            if (c.write && c.eeprom) out.push_back(c);
        return out;
    }

    sim::Machine machine;
    os::ScopedInstall installed{machine};
    std::shared_ptr<sim::NarrowChipModel> model;
    sim::InterfaceId plugged = 0;
    IDoDudurEreVoz* device = nullptr;
    Scratch scratch;
};

}  // namespace quillon::testing
