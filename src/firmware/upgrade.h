// SPDX-License-Identifier: MIT
// The firmware upgrade entry: picks the image kind by the device family, sizes the progress
// display, and runs the device's EepromPatch with a progress callback that feeds process-wide
// counters, which another thread reads without a lock (each is one 32-bit atomic value).
#pragma once

#include <cstdint>
#include <string>

#include "base/result_codes.h"
#include "hid/records.h"

namespace quillon {

class IDoDudurEreVoz;

struct UpgradeProgressState {
    std::uint32_t percentage = 0;
    std::uint32_t errorTotal = 0;
    std::uint32_t lastPosition = 0;
    std::uint32_t wrapOffset = 0;
    std::uint32_t totalBytes = 0;
};

// Upgrade of `device` (DeviceType taken from `record`) from the image at `path`. A null device
// gives 3 and leaves the progress state as it was.
ResultCode UpgradeDevice(IDoDudurEreVoz* device, const HidInterfaceInfo& record, const char16_t* path);

// The callback EepromPatch calls after every block: wraps positions that go backwards, updates
// the percentage and the error total. Always 0 (never stops the upgrade).
std::int32_t UpgradeProgressCallback(std::uintptr_t context, std::uint32_t position, TransferStatus* record);

// status[0] = percentage, status[1] = error total (low 16 bits each; nothing written when null);
// returns the error total.
std::uint32_t ReadUpgradeStatus(std::uint16_t* status);

// A consistent-enough copy of the counters (each read atomically) and a reset for tests.
UpgradeProgressState UpgradeProgressSnapshot();
void ResetUpgradeProgress(std::uint32_t totalBytes);

// Narrow path to UTF-16 through the platform's code-page conversion (UTF-8 when it has none).
std::u16string NarrowPathToWide(const char* path);

// The path tests of the upgrade and the patch container: a plain substring search in a copy
// whose ASCII letters are upper-cased.
std::u16string AsciiUpperCase(const std::u16string& text);
bool Contains(const std::u16string& text, const char16_t* part);

}  // namespace quillon
