// SPDX-License-Identifier: MIT
// libFuzzer target for everything that reads what a device answers: the input bytes are played
// as the device's replies through the simulated machine, to a host running one of the library's
// paths (discovery's signature match, the CAPE reply framing under SendCommand and the readers
// built on it, SPI flash info / open / read, identity and serial-number readers, features,
// USB string descriptors, the older families' memory access, the input-report reader, the
// firmware upgrade and the Tahiti link).
//
// Input: byte 0 picks the path (bits 0-2; bit 3: reads take every queued report that fits their
// buffer, as the HID class driver may complete them), byte 1 the device (bit 0: an older-family chip instead of the
// headset; bits 1-7: a twist of its USB string 41 and capabilities), the rest is the reply
// stream. Each device answer takes one control byte and then what it says:
//   get-input-report / get-feature: 0xFF fails the request; otherwise bit 7 takes the report id
//   from the stream, bit 6 answers the last output report back (bit 5 sets its reply flag) with
//   (c & 0x1F) bytes of the stream laid over it from a stream-given offset; else the stream fills it
//   output report: 0xFE fails the write; bit 0 queues an input report made as above
// At the end of the stream the device leaves the bus. Checked: no crash, no sanitizer report, an
// end, and every handle given back once the device is closed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/open_device.h"
#include "fuzz_input.h"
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

class ReplayDevice final : public sim::DeviceModel {
public:
    explicit ReplayDevice(std::size_t inputLength) : inputLength_(inputLength) {}

    // The next input's reply stream.
    void Play(const std::uint8_t* data, std::size_t size) {
        p_ = data;
        end_ = data + size;
        last_.clear();
    }

    sim::WriteOutcome OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) override {
        last_.assign(report, report + length);
        if (Ended()) return {os::err::kDeviceNotConnected, true};
        const std::uint8_t c = Next();
        if (c == 0xFE) return {os::err::kGenFailure, true};
        if ((c & 1) && port() != nullptr) {
            sim::Report input(inputLength_, 0);
            input[0] = report[0];
            Fill(input.data(), input.size(), Next());
            port()->QueueInputReport(collection, input);
        }
        return {};
    }
    std::uint32_t OnGetInputReport(std::uint32_t, std::uint8_t* buffer, std::size_t length) override {
        return Answer(buffer, length);
    }
    std::uint32_t OnGetFeature(std::uint32_t, std::uint8_t* buffer, std::size_t length) override {
        return Answer(buffer, length);
    }
    std::uint32_t OnSetFeature(std::uint32_t, const std::uint8_t* report, std::size_t length) override {
        last_.assign(report, report + length);
        if (Ended()) return os::err::kDeviceNotConnected;
        return Next() == 0xFE ? os::err::kGenFailure : os::err::kSuccess;
    }

private:
    std::uint8_t Next() { return p_ == end_ ? 0 : *p_++; }
    // The first request after the end of its stream makes the device leave the bus: every later
    // one fails at once, so a host's retry loops end soon after the input's last byte (a silent
    // device is one the stream makes: writes without a reply, failed get-input-reports).
    bool Ended() {
        if (p_ != end_) return false;
        if (port() != nullptr) port()->Disconnect();
        return true;
    }

    std::uint32_t Answer(std::uint8_t* buffer, std::size_t length) {
        if (Ended()) return os::err::kDeviceNotConnected;
        if (length == 0) return os::err::kGenFailure;
        const std::uint8_t c = Next();
        if (c == 0xFF) return os::err::kGenFailure;
        Fill(buffer, length, c);
        return os::err::kSuccess;
    }

    // buffer[0] holds the report id asked for.
    void Fill(std::uint8_t* buffer, std::size_t length, std::uint8_t c) {
        if (c & 0x80) buffer[0] = Next();
        if (c & 0x40) {
            for (std::size_t i = 1; i < length; ++i) buffer[i] = i < last_.size() ? last_[i] : 0;
            if ((c & 0x20) && length > 5) buffer[5] |= 0x80;  // the reply flag of a CAPE frame's first word
            std::size_t at = length > 1 ? 1 + Next() % (length - 1) : length;
            for (std::uint32_t n = c & 0x1F; n > 0 && at < length; --n) buffer[at++] = Next();
        } else {
            for (std::size_t i = 1; i < length; ++i) buffer[i] = Next();
        }
    }

    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::size_t inputLength_;
    std::vector<std::uint8_t> last_;
};

