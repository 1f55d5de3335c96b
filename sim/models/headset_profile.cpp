// SPDX-License-Identifier: MIT
// The `headset` profile, the default of `quillon --sim`: one VA20805 headset, vendor/product
// 0x1209/0x0001. The SPI flash and the Tahiti part join it through headset extensions.
#include "sim/models/cape_headset.h"
#include "sim/models/cape_spi_flash.h"
#include "sim/profiles.h"

namespace quillon::sim {
namespace {

void AddHeadsetProfile(Machine& machine) { AddSpiFlash(*AddHeadset(machine).model); }

const bool registered = RegisterProfile(kDefaultProfile, &AddHeadsetProfile);

}  // namespace
}  // namespace quillon::sim
