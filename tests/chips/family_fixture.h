// SPDX-License-Identifier: MIT
// One member of the RU2070v family on the simulated machine, opened through the exports, and the
// patch files the family takes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/open_device.h"
#include "formats/s37_text.h"
#include "hid/device.h"
#include "hid/hid_log_capture.h"
#include "os/os.h"
#include "quillon/quillon.h"
#include "sim/machine.h"
#include "sim/models/ru2070v_family.h"

namespace quillon::testing {

inline const sim::MemberSpec& Member(const std::string& profile) {
    for (const sim::MemberSpec& s : sim::Ru2070vFamilyMembers())
        if (s.profile == profile) return s;
    ADD_FAILURE() << "no member " << profile;
    return sim::Ru2070vFamilyMembers().front();
}

// The signature character of each member's own patch files.
inline char OwnSignature(const std::string& profile) {
    if (profile == "ru2077z") return '3';
    if (profile == "ve2085z") return '7';
    if (profile == "de2089z") return '8';
    if (profile == "ri2098d") return '9';
    if (profile == "de2198z") return 'A';
    return '2';  // RU2070v patch
}

inline constexpr std::uint32_t kPatchEnd = 0x800;        // patch images cover 0 .. kPatchEnd − 1
inline constexpr std::uint32_t kSignatureAt = 0x7F0;     // the device-type signature record

// A patch image for a member: its factory layout (patch version 4.5.6) and a code area filled
// with `fill` + address; the signature record is added by PatchText.
inline std::vector<std::uint8_t> PatchImage(const sim::MemberSpec& spec, std::uint8_t fill) {
    std::vector<std::uint8_t> image = sim::Ru2070vFactoryEeprom(spec);
    image.resize(kPatchEnd);
    image[34] = 4;
    image[35] = 5;
    image[36] = 6;
    for (std::uint32_t a = 0x200; a < kSignatureAt; ++a) image[a] = static_cast<std::uint8_t>(fill + a);
    image[kSignatureAt] = 'C';
    image[kSignatureAt + 1] = 'X';
    return image;
}

// The S37 lines of `image` up to the signature record, which comes last with `signature`.
inline std::string PatchText(const std::vector<std::uint8_t>& image, char signature) {
    std::string text;
    for (std::uint32_t a = 0; a < kSignatureAt; a += 32) {
        const std::uint32_t end = std::min<std::uint32_t>(a + 32, kSignatureAt);
        text += testing_support::S3Record(a, std::vector<std::uint8_t>(image.begin() + a, image.begin() + end)) + "\n";
    }
    text += testing_support::S3Record(kSignatureAt, {'C', 'X', static_cast<std::uint8_t>(signature)}) + "\n";
    return text + "S70500000000FA\n";
}

class FamilyDevice : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("quillon_family_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        Close();
        installed.reset();
        machine.reset();
        std::filesystem::remove_all(dir);
    }

    // Plugs in `profile`'s member (its spec changed by `adjust`, its memories by `prepare`) and
    // opens it through the exports.
    void Open(const std::string& profile, const std::function<void(sim::MemberSpec&)>& adjust = {},
              const std::function<void(sim::Ru2070vFamilyModel&)>& prepare = {}) {
        Close();
        installed.reset();
        machine.reset();
        sim::MemberSpec spec = Member(profile);
        if (adjust) adjust(spec);
        model = std::make_shared<sim::Ru2070vFamilyModel>(spec);
        if (prepare) prepare(*model);
        machine = std::make_unique<sim::Machine>();
        machine->AddInterface(sim::Ru2070vFamilyInterface(model));
        installed = std::make_unique<os::ScopedInstall>(*machine);
        Reopen();
    }
    // A new device object on the same accessory.
    void Reopen() {
        ASSERT_EQ(openDevice(0, 0), 0u);
        device = CurrentDevice();
        ASSERT_NE(device, nullptr);
    }
    void Close() {
        if (device) closeDevice();
        device = nullptr;
    }

    std::string WriteFile(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
    static std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

    std::vector<std::uint8_t>& eeprom() { return model->eeprom(); }
    std::uint8_t Register(std::uint32_t address) { return model->registers()[address]; }
    bool WriteEnabled() { return (Register(0x1000) & 0x80) != 0; }
    std::u16string SerialNumber() {
        char16_t text[64] = {};
        EXPECT_EQ(device->ReadSerialNumber(text, 64, 0), kOk);
        return text;
    }

    testing_support::LogCapture log;
    std::filesystem::path dir;
    std::shared_ptr<sim::Ru2070vFamilyModel> model;
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<os::ScopedInstall> installed;
    IDoDudurEreVoz* device = nullptr;
};

}  // namespace quillon::testing