// The interfaces of the simulated headset and of an older-family chip, taken once from their
// profiles; each input puts them on a fresh machine with the replay device behind them.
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
    quillon_char16 exported[64];
    switch (path % 8) {
        case 0:  // the exports' identity readers
            ReadManufacturer(exported, 64);
            ReadProductString(exported, 64);
            ReadDeviceSN(exported, 64);
            ReadUSBVersion(exported, 64);
            ReadFirmwareVersion(exported, 64);
            device->GetSerialNumberString(text, sizeof text);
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

// One machine per device shape, made when the shape first comes and kept for the run: each
// input plays its stream through the shape's replay device, and an unplug and replug of the
// device afterwards drops whatever the input left queued or pending. Each busy-wait millisecond
// of the host is one counter read (the counter moves a millisecond per read), so the command
// protocol's polls cost no more than their report exchanges.
constexpr std::uint64_t kSettleMicros = 1000000;  // longer than any wait a request can be due in

struct Bench {
    sim::Machine machine;
    std::shared_ptr<ReplayDevice> device;
    std::size_t handles = 0;  // open on the machine between inputs

    Bench(const Templates& templates, std::uint8_t shape) {
        std::vector<sim::SimHidInterface> interfaces = (shape & 1) ? templates.legacy : templates.headset;
        device = std::make_shared<ReplayDevice>(std::max<std::size_t>(interfaces[0].caps.inputReportByteLength, 2));
        machine.SetCounterStepMicros(1000);
        machine.SetWindowsDirectoryInMemory(true);
        machine.ShareMemoryFile("memory:image.sfs", templates.sfsImage);
        machine.ShareMemoryFile("memory:loader.bin", templates.tahitiLoader);
        machine.ShareMemoryFile("memory:image.img", templates.tahitiImage);
        for (sim::SimHidInterface& hid : interfaces) {
            hid.model = device;
            // Discovery's signature match: a name that does not quite match, odd report lengths.
            if (shape & 0x02) hid.indexedStrings[41].resize((shape >> 4) % (hid.indexedStrings[41].size() + 1));
            if (shape & 0x04) hid.caps.inputReportByteLength = static_cast<std::uint16_t>(shape >> 3);
            if (shape & 0x08) hid.caps.usagePage ^= 1;
            machine.AddInterface(hid);
        }
        handles = machine.OpenHandleCount();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Templates templates;
    static std::unique_ptr<Bench> benches[256];
    if (size < 2) return 0;
    const std::uint8_t path = data[0], shape = data[1];
    std::unique_ptr<Bench>& bench = benches[shape];
    if (!bench) bench = std::make_unique<Bench>(templates, shape);
    bench->device->Play(data + 2, size - 2);
    bench->machine.SetPackedReads(path & 0x08);  // a read may take every queued report that fits
    {
        os::ScopedInstall install(bench->machine);
        if (openDevice(0, 0) == kOk) {
            if (IDoDudurEreVoz* opened = CurrentDevice()) RunPath(path, opened);
            closeDevice();
        }
    }
    // Whatever way the input went, closing the device gives back every handle it opened.
    if (bench->machine.OpenHandleCount() != bench->handles) std::abort();
    bench->machine.UnplugDevice(*bench->device);
    bench->machine.ReplugDevice(*bench->device);
    // Requests the input left behind end at their due times: run the clock past them, so that
    // what they hold goes with this input (the leak check counts an input's allocations).
    bench->machine.AdvanceMicros(kSettleMicros);
    return 0;
}
