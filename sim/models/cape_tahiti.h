// SPDX-License-Identifier: MIT
// The Tahiti part of the simulated headset, seen from the device side: the commands of its
// firmware module 0x7ADB5C00 that the CAPE firmware passes on to it.
//
//   0x50E  get parameter (payload: id)            -> answer word 0 = id, word 1 = value
//   0x40F  set parameter (mask, id, value)        -> the mask must be the parameter's own
//   0x409  EQ word (profile as a hex digit in the top bits); parameter 87 then reports it
//   0x427  voice prompt (1 off / 0 on, 0, flag bit); 0x527 reports the flag word
//   0x538  serial read: at offset 0 answer word 0 = total length, data from word 1; at a later
//          byte offset data from word 0; num_32b_words counts the words carried
//   0x438  serial write piece: first piece word 0 = padded total << 16, later pieces their byte
//          offset; then the data words. 0x436 opens the commit, 0x439 commits, 0x437 closes.
//
// The part's query (0x508) and version (0x501) stay with the CAPE firmware, which also decides
// with SetTahitiActive whether the library uses the part. Firmware errors on demand come from
// CapeFirmware::InjectError with module 0x7ADB5C00.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/models/cape_firmware.h"

namespace quillon::sim {

inline constexpr std::uint32_t kTahitiAncParameter = 27;
inline constexpr std::uint32_t kTahitiAncStrongParameter = 28;
inline constexpr std::uint32_t kTahitiParameter31 = 31;
inline constexpr std::uint32_t kTahitiEqParameter = 87;
inline constexpr std::uint32_t kTahitiVoicePromptOff = 0x00200000;  // bit of the flag word
inline constexpr std::size_t kTahitiSerialCapacity = 128;

struct CapeTahitiState {
    std::map<std::uint32_t, std::uint32_t> parameters = {
        {kTahitiAncParameter, 0}, {kTahitiAncStrongParameter, 0}, {kTahitiParameter31, 0}, {kTahitiEqParameter, 0}};
    std::uint32_t flags = 0;          // kTahitiVoicePromptOff set: prompts off
    std::vector<std::uint8_t> serial;  // stored serial bytes as written (padded to whole words)
};

class CapeTahitiModel final : public CapeCommandPort {
public:
    std::optional<CapeAnswer> Handle(const CapeRequest& request) override;

    CapeTahitiState& state() { return state_; }
    const CapeTahitiState& state() const { return state_; }
    // Continuation replies of the serial read carry no data words (a part that lost its place).
    void SetEmptyContinuations(bool empty) { emptyContinuations_ = empty; }
    std::uint32_t commits() const { return commits_; }

    // The Tahiti part attached to a headset's firmware, or none.
    static CapeTahitiModel* Of(CapeFirmware& firmware);

private:
    CapeAnswer Serial(const CapeRequest& r);

    CapeTahitiState state_;
    bool emptyContinuations_ = false;
    // the serial write in progress
    std::vector<std::uint8_t> pending_;
    std::vector<bool> received_;
    bool writing_ = false;
    bool commitOpen_ = false;
    std::uint32_t commits_ = 0;
};

}  // namespace quillon::sim
