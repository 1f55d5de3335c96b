// SPDX-License-Identifier: MIT
#include "hid/memory_access.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillon {
namespace {

constexpr std::uint32_t kAddressFormatMask = 0x0F;
constexpr std::uint32_t kProtocolAnswersWrites = 0x10;
constexpr std::uint32_t kProtocolChecksum = 0x20;
constexpr std::uint32_t kSelectorMask = 0x0E;
constexpr std::size_t kStatusDataBytes = sizeof(TransferStatus::data);
constexpr std::size_t kStatusCompareEntries = 60;  // entries of `compare` that carry a comparison

std::uint8_t Checksum(const std::vector<std::uint8_t>& report, std::size_t end) {
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < end; ++i) sum += 0xFFu - report[i];
    return static_cast<std::uint8_t>(sum);
}

// Command byte and address bytes of one chunk's report, by the family's address format.
void PutAddress(std::vector<std::uint8_t>& report, std::uint32_t format, const MemoryTypeDescriptor& type,
                std::uint32_t flags, std::uint32_t address, std::uint32_t chunk) {
    switch (format) {
        case 0:
            report[1] = static_cast<std::uint8_t>((address >> 8) & 0x1F);
            report[2] = static_cast<std::uint8_t>(address);
            break;
        case 1:
            if (type.access & kMemorySelector) {
                report[1] = static_cast<std::uint8_t>((flags & kSelectorMask) << 2);
            } else {
                report[1] = address >= 0x10000 ? 0x10 : 0x00;
                report[2] = static_cast<std::uint8_t>(chunk);
                report[3] = static_cast<std::uint8_t>(address >> 8);
                report[4] = static_cast<std::uint8_t>(address);
            }
            break;
        default:
            report[1] = 0;
            break;
    }
}

std::uint8_t HeaderBitsFor(const DeviceSignature& signature, std::uint32_t operation, std::uint32_t memoryType) {
    std::uint8_t bits = 0;
    if (operation == kMemoryWrite) bits |= signature.headerBits[0];
    if (memoryType == 0) bits |= signature.headerBits[2];
    if (memoryType == 5) bits |= signature.headerBits[3];
    if (memoryType == 3) bits |= signature.headerBits[1];
    return bits;
}

ResultCode Validate(const MemoryAccessDevice& device, std::uint32_t operation, std::uint32_t memoryType,
                    std::uint32_t address, std::uint32_t count, const void* buffer, std::uint32_t bufferSize) {
    if (static_cast<std::uint32_t>(device.deviceType) > 8) return kInvalidDeviceType;
    if (!device.memoryMap || operation > kMemoryWrite) return kInvalidOperation;
    if (memoryType >= kMemoryTypeCount) return kInvalidMemoryType;
    const MemoryTypeDescriptor& type = device.memoryMap[memoryType];
    const std::uint64_t last = static_cast<std::uint64_t>(address) + count - 1;
    return FirstFailure({
        {operation == kMemoryRead && !(type.access & kMemoryReadable), kInvalidMemoryAccess},
        {operation == kMemoryWrite && !(type.access & kMemoryWritable), kInvalidMemoryAccess},
        {address < type.firstAddress || address > type.lastStartAddress, kInvalidMemoryAddress},
        {count == 0, kInvalidMemoryAccess},
        {last > type.lastAddress, kInvalidMemoryAddress},
        {buffer == nullptr, kNullBuffer},
        {bufferSize == 0, kZeroBufferSize},
    });
}

// A map whose chunk does not fit the interface's reports would loop for ever (maxChunk 0) or
// run past the report buffers; such a device is refused before any traffic.
ResultCode CheckReportLayout(const MemoryAccessDevice& device, const MemoryTypeDescriptor& type, std::uint32_t chunk,
                             bool answered) {
    const HidInterfaceInfo& primary = device.transport.records[0];
    const std::uint32_t checksum = (device.signature.protocolFlags & kProtocolChecksum) ? 1 : 0;
    const std::uint32_t format = device.signature.protocolFlags & kAddressFormatMask;
    const std::uint32_t headerBytes = format == 0 ? 3 : format == 1 ? 5 : 2;  // id, command and address bytes
    return FirstFailure({
        {type.maxChunk == 0, kInvalidConfiguration},
        {primary.outputReportLength < headerBytes, kInvalidConfiguration},
        {type.outputDataOffset + chunk + checksum > primary.outputReportLength, kInvalidConfiguration},
        {answered && type.inputDataOffset + chunk > primary.inputReportLength, kInvalidConfiguration},
    });
}

}  // namespace

