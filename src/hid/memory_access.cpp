// SPDX-License-Identifier: MIT
#include "hid/memory_access.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace quillon {
namespace {

constexpr std::uint32_t kAddressFormatMask = 0x0F;
constexpr std::uint32_t kProtocolAnswersWrites = 0x10;
constexpr std::uint32_t kProtocolChecksum = 0x20;
constexpr std::uint32_t kSelectorMask = 0x0E;
constexpr std::size_t kStatusDataBytes = sizeof(TransferStatus::data);
constexpr std::size_t kStatusCompareEntries = 60;  // entries of `compare` that carry a comparison

std::uint8_t Checksum(const std::uint8_t* report, std::size_t end) {
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < end; ++i) sum += 0xFFu - report[i];
    return static_cast<std::uint8_t>(sum);
}

// Command byte and address bytes of one chunk's report, by the family's address format.
void PutAddress(std::uint8_t* report, std::uint32_t format, const MemoryTypeDescriptor& type, std::uint32_t flags,
                std::uint32_t address, std::uint32_t chunk) {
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

// The counts at the head of a TransferStatus, laid out as there: what a call reports when nobody
// asks for the data and comparisons of its chunks.
struct TransferCounts {
    std::uint32_t size = sizeof(TransferStatus);
    std::uint32_t operation = 0;
    std::uint32_t memoryType = 0;
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t remaining = 0;
    std::uint32_t mismatches = 0;
    std::uint32_t ignoredBytes = 0;
    std::uint32_t chunkLength = 0;
    std::uint32_t mismatches2 = 0;
    std::uint32_t ignoredMismatches = 0;
    std::uint32_t firstAddress = 0;
    std::uint32_t lastAddress = 0;
    std::uint32_t verified = 0;
};
static_assert(sizeof(TransferCounts) == offsetof(TransferStatus, data));
static_assert(offsetof(TransferCounts, done) == offsetof(TransferStatus, done));
static_assert(offsetof(TransferCounts, mismatches2) == offsetof(TransferStatus, mismatches2));
static_assert(offsetof(TransferCounts, verified) == offsetof(TransferStatus, verified));

// The counts into the head of a status record (or into the first `bytes` of one), and back.
void PutCounts(void* to, const TransferCounts& counts, std::size_t bytes = sizeof(TransferCounts)) {
    if (bytes == sizeof counts) std::memcpy(to, &counts, sizeof counts);
    else std::memcpy(to, &counts, bytes);
}
void TakeCounts(TransferCounts& counts, const TransferStatus& from) {
    std::memcpy(static_cast<void*>(&counts), &from, sizeof counts);
}

// Room for a whole status record, made only when one is needed.
union DetailRoom {
    DetailRoom() {}
    TransferStatus status;
};
static_assert(std::is_trivially_destructible_v<TransferStatus>);

// The report buffers of one call: on the stack for every family's reports, from the heap (once
// per call) for an interface whose reports are longer.
class ReportBuffers {
public:
    static constexpr std::size_t kRoom = 512;

    ReportBuffers(std::size_t outLength, std::size_t inLength) {
        if (outLength <= kRoom && inLength <= kRoom) return;
        heap_.reset(new (std::nothrow) std::uint8_t[outLength + inLength]);
        report_ = heap_ ? heap_.get() : nullptr;
        answer_ = heap_ ? heap_.get() + outLength : nullptr;
    }
    ReportBuffers(const ReportBuffers&) = delete;  // the pointers may point into the object
    ReportBuffers& operator=(const ReportBuffers&) = delete;
    std::uint8_t* report() const { return report_; }
    std::uint8_t* answer() const { return answer_; }

private:
    std::uint8_t reportRoom_[kRoom];
    std::uint8_t answerRoom_[kRoom];
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t* report_ = reportRoom_;
    std::uint8_t* answer_ = answerRoom_;
};

// The result is ORed onto the command byte. headerBits[0] marks a write, and the verify step
// clears it again to turn the same report into a read.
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
    // Computed in 64 bits so that a range running past the 32-bit space is not taken for a low
    // address: 0xFFFFFFF0 with count 0x20 gives 0x10000000F, not 0xF.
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
    // The first chunk is checked because later ones are never longer. With a data offset of 5, a
    // chunk of 32 and a checksum, the output report needs at least 38 bytes.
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
    const bool checksum = (signature.protocolFlags & kProtocolChecksum) != 0;
    const std::uint32_t total = write ? count : std::min(count, bufferSize);
    const std::uint32_t firstChunk = std::min<std::uint32_t>(type.maxChunk, total);
    if (ResultCode rc = CheckReportLayout(device, type, firstChunk, answered); rc != kOk) return rc;

    const std::uint16_t outLength = primary.outputReportLength;
    const std::uint16_t inLength = primary.inputReportLength;
    const ReportBuffers buffers(outLength, inLength);
    std::uint8_t* const report = buffers.report();
    std::uint8_t* const answer = buffers.answer();
    if (report == nullptr) return kInsufficientMemory;

    // The chunks' data and comparisons are recorded only for someone who sees them: the transfer
    // callback, or a status record longer than the counts.
    std::uint32_t capacity = 0;
    if (status) std::memcpy(&capacity, status, sizeof capacity);
    DetailRoom room;
    TransferStatus* const detail =
        device.transferCallback || capacity > sizeof(TransferCounts) ? new (&room.status) TransferStatus() : nullptr;

    DeviceLock lock(primary);
    if (lock.code() != kOk) return lock.code();
    ReportSession session(device.transport);

    TransferCounts record;
    record.operation = operation;
    record.memoryType = memoryType;
    record.total = total;
    record.remaining = total;

    const auto* source = static_cast<const std::uint8_t*>(buffer);
    auto* readTo = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t format = signature.protocolFlags & kAddressFormatMask;
    const std::uint8_t headerBits = HeaderBitsFor(signature, operation, memoryType);
    const std::uint8_t* answerData = answer + type.inputDataOffset;
    std::uint32_t next = address;
    std::uint32_t sourceAt = 0;  // where a write's next byte comes from: a short pattern repeats
    std::uint32_t compared = 0;  // comparison entries the previous chunk filled
    std::uint8_t wrapped[256];
    ResultCode rc = kOk;

    while (record.remaining > 0) {
        const std::uint32_t chunk = std::min<std::uint32_t>(type.maxChunk, record.remaining);
        const std::uint32_t checksumAt = type.outputDataOffset + chunk;

        std::memset(report, 0, outLength);
        report[0] = type.outputReportId;
        PutAddress(report, format, type, flags, next, chunk);
        report[1] |= headerBits;
        const std::uint8_t* sent = nullptr;
        if (write) {
            if (bufferSize - sourceAt >= chunk) {
                sent = source + sourceAt;
                sourceAt += chunk;
            } else {
                // The source wraps at bufferSize.
                for (std::uint32_t i = 0; i < chunk;) {
                    const std::uint32_t piece = std::min(chunk - i, bufferSize - sourceAt);
                    std::memcpy(wrapped + i, source + sourceAt, piece);
                    i += piece;
                    sourceAt += piece;
                    if (sourceAt == bufferSize) sourceAt = 0;
                }
                sent = wrapped;
            }
            if (sourceAt == bufferSize) sourceAt = 0;
            std::memcpy(report + type.outputDataOffset, sent, chunk);
        }
        if (checksum) report[checksumAt] = Checksum(report, checksumAt);

        auto failChunk = [&](ResultCode code) {
            record.chunkLength = 0;
            if (detail) {
                std::memset(detail->data, 0, sizeof detail->data);
                if (write) std::memcpy(detail->data, sent, std::min<std::size_t>(chunk, kStatusDataBytes));
            }
            rc = code;
        };

        if (session.Write(report, outLength, write ? type.writeDelayMs : type.readDelayMs) != kOk) {
            failChunk(kDeviceWriteError);
            break;
        }
        if (verify && !(signature.protocolFlags & kProtocolAnswersWrites)) {
            // The same command without the write bit asks the device to read the chunk back.
            report[1] = static_cast<std::uint8_t>(report[1] & ~signature.headerBits[0]);
            if (checksum) report[checksumAt] = Checksum(report, checksumAt);
            if (session.Write(report, outLength, type.readDelayMs) != kOk) {
                failChunk(kDeviceWriteError);
                break;
            }
        }
        if (answered) {
            std::memset(answer, 0, inLength);
            if (session.Read(0, type.inputReportId, answer, inLength) != kOk) {
                failChunk(kDeviceReadError);
                break;
            }
        }
        if (verify) {
            if (std::memcmp(answerData, sent, chunk) != 0) {
                for (std::uint32_t i = 0; i < chunk; ++i) {
                    if (answerData[i] == sent[i]) continue;
                    ++record.mismatches;
                    ++record.mismatches2;
                }
            }
            if (detail) {
                const std::uint32_t entries = std::min<std::uint32_t>(chunk, kStatusCompareEntries);
                for (std::uint32_t i = 0; i < entries; ++i) {
                    const std::uint8_t actual = answerData[i];
                    detail->compare[i] = {actual != sent[i] ? 1u : 0u, next + i, sent[i], actual};
                }
                for (std::uint32_t i = entries; i < compared; ++i) detail->compare[i] = TransferCompareEntry{};
                compared = entries;
            }
            record.verified = 1;
        }

        const std::uint8_t* chunkData = write ? sent : answerData;
        if (!write) std::memcpy(readTo + record.done, answerData, chunk);
        if (detail) {
            const std::size_t shown = std::min<std::size_t>(chunk, kStatusDataBytes);
            std::memcpy(detail->data, chunkData, shown);
            std::memset(detail->data + shown, 0, kStatusDataBytes - shown);
        }
        record.done += chunk;
        record.remaining -= chunk;
        record.chunkLength = chunk;
        record.firstAddress = next;
        record.lastAddress = next + chunk - 1;
        next += chunk;

        if (device.transferCallback) {
            // The callback sees (and may change) the whole record, as one.
            PutCounts(detail, record);
            const std::int32_t stop = device.transferCallback(device.callbackContext, record.done, detail);
            TakeCounts(record, *detail);
            compared = kStatusCompareEntries;
            if (stop != 0) {
                rc = kAborted;
                break;
            }
        }
    }

    if (status) {
        record.firstAddress = address;
        record.lastAddress = address + record.done - 1;
        if (detail) {
            PutCounts(detail, record);
            std::memcpy(static_cast<void*>(status), detail, std::min<std::size_t>(capacity, sizeof(TransferStatus)));
        } else {
            PutCounts(status, record, std::min<std::size_t>(capacity, sizeof record));
        }
    }
    return rc;
}

}  // namespace quillon
