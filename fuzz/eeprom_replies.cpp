// SPDX-License-Identifier: MIT
// libFuzzer target for the EEPROM families' reply path: the input bytes are played as a chip's
// answers (fuzz/replay_device.h) behind the HID interface of one family row, to a host that
// constructs the device (its identity, EEPROM header reads and auto-configuration), reads its
// identity, accesses its memories, and patches or verifies its EEPROM from an S37 file.
//
// Input: byte 0 picks the path (bits 0-1) and the patch's device-type signature (bits 4-7),
// byte 1 the family row (the profile of the simulated chip whose interface it wears), the rest is
// the reply stream. Checked: no crash, no sanitizer report, an end, and every handle given back
// once the device is closed.
// fuzz-options: -max_len=16384
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/open_device.h"
#include "hid/device.h"
#include "hid/patch_state.h"
#include "hid/records.h"
#include "quillon/quillon.h"
#include "replay_device.h"
#include "sim/machine.h"
#include "sim/profiles.h"
#include "tests/formats/s37_text.h"

using namespace quillon;

namespace {

// The family rows, by the profiles of the simulated chips that wear them.
constexpr const char* kRows[] = {"vu20562", "vu20562-forced", "ru2070v", "ru2077z", "ve2085z",
                                 "de2089z", "ri2098d", "de2198z", "zo2076v", "legacy"};
constexpr std::size_t kRowCount = sizeof kRows / sizeof kRows[0];

// A patch of a few bytes above the EEPROM header with the device-type signature record ("CX"
// and the type's digit) that the families look for at 0x7F0.
std::vector<std::uint8_t> Patch(char signature) {
    std::string text;
    for (std::uint32_t a = 0x200; a < 0x240; a += 32) {
        std::vector<std::uint8_t> bytes(32);
        for (std::uint32_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(a + i);
        text += testing_support::S3Record(a, bytes) + "\n";
    }
    text += testing_support::S3Record(0x7F0, {'C', 'X', static_cast<std::uint8_t>(signature)}) + "\n";
    text += "S70500000000FA\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

const std::u16string kPatchPath = u"memory:patch.s37";

std::unique_ptr<fuzz::ReplayBench> MakeBench(std::size_t row) {
    auto profile = sim::MakeMachine(kRows[row]);
    if (!profile) std::abort();
    std::vector<sim::SimHidInterface> interfaces;
    for (sim::InterfaceId id : profile->Interfaces()) interfaces.push_back(profile->Interface(id));
    return std::make_unique<fuzz::ReplayBench>(std::move(interfaces));
}

void RunPath(std::uint8_t path, IDoDudurEreVoz* device) {
    switch (path & 3) {
        case 0:
            fuzz::ReadIdentity(device);
            break;
        case 1: {  // memory access: every memory type, a read across a chunk edge and a write
            std::uint8_t bytes[80] = {};
            TransferStatus status{};
            status.size = sizeof status;
            for (std::uint32_t type = 0; type < 4; ++type)
                device->AccessMemory(0, type, 0, 0x1F0, sizeof bytes, bytes, sizeof bytes, &status);
            device->AccessMemory(1, 0, 0, 0x200, 16, bytes, sizeof bytes, &status);
            break;
        }
        case 2:
        case 3: {  // the EEPROM patch: written and verified, or compared only
            TransferStatus status{};
            status.size = sizeof status;
            device->EepromPatch((path & 3) == 2 ? kPatchWrite | kPatchVerify : kPatchVerify, kPatchPath.c_str(), &status);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<fuzz::ReplayBench> benches[kRowCount];
    static std::vector<std::uint8_t> patches[10];
    if (size < 2) return 0;
    const std::uint8_t path = data[0];
    const std::size_t row = data[1] % kRowCount;
    std::unique_ptr<fuzz::ReplayBench>& bench = benches[row];
    if (!bench) bench = MakeBench(row);
    const std::size_t signature = (path >> 4) % 10;
    if (patches[signature].empty()) patches[signature] = Patch(static_cast<char>('0' + signature));
    bench->machine().SetMemoryFile("memory:patch.s37", patches[signature]);
    bench->machine().SetPackedReads(path & 0x08);
    bench->Play(data + 2, size - 2, [&] {
        if (openDevice(0, 0) == kOk) {
            if (IDoDudurEreVoz* opened = CurrentDevice()) RunPath(path, opened);
            closeDevice();
        }
    });
    return 0;
}
