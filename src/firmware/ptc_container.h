// SPDX-License-Identifier: MIT
// PTC patch containers: a file whose name carries ".XPTC" holds the S37 lines of two partitions
// between tag lines ("<Partition1>" or "<Partition2>", then "<PTC>" ... "</PTC>"). The lines
// wanted are copied into a temporary S37 file, which is what gets analysed and applied.
//
// The temporary file is created exclusively under a new unique name in the TEMP folder of the
// Windows directory (never a file that is already there) and is registered with the process's
// patch state; the operation that asked for it removes it when it ends (ScopedTemporaryPatchFiles).
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/device.h"

namespace quillon {

inline constexpr std::uint32_t kPatchPathLimit = kPatchPathUnits - 1;  // characters of a working path
inline constexpr std::uint32_t kPtcAllPartitionsOptions = 0x80 | 0x100 | 0x200;

struct PtcPartitions {
    bool first = true;
    bool second = true;
};

// Which partitions the device wants: EEPROM bytes 20 and 369 read "P" where a partition is
// patched already (only when `consultDevice`); options kPtcAllPartitionsOptions take both. The
// split's result is that of the read at 369 when the copy itself succeeds.
ResultCode SplitPtcContainer(IDoDudurEreVoz& device, const char16_t* source, char16_t* temporaryPath,
                             std::uint32_t options, bool consultDevice);

// The partitions `device` takes, by the same rule (its reads of bytes 20 and 369); the result is
// that of the read at 369.
ResultCode DevicePtcPartitions(IDoDudurEreVoz& device, std::uint32_t options, PtcPartitions* choice);

// The copy itself: the lines of the chosen partitions into a new temporary file whose path goes
// to `temporaryPath` (kPatchPathUnits units). 30 when the container cannot be read, the file
// cannot be created, or no line was copied; no file is left behind then.
ResultCode SplitPtcPartitions(const char16_t* source, char16_t* temporaryPath, PtcPartitions copy);

// ReadPatchFileInfo on any device object; `forced`, when given, picks the partitions instead of
// the device (tools that have no device).
ResultCode AnalysePatchFile(IDoDudurEreVoz& analyser, const char16_t* path, S37FileStats* stats,
                            std::uint32_t options, char16_t* outputPath, const PtcPartitions* forced);

}  // namespace quillon
