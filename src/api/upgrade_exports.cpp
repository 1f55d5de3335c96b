// SPDX-License-Identifier: MIT
// UpgradeFirmware and ReadUpdateStatus: the upgrade of the open device and its progress.
#include <string>

#include "api/open_device.h"
#include "firmware/upgrade.h"
#include "quillon/quillon.h"

extern "C" {

QUILLON_API uint32_t UpgradeFirmware(const char* path) {
    const std::u16string wide = quillon::NarrowPathToWide(path);
    // Without an open device nothing is upgraded: "Device not found", progress untouched.
    return quillon::UpgradeDevice(quillon::CurrentDevice(), quillon::CurrentInterfaceRecord(), wide.c_str());
}

QUILLON_API uint32_t ReadUpdateStatus(uint16_t* status) { return quillon::ReadUpgradeStatus(status); }

}  // extern "C"