ResultCode AccessMemory(const MemoryAccessDevice& device, std::uint32_t operation, std::uint32_t memoryType,
                        std::uint32_t flags, std::uint32_t address, std::uint32_t count, void* buffer,
                        std::uint32_t bufferSize, TransferStatus* status) {
    if (ResultCode rc = Validate(device, operation, memoryType, address, count, buffer, bufferSize); rc != kOk)
        return rc;

    const MemoryTypeDescriptor& type = device.memoryMap[memoryType];
    const DeviceSignature& signature = device.signature;
    const HidInterfaceInfo& primary = device.transport.records[0];
    const bool write = operation == kMemoryWrite;
    const bool verify = write && (flags & kAccessVerify);
    const bool answered = !write || verify || (signature.protocolFlags & kProtocolAnswersWrites);
    const std::uint32_t total = write ? count : std::min(count, bufferSize);
    const std::uint32_t firstChunk = std::min<std::uint32_t>(type.maxChunk, total);
    if (ResultCode rc = CheckReportLayout(device, type, firstChunk, answered); rc != kOk) return rc;

    DeviceLock lock(primary);
    if (lock.code() != kOk) return lock.code();

    TransferStatus record{};
    record.size = sizeof(TransferStatus);
    record.operation = operation;
    record.memoryType = memoryType;
    record.total = total;
    record.remaining = total;

    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t format = signature.protocolFlags & kAddressFormatMask;
    const std::uint8_t headerBits = HeaderBitsFor(signature, operation, memoryType);
    std::vector<std::uint8_t> report(primary.outputReportLength);
    std::vector<std::uint8_t> answer(primary.inputReportLength);
    std::uint32_t next = address;
    ResultCode rc = kOk;

    while (record.remaining > 0) {
        const std::uint32_t chunk = std::min<std::uint32_t>(type.maxChunk, record.remaining);
        const std::uint32_t checksumAt = type.outputDataOffset + chunk;

        std::fill(report.begin(), report.end(), 0);
        report[0] = type.outputReportId;
        PutAddress(report, format, type, flags, next, chunk);
        report[1] |= headerBits;
        // A short pattern fills a long range: the source wraps at bufferSize.
        std::uint8_t sent[256] = {};
        if (write) {
            for (std::uint32_t i = 0; i < chunk; ++i) {
                sent[i] = bytes[(record.done + i) % bufferSize];
                report[type.outputDataOffset + i] = sent[i];
            }
        }
        if (signature.protocolFlags & kProtocolChecksum) report[checksumAt] = Checksum(report, checksumAt);

        auto failChunk = [&](ResultCode code) {
            record.chunkLength = 0;
            std::memset(record.data, 0, kStatusDataBytes);
            if (write) std::memcpy(record.data, sent, std::min<std::size_t>(chunk, kStatusDataBytes));
            rc = code;
        };

        const std::uint16_t outLength = static_cast<std::uint16_t>(report.size());
        if (WriteReport(device.transport, report.data(), outLength, nullptr,
                        write ? type.writeDelayMs : type.readDelayMs) != kOk) {
            failChunk(kDeviceWriteError);
            break;
        }
        if (verify && !(signature.protocolFlags & kProtocolAnswersWrites)) {
            // The same command without the write bit asks the device to read the chunk back.
            report[1] = static_cast<std::uint8_t>(report[1] & ~signature.headerBits[0]);
            if (signature.protocolFlags & kProtocolChecksum) report[checksumAt] = Checksum(report, checksumAt);
            if (WriteReport(device.transport, report.data(), outLength, nullptr, type.readDelayMs) != kOk) {
                failChunk(kDeviceWriteError);
                break;
            }
        }
        if (answered) {
            std::fill(answer.begin(), answer.end(), 0);
            if (ReadInputReport(device.transport, 0, type.inputReportId, answer.data(),
                                static_cast<std::uint16_t>(answer.size()), nullptr) != kOk) {
                failChunk(kDeviceReadError);
                break;
            }
        }
        if (verify) {
            for (std::size_t i = 0; i < kStatusCompareEntries; ++i) record.compare[i] = TransferCompareEntry{};
            for (std::uint32_t i = 0; i < chunk; ++i) {
                const std::uint8_t actual = answer[type.inputDataOffset + i];
                const bool differs = actual != sent[i];
                if (differs) {
                    ++record.mismatches;
                    ++record.mismatches2;
                }
                if (i < kStatusCompareEntries) record.compare[i] = {differs ? 1u : 0u, next + i, sent[i], actual};
            }
            record.verified = 1;
        }

        std::memset(record.data, 0, kStatusDataBytes);
        if (write) {
            std::memcpy(record.data, sent, std::min<std::size_t>(chunk, kStatusDataBytes));
        } else {
            std::memcpy(bytes + record.done, answer.data() + type.inputDataOffset, chunk);
            std::memcpy(record.data, answer.data() + type.inputDataOffset, std::min<std::size_t>(chunk, kStatusDataBytes));
        }
        record.done += chunk;
        record.remaining -= chunk;
        record.chunkLength = chunk;
        record.firstAddress = next;
        record.lastAddress = next + chunk - 1;
        next += chunk;

        if (device.transferCallback && device.transferCallback(device.callbackContext, record.done, &record) != 0) {
            rc = kAborted;
            break;
        }
    }

    if (status) {
        record.firstAddress = address;
        record.lastAddress = address + record.done - 1;
        std::uint32_t capacity = 0;
        std::memcpy(&capacity, status, sizeof capacity);
        std::memcpy(status, &record, std::min<std::size_t>(capacity, sizeof record));
    }
    return rc;
}

}  // namespace quillon
