// SPDX-License-Identifier: MIT
// libFuzzer target for everything that reads what a device answers: the input bytes are played
// as the device's replies through the simulated machine, to a host running one of the library's
// paths (discovery's signature match, the CAPE reply framing under SendCommand and the readers
// built on it, SPI flash info / open / read, identity and serial-number readers, features,
// USB string descriptors, the older families' memory access, the input-report reader, the
// firmware upgrade and the Tahiti link).
//
// Input: byte 0 picks the path (bits 0-2; bit 3: reads take every queued report that fits their
// buffer, as the HID class driver may complete them), byte 1 the device (bit 0: an older-family
// chip instead of the headset; bits 1-7: a twist of its USB string 41 and capabilities), the
// rest is the reply stream (fuzz/replay_device.h says how it is read). Checked: no crash, no
// sanitizer report, an end, and every handle given back once the device is closed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/open_device.h"
#include "replay_device.h"
#include "hid/device.h"
#include "hid/interfaces.h"
#include "quillon/quillon.h"
#include "sim/machine.h"
#include "sim/models/cape_headset.h"
#include "sim/models/memory_chip.h"
#include "sim/profiles.h"
#include "sim/models/cape_spi_flash.h"
#include "sim/models/tahiti_part.h"

using namespace quillon;

namespace {

// The interfaces of the simulated headset and of an older-family chip, taken once from their
// profiles; a bench puts them on its machine with the replay device behind them.
struct Templates {
    std::vector<sim::SimHidInterface> headset, legacy;
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    Bytes sfsImage, tahitiLoader, tahitiImage;  // shared by every input's machine, not copied
    Templates() {
        sim::RegisterMemoryChipProfiles();
        for (const char* profile : {sim::kDefaultProfile, "legacy"}) {
            auto machine = sim::MakeMachine(profile);
            for (sim::InterfaceId id : machine->Interfaces())
                (profile == std::string("legacy") ? legacy : headset).push_back(machine->Interface(id));
        }
        sfsImage = std::make_shared<const std::vector<std::uint8_t>>(sim::HeadsetSfsImage(0x00030001, 2));
        tahitiLoader = std::make_shared<const std::vector<std::uint8_t>>(sim::BuildTahitiBootloader(true, 64));
        tahitiImage = std::make_shared<const std::vector<std::uint8_t>>(sim::BuildTahitiImage(0, 2, {1, 0, 8, 0}, 64));
    }
};

void InputCallback(std::uint8_t, const std::uint8_t*, std::uint32_t, std::uint8_t) {}

template <class Interface>
Interface* Query(IDoDudurEreVoz* device, const char* name) {
    return static_cast<Interface*>(device->QueryInterface(name));
}

void RunPath(std::uint8_t path, IDoDudurEreVoz* device) {
    char16_t text[64];
    switch (path % 8) {
        case 0:
            fuzz::ReadIdentity(device);
            break;
        case 1:  // features
            SetANC(2);
            GetANC();
            SetEQProfile(3);
            GetEQProfile();
            GetSideTone();
            GetVoicePrompt();
            SetANCStatus(1);
            break;
        case 2:
            if (auto* spimem = Query<IDoDudurEreVozSpimem>(device, "IDoDudurEreVozSpimem")) {
                SfsLayoutInfo layout;
                spimem->SpimemInfo(&layout);
                std::uint32_t bufferSize = 0;
                if (spimem->SpimemOpen(&bufferSize, 0) == kOk) {
                    std::uint8_t bytes[300];
                    spimem->SpimemRead(0x1000, sizeof bytes, bytes, sizeof bytes, 0);
                    spimem->SpimemClose();
                }
                spimem->SpimemSize();
                spimem->Release();
            }
            break;
        case 3:
            if (auto* command = Query<IDoDudurEreVozSendCmd>(device, "IDoDudurEreVozSendCmd")) {
                std::uint8_t out[60] = {0x0B, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, in[60];
                std::int32_t status = 0;
                command->SendCommand(out, in, &status);
                command->Release();
            }
            device->ReadUsbStringDescriptor(0x0409, text, 64);
            break;
        case 4: {  // the older families' memory access (on the headset: the base answers)
            std::uint8_t bytes[100] = {};
            TransferStatus status{};
            status.size = sizeof status;
            device->AccessMemory(0, 0, 0, 0x1000, sizeof bytes, bytes, sizeof bytes, &status);
            device->AccessMemory(1, 1, 0, 0x10, 16, bytes, sizeof bytes, &status);
            break;
        }
        case 5:
            if (device->StartDefaultInputReportReader(&InputCallback) == kOk) {
                std::uint32_t read = 0;
                std::uint8_t report[64];
                device->ReadPrimaryInputReport(1, report, sizeof report, &read);
                device->StopInputReportReader();
            }
            break;
        case 6:
            UpgradeFirmware("memory:image.sfs");
            break;
        case 7: {
            static const std::u16string boot = u"memory:loader.bin", image = u"memory:image.img";
            device->EepromPatchI2C(boot.c_str(), image.c_str(), 0, 1);
            break;
        }
    }
}

// One bench per device shape, made when the shape first comes and kept for the run.
std::unique_ptr<fuzz::ReplayBench> MakeBench(const Templates& templates, std::uint8_t shape) {
    std::vector<sim::SimHidInterface> interfaces = (shape & 1) ? templates.legacy : templates.headset;
    for (sim::SimHidInterface& hid : interfaces) {
        // Discovery's signature match: a name that does not quite match, odd report lengths.
        if (shape & 0x02) hid.indexedStrings[41].resize((shape >> 4) % (hid.indexedStrings[41].size() + 1));
        if (shape & 0x04) hid.caps.inputReportByteLength = static_cast<std::uint16_t>(shape >> 3);
        if (shape & 0x08) hid.caps.usagePage ^= 1;
    }
    auto bench = std::make_unique<fuzz::ReplayBench>(std::move(interfaces));
    bench->machine().ShareMemoryFile("memory:image.sfs", templates.sfsImage);
    bench->machine().ShareMemoryFile("memory:loader.bin", templates.tahitiLoader);
    bench->machine().ShareMemoryFile("memory:image.img", templates.tahitiImage);
    return bench;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Templates templates;
    static std::unique_ptr<fuzz::ReplayBench> benches[256];
    if (size < 2) return 0;
    const std::uint8_t path = data[0], shape = data[1];
    std::unique_ptr<fuzz::ReplayBench>& bench = benches[shape];
    if (!bench) bench = MakeBench(templates, shape);
    bench->machine().SetPackedReads(path & 0x08);  // a read may take every queued report that fits
    bench->Play(data + 2, size - 2, [&] {
        if (openDevice(0, 0) == kOk) {
            if (IDoDudurEreVoz* opened = CurrentDevice()) RunPath(path, opened);
            closeDevice();
        }
    });
    return 0;
}
