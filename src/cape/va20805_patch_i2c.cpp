// SPDX-License-Identifier: MIT
// Operation 123 of the VA20805: the firmware download of the Tahiti part, bracketed by the
// firmware's command 0x05F, with the part readied for its boot ROM first.
#include "cape/tahiti_device.h"
#include "cape/va20805.h"

namespace quillon {
namespace {

constexpr std::uint32_t kBracketHeader = 0x005F0000;  // payload word 0 (not counted): 0 enter, 1 leave
constexpr std::uint32_t kBootPrepareAttempts = 5;

}  // namespace

ResultCode DoDudurEreVoz20805::PrepareTahitiBoot() {
    cape::Frame reply;
    if (ResultCode rc = Send(0x01D8000D, cape::kSystemModule, {}, &reply); rc != kOk) return rc;
    ResultCode rc = kOk;
    for (std::uint32_t attempt = 0; attempt < kBootPrepareAttempts; ++attempt) {
        rc = Send(0x04020005, cape::kTahitiLoaderModule, {0, 1, 12, 12, 0});
        if (rc == kOk) break;
    }
    if (rc != kOk) return rc;
    if (rc = Send(0x04050002, cape::kTahitiLoaderModule, {0, 0}); rc != kOk) return rc;
    return Send(0x04030000, cape::kTahitiModule, {});
}

ResultCode DoDudurEreVoz20805::EepromPatchI2C(const char16_t* bootPath, const char16_t* imagePath,
                                              std::uint32_t eraseMode, std::uint8_t bootSelect) {
    if (tahiti == nullptr) return kInvalidInterface;

    ResultCode failure = Send(kBracketHeader, cape::kSystemModule, {0});
    if (failure == kOk) {
        failure = bootSelect != 0 ? Send(0x00A60001, cape::kSystemModule, {1}) : PrepareTahitiBoot();
        if (failure == kOk) failure = tahiti->EepromPatchI2C(bootPath, imagePath, eraseMode, bootSelect);
    }
    // The bracket is closed whatever happened inside it; a failure inside (or of the opening
    // command itself) is what the caller hears.
    const ResultCode close = Send(kBracketHeader, cape::kSystemModule, {1});
    return failure != kOk ? failure : close;
}

}  // namespace quillon
