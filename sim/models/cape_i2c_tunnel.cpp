// SPDX-License-Identifier: MIT
#include "sim/models/cape_i2c_tunnel.h"

namespace quillon::sim {

namespace {
// Turns the system module's configure, load and run commands into transfers on the attached I2C
// bus. A channel keeps its settings and loaded word between runs, but the read data is one
// register shared by both channels, so it must be fetched before the next run.
CapeAnswer Refused() { return CapeAnswer::Error(kCapeErrBadArgument); }
}  // namespace

CapeI2cTunnel* CapeI2cTunnel::Of(CapeFirmware& firmware) {
    for (CapeCommandPort* port : firmware.ports())
        if (auto* tunnel = dynamic_cast<CapeI2cTunnel*>(port)) return tunnel;
    return nullptr;
}

std::optional<CapeAnswer> CapeI2cTunnel::Handle(const CapeRequest& r) {
    if (r.moduleId != kCapeSystemModule) return std::nullopt;
    const auto& p = r.payload;
    switch (r.commandId) {
        case 0x008: {
            if (r.wordCount != 8) return std::nullopt;  // the probe is the firmware's
            // Both lengths end at 4 because a run uses four-byte buffers for them.
            if (p[0] > 1 || p[2] > 4 || p[3] > 4 || p[4] == 0 || p[4] > 0x7F || p[5] > 1 || p[6] < 1 || p[6] > 3 ||
                p[7] == 0)
                return Refused();
            Channel& c = channels_[p[0]];
            // This also clears the loaded word, so a load has to follow the configuration.
            c = Channel{true, p[1], p[2], p[3], p[4], p[5], p[6], p[7], 0};
            return CapeAnswer{};
        }
        case 0x009:
            if (r.wordCount != 4 || p[0] > 1 || p[2] != 1) return Refused();
            channels_[p[0]].loaded = p[3];
            return CapeAnswer{};
        case 0x00A: {
            if (r.wordCount != 1 || p[0] > 1 || !channels_[p[0]].configured) return Refused();
            const Channel& c = channels_[p[0]];
            ++runs_;
            std::uint8_t out[4];
            // A loaded word 0x00002010 with write length 2 sends 0x10, then 0x20.
            CapeStore32(out, c.loaded);
            std::uint8_t in[4] = {};
            const bool acknowledged = bus_.Transfer(static_cast<std::uint8_t>(c.address), out, c.writeLength, in,
                                                    c.readLength);
            // Replaced even when nobody acknowledged, before the error is decided.
            readData_ = CapeLoad32(in);
            if (!acknowledged && reportNack_) return CapeAnswer::Error(kCapeErrI2cNack);
            return CapeAnswer{};
        }
        case 0x109:
            if (r.wordCount != 3) return Refused();
            return CapeAnswer::Words({readData_});
        default:
            return std::nullopt;
    }
}

}  // namespace quillon::sim
