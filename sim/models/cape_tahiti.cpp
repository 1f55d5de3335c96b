// SPDX-License-Identifier: MIT
#include "sim/models/cape_tahiti.h"

#include <algorithm>

#include "sim/models/cape_headset.h"

namespace quillon::sim {

namespace {

// Answers one firmware module's commands from state held in memory. Handle takes single-step
// commands itself, changing or reporting the parameter map and the flag word, and passes the five
// serial commands to Serial. A serial write gathers in a pending buffer over several calls and
// replaces the stored bytes only when the commit is opened and then carried out, so reads show the
// old serial until then.
CapeAnswer Ok() { return CapeAnswer{}; }
CapeAnswer Refused() { return CapeAnswer::Error(kCapeErrBadArgument); }

// The mask a parameter must be written with; parameters without one are read-only here.
std::optional<std::uint32_t> WriteMask(std::uint32_t id) {
    switch (id) {
        case kTahitiAncParameter: return 0x00080000u;
        case kTahitiAncStrongParameter: return 0x00400000u;
        case kTahitiParameter31: return 0x00100000u;
        default: return std::nullopt;
    }
}

// EQ word = hex digit character x 0x04000000 + 0x810C6500 (mod 2^32); the top six bits hold the
// character modulo 64: '0'..'9' are 48..57, 'a'..'f' are 33..38.
std::optional<std::uint32_t> EqProfileOf(std::uint32_t word) {
    // Unsigned subtraction wraps, which undoes the modulo: 0x4D0C6500 gives 0xCC000000, whose top
    // six bits are 51, the character '3', so profile 3.
    const std::uint32_t diff = word - 0x810C6500u;
    if ((diff & 0x03FFFFFFu) != 0) return std::nullopt;
    const std::uint32_t c = diff >> 26;
    if (c >= 48 && c <= 57) return c - 48;
    if (c >= 33 && c <= 38) return c - 33 + 10;
    return std::nullopt;
}

// Runs during static initialization; the model itself is made only when the extension is applied
// to a headset.
const bool registered = RegisterHeadsetExtension("tahiti-features", [](Machine&, CapeHeadsetModel& headset) {
    headset.firmware().AttachPort(std::make_shared<CapeTahitiModel>());
});

}  // namespace

// The pointer is borrowed from the firmware's port list; null when no port is of this type.
CapeTahitiModel* CapeTahitiModel::Of(CapeFirmware& firmware) {
    (void)registered;
    for (CapeCommandPort* port : firmware.ports())
        if (auto* tahiti = dynamic_cast<CapeTahitiModel*>(port)) return tahiti;
    return nullptr;
}

std::optional<CapeAnswer> CapeTahitiModel::Handle(const CapeRequest& r) {
    // An empty optional means the command is not this port's, unlike Refused, which is an answer.
    if (r.moduleId != kCapeTahitiModule) return std::nullopt;
    switch (r.commandId) {
        case 0x50E: {
            auto it = state_.parameters.find(r.payload[0]);
            if (it == state_.parameters.end()) return Refused();
            return CapeAnswer::Words({it->first, it->second});
        }
        case 0x40F: {
            const std::uint32_t mask = r.payload[0], id = r.payload[1], value = r.payload[2];
            // An id without a mask compares unequal to every value, so the EQ parameter and
            // unknown ids are refused here.
            if (r.wordCount != 3 || WriteMask(id) != mask) return Refused();
            state_.parameters[id] = value;
            return Ok();
        }
        case 0x409: {
            std::optional<std::uint32_t> profile = EqProfileOf(r.payload[0]);
            if (r.wordCount != 1 || !profile) return Refused();
            state_.parameters[kTahitiEqParameter] = *profile;
            return Ok();
        }
        case 0x427: {
            const std::uint32_t bits = r.payload[2];
            if (r.wordCount != 3 || r.payload[0] > 1) return Refused();
            state_.flags = r.payload[0] != 0 ? state_.flags | bits : state_.flags & ~bits;
            return Ok();
        }
        case 0x527:
            return CapeAnswer::Words({state_.flags});
        case 0x538:
        case 0x438:
        case 0x436:
        case 0x439:
        case 0x437:
            return Serial(r);
        default:
            return std::nullopt;  // query and version belong to the CAPE firmware
    }
}

CapeAnswer CapeTahitiModel::Serial(const CapeRequest& r) {
    switch (r.commandId) {
        case 0x538: {
            const std::uint32_t total = static_cast<std::uint32_t>(state_.serial.size());
            const std::uint32_t offset = r.payload[0];
            CapeAnswer a;
            std::uint32_t first = 0, room = kCapePayloadWords * 4;
            // The length word costs four bytes of room, so the second read must start at
            // kCapePayloadWords * 4 - 4.
            if (offset == 0) {
                a.words[a.wordCount++] = total;
                room -= 4;
            } else if (emptyContinuations_ || offset >= total) {
                return a;  // nothing to carry
            }
            first = offset;
            const std::uint32_t bytes = std::min(room, total > first ? total - first : 0);
            std::uint8_t data[kCapePayloadWords * 4] = {};
            std::copy_n(state_.serial.begin() + first, bytes, data);
            // Rounds up to whole words; the zeroed buffer fills the rest, so 10 bytes go out as 3
            // words ending in two zero bytes.
            for (std::uint32_t i = 0; i < (bytes + 3) / 4; ++i) a.words[a.wordCount++] = CapeLoad32(data + 4 * i);
            return a;
        }
        case 0x438: {
            if (r.wordCount < 2) return Refused();
            const std::uint32_t head = r.payload[0];
            std::uint32_t offset = head;
            // A nonzero upper half starts a new write and drops an unfinished one: 0x00400000
            // announces 64 bytes. Otherwise the head is an offset below 65536, so the sum checked
            // below cannot wrap.
            if ((head >> 16) != 0) {
                const std::uint32_t total = head >> 16;
                if (total > kTahitiSerialCapacity || total % 4 != 0) return Refused();
                pending_.assign(total, 0);
                received_.assign(total, false);
                writing_ = true;
                commitOpen_ = false;
                offset = 0;
            }
            const std::uint32_t bytes = 4 * (r.wordCount - 1);
            if (!writing_ || bytes > 48 || offset + bytes > pending_.size()) return Refused();
            for (std::uint32_t i = 0; i < bytes; ++i) {
                std::uint8_t word[4];
                CapeStore32(word, r.payload[1 + i / 4]);
                pending_[offset + i] = word[i % 4];
                // Tracked per byte, so pieces may arrive in any order or repeat, and a gap still
                // blocks the commit.
                received_[offset + i] = true;
            }
            return Ok();
        }
        case 0x436:
            // Answers success even with no write begun; the refusal then comes at 0x439.
            commitOpen_ = writing_;
            return Ok();
        case 0x439:
            // The open check also covers an empty buffer, where the search finds no gap.
            if (!commitOpen_ || std::find(received_.begin(), received_.end(), false) != received_.end())
                return Refused();
            // Copied, not moved, so a repeated commit stores the same bytes and counts again until
            // 0x437.
            state_.serial = pending_;
            ++commits_;
            return Ok();
        case 0x437:
        default:
            // Drops only the write in progress; the committed serial stays.
            pending_.clear();
            received_.clear();
            writing_ = commitOpen_ = false;
            return Ok();
    }
}

}  // namespace quillon::sim
