// SPDX-License-Identifier: MIT
// The memory-access engine of the older chip families: memory reads and writes turned into
// command and answer reports, chunk by chunk, under the device lock.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/records.h"
#include "hid/transport.h"

namespace quillon {

// Defined with the signature table.
extern const MemoryTypeDescriptor kMemoryMapA[kMemoryTypeCount];
extern const MemoryTypeDescriptor kMemoryMapB[kMemoryTypeCount];
extern const MemoryTypeDescriptor kMemoryMapC[kMemoryTypeCount];

inline constexpr std::uint32_t kMemoryRead = 0;
inline constexpr std::uint32_t kMemoryWrite = 1;
inline constexpr std::uint32_t kAccessVerify = 0x10;  // flags: read each written chunk back

// What the engine needs of a device object.
struct MemoryAccessDevice {
    DeviceType deviceType;
    const DeviceSignature& signature;
    const MemoryTypeDescriptor* memoryMap;  // the device's own copy, kMemoryTypeCount entries
    TransportView transport;
    TransferCallback transferCallback;
    std::uintptr_t callbackContext;
};

ResultCode AccessMemory(const MemoryAccessDevice& device, std::uint32_t operation, std::uint32_t memoryType,
                        std::uint32_t flags, std::uint32_t address, std::uint32_t count, void* buffer,
                        std::uint32_t bufferSize, TransferStatus* status);

}  // namespace quillon
