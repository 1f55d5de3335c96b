// SPDX-License-Identifier: MIT
// ApplyPatch: an S37 patch read line by line and, by its options, analysed (which chip and file
// kind it is for, its layout fields, the byte ranges later writes must keep), written into one
// memory of the device, or compared with it. The state the passes share is the process's
// PatchState (hid/patch_state.h).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/log.h"
#include "formats/s37_records.h"
#include "hid/device_base.h"
#include "hid/memory_access.h"
#include "hid/patch_state.h"

namespace quillon {
namespace {

// Streams S37 records from a file or an array of lines into a process-wide image and, by the
// options, on to the device. Each parsed record first updates the image and the counters, then
// goes to the write step or the compare step; with neither option the finished image is examined
// instead. That examination registers address ranges which a later write or compare honours when
// its options ask for it, so the analysing call has to come first. Device access goes through the
// memory functions of the same class, and the outcome is copied to the caller's status block at
// the end.
constexpr std::uint32_t kFlags = LOG_S37;
constexpr std::uint32_t kErrorFlags = LOG_S37 | LOG_ERROR;
constexpr std::uint32_t kWarnFlags = LOG_WARN | LOG_S37;

constexpr std::uint32_t kStatusSize = sizeof(TransferStatus);
constexpr std::uint32_t kCountsSize = offsetof(TransferStatus, data);  // a status's counts, before its data
constexpr std::uint32_t kCompareEntries = 60;
constexpr std::uint32_t kVerifyBufferSize = 255;
constexpr std::uint8_t kMagicByte = 0x4C;
constexpr std::uint32_t kOtpMemoryType = 5;
constexpr DeviceType kOtpDeviceType = 6;  // DE2198z
constexpr std::uint32_t kOtpCheckedPieceLimit = 5;
constexpr DeviceType kBackupSerialDeviceType = 6;
// A serial-number string outside the patch image has an unknown length: its range covers the
// longest descriptor there can be (126 characters and the two header bytes).
constexpr std::uint32_t kLongestSerialDescriptor = 254;

// The failure list of a summary status: the last 480 bytes of `compare`, 60 entries 8 bytes
// apart (address u32, expected byte, read byte); `mismatches` is the failure count, which goes
// on beyond the entries. Only the entries that hold a failure are ever examined: a correction
// frees its entry (the later ones move up), and the next failure takes the free one.
class FailureList {
public:
    static constexpr std::uint32_t kEntries = kPatchFailureEntries;
    static constexpr std::size_t kOffset = kPatchFailureListOffset;
    static constexpr std::size_t kStride = kPatchFailureStride;

    // Keeps a reference and a pointer into the same status, so the status must outlive the list,
    // and clearing or copying over it also changes the list.
    explicit FailureList(TransferStatus& status)
        : status_(status), bytes_(reinterpret_cast<std::uint8_t*>(&status) + kOffset) {}

    void Append(std::uint32_t address, std::uint8_t expected, std::uint8_t read) {
        if (listed_ < kEntries) {
            std::uint8_t* e = bytes_ + listed_++ * kStride;
            Store32(e, address);
            e[4] = expected;
            e[5] = read;
        }
        ++status_.mismatches;
    }

    // Removes the first listed failure at `address` whose read byte is `read`.
    bool RemoveCorrected(std::uint32_t address, std::uint8_t read, std::uint8_t* listedRead) {
        for (std::uint32_t i = 0; i < listed_; ++i) {
            std::uint8_t* e = bytes_ + i * kStride;
            if (Load32(e) != address || e[5] != read) continue;
            *listedRead = e[5];
            std::memmove(e, e + kStride, (listed_ - i - 1) * kStride);
            std::memset(bytes_ + (listed_ - 1) * kStride, 0, kStride);
            --listed_;
            --status_.mismatches;
            return true;
        }
        return false;
    }

private:
    TransferStatus& status_;
    std::uint8_t* bytes_;
    std::uint32_t listed_ = 0;  // entries holding a failure
};

// Words 4 to 11 of one status added into another.
void AddTransferCounts(TransferStatus& to, const TransferStatus& from) {
    // Sums the counters alone. `lastAddress` and `verified` are not sums, so writeRecord copies
    // them from its latest piece.
    to.total += from.total;
    to.done += from.done;
    to.remaining += from.remaining;
    to.mismatches += from.mismatches;
    to.ignoredBytes += from.ignoredBytes;
    to.chunkLength += from.chunkLength;
    to.mismatches2 += from.mismatches2;
    to.ignoredMismatches += from.ignoredMismatches;
}

// Used before each memory access as well as for the totals, so that counts of an earlier piece are
// not added a second time by AddTransferCounts.
TransferStatus EmptyStatus() {
    TransferStatus s;
    s.size = kStatusSize;
    return s;
}

// The counts of a status (every field before its data but the size) back to zero.
void ClearCounts(TransferStatus& s) {
    constexpr std::size_t kFrom = offsetof(TransferStatus, operation);
    std::memset(reinterpret_cast<std::uint8_t*>(&s) + kFrom, 0, offsetof(TransferStatus, data) - kFrom);
}

// The next address at or after `from` that holds a layout's magic byte: byte 1 of every 32-byte
// row, and 0x20.
std::uint64_t NextMagicAddress(std::uint64_t from) {
    std::uint64_t a = (from & ~std::uint64_t{0x1F}) | 1;
    if (a < from) a += 32;
    return from <= 0x20 && 0x20 < a ? 0x20 : a;
}

// One-time-programmable bytes that may be written again with 0xFF.
bool OtpRewritable(std::uint32_t address) {
    return (address >= 0x11 && address <= 0x16) || (address >= 0x20 && address <= 0x28) ||
           (address >= 0x16E && address <= 0x18B);
}

struct FileKind {
    std::uint32_t deviceType;
    std::uint32_t fileType;
    const char* message;
};

// The device-type signature: a record whose data starts with "CX" and a type character.
struct SignatureKind {
    char character;
    FileKind kind;
};
// Each character occurs once, so the order of the rows does not matter. Device type and file type
// are numbered separately: '9' gives 7 and 7, but 'A' gives 6 and 8.
constexpr SignatureKind kSignatureKinds[] = {
    {'1', {0, 0, "ApplyPatch::S37File.FileType: VU20562 (Overwritten by signature)"}},
    {'2', {1, 2, "ApplyPatch::S37File.FileType: RU2070v (Overwritten by signature)"}},
    {'4', {1, 2, "ApplyPatch::S37File.FileType: RU2070v (Overwritten by signature)"}},
    {'6', {1, 2, "ApplyPatch::S37File.FileType: RU2070v (Overwritten by signature)"}},
    {'3', {2, 3, "ApplyPatch::S37File.FileType: RU2077z (Overwritten by signature)"}},
    {'5', {3, 4, "ApplyPatch::S37File.FileType: ZO2076v (Overwritten by signature)"}},
    {'7', {4, 5, "ApplyPatch::S37File.FileType: VE2085z (Overwritten by signature)"}},
    {'8', {5, 6, "ApplyPatch::S37File.FileType: DE2089z (Overwritten by signature)"}},
    {'9', {7, 7, "ApplyPatch::S37File.FileType: RI2098d (Overwritten by signature)"}},
    {'A', {6, 8, "ApplyPatch::S37File.FileType: RI2098d (Overwritten by signature)"}},
};
constexpr const char* kSignatureNotFound = "ApplyPatch::S37File.DeviceType signature not found";

// The address after a record's last byte, in 64 bits.
std::uint64_t RecordEnd(const S37Data& r) { return static_cast<std::uint64_t>(r.address) + r.length; }

bool CarriesSignature(const S37Data& r) { return r.length >= 3 && r.data[0] == 'C' && r.data[1] == 'X'; }

// Guesses the kind from fixed offsets of the image when no signature decides it. The first test
// that matches wins, so their order matters. A layout version of 0 makes ApplyPatch skip the
// layout fields and the ranges derived from them.
FileKind KindFromImage(const std::uint8_t* image, std::uint8_t* layoutVersion) {
    static const char kCopyright[] = "(C) DIVOVARE";
    // `sizeof` counts the terminating zero, so 13 bytes are compared, image[2] to image[14], and
    // the text must be followed by a zero byte.
    if (std::memcmp(image + 2, kCopyright, sizeof kCopyright) == 0) {
        *layoutVersion = image[42];
        return {1, 1, "ApplyPatch::S37File.FileType: RU2070v (FW)"};
    }
    if (image[20] == 'P') {
        *layoutVersion = 0;
        return {1, 2, "ApplyPatch::S37File.FileType: RU2070v (Patch)"};
    }
    if (image[41] == 's' && image[42] >= 1) {
        *layoutVersion = image[42];
        return {0, 0, "ApplyPatch::S37File.FileType: VU20562 (Patch)"};
    }
    *layoutVersion = 0;
    return {0, 0, "ApplyPatch::S37File.FileType: VU20562 (Default)"};
}

}  // namespace

// The ranges belong to the process and not to this object: one added here also counts for
// ApplyPatch on another device object.
ResultCode DoDudurEreVozice::IgnoreRange(std::uint32_t first, std::uint32_t length, std::uint32_t tag) {
    ProcessPatchState().ignoreRanges.Add(first, length, tag);
    return kOk;
}

// Returns kOk whatever the removal finds, so the caller cannot tell from the result whether the
// range was registered.
ResultCode DoDudurEreVozice::RemoveIgnoreRange(std::uint32_t first, std::uint32_t length, std::uint32_t tag) {
    ProcessPatchState().ignoreRanges.Remove(first, length, tag);
    return kOk;
}

ResultCode DoDudurEreVozice::ApplyPatch(std::uint32_t memoryType, std::uint32_t options, const char16_t* path,
                                        const char* const* lines, std::uint32_t lineCount, void* status) {
    if (ResultCode rc = CheckS37Source(path, lines, lineCount); rc != kOk) return rc;
    LogMessage(kFlags, "ApplyPatch(start)");
    LogValue(kFlags, "ApplyPatch(options)", options);
    const bool write = (options & kPatchWrite) != 0;
    const bool verify = (options & kPatchVerify) != 0;
    const bool analysis = !write && !verify;
    if (analysis) options |= kPatchAnalysis;
    const bool honourIgnoreRanges = (options & kPatchHonourIgnoreRanges) != 0;
    const bool countMagic = memoryType == 0 || memoryType == kOtpMemoryType;

    PatchState& state = ProcessPatchState();
    S37FileStats stats;
    TransferStatus summary = EmptyStatus();
    TransferStatus perCall = EmptyStatus();
    FailureList failures(summary);
    std::uint32_t runningTotal = 0;
    std::uint64_t highest = 0;
    ResultCode rc = kOk;

    // A file read by an earlier pass of this operation is not read again (hid/patch_state.h).
    const S37RecordList* kept = path ? KeptPatchRecords(path) : nullptr;
    std::optional<S37RecordList> keeping;
    if (path && !kept && PatchRecordsWanted(path)) keeping.emplace();
    S37File file("ApplyPatch");
    if (path && !kept) rc = file.Open(path);
    if (rc == kOk && (options & (kPatchClearState | kPatchAnalysis))) state.ClearAnalysis();

    auto otpCheck = [&](std::uint32_t address, const std::uint8_t* bytes, std::uint32_t count) -> ResultCode {
        for (std::uint32_t m = 0; m < count; ++m) {
            std::uint8_t held = 0;
            if (ResultCode r = AccessMemory(kMemoryRead, kOtpMemoryType, 0, address + m, 1, &held, 1, nullptr); r != kOk)
                return r;
            if (held == 0) continue;
            return bytes[m] == 0xFF && OtpRewritable(address + m) ? kOk : kOtpAlreadyProgrammed;
        }
        return kOk;
    };

    // The write pass reads only the counts of each memory call's status, so the engine fills
    // only those (the size field says how much); the record's own status never gets data or
    // comparisons, so clearing its counts makes it empty again.
    TransferStatus written = EmptyStatus();
    TransferStatus perRecord = EmptyStatus();
    auto writeRecord = [&](const S37Data& r, bool split) -> ResultCode {
        ClearCounts(perRecord);
        ResultCode result = kOk;
        // A record without data has nothing to write (the memory engine refuses length 0).
        const std::uint32_t pieces = split ? r.length : (r.length ? 1 : 0);
        for (std::uint32_t i = 0; i < pieces && result == kOk; ++i) {
            const std::uint32_t offset = split ? i : 0;
            const std::uint32_t address = r.address + offset;
            const std::uint8_t* bytes = r.data + offset;
            const std::uint32_t count = split ? 1 : r.length;
            if (split && state.ignoreRanges.Covers(address)) {
                LogValueChange(kFlags, "ApplyPatch(ignoring)", address, bytes[0]);
                ++perRecord.ignoredBytes;
                ++perRecord.ignoredMismatches;
                ++summary.ignoredBytes;
                ++summary.ignoredMismatches;
                ++runningTotal;
                continue;
            }
            if (deviceType == kOtpDeviceType && memoryType == kOtpMemoryType && count < kOtpCheckedPieceLimit)
                result = otpCheck(address, bytes, count);
            if (result != kOk) break;
            ClearCounts(written);
            written.size = kCountsSize;  // the engine sets it to the whole record's
            result = WriteMemoryOfType(memoryType, verify ? kAccessVerify : 0, address, count, bytes, count, &written);
            if (verify && written.verified && written.mismatches) result = kPatchVerifyFailed;
            AddTransferCounts(perRecord, written);
            perRecord.lastAddress = written.lastAddress;
            perRecord.verified = written.verified;
            runningTotal += written.done;
            summary.done = runningTotal;
            summary.verified = written.verified;
        }
        if (progressCallback && progressCallback(callbackContext, runningTotal, &perRecord) != 0) result = kAborted;
        return result;
    };

    auto verifyRecord = [&](const S37Data& r) -> ResultCode {
        perCall = EmptyStatus();
        std::uint8_t readBack[kVerifyBufferSize] = {};
        ResultCode result = kOk;
        std::uint32_t read = 0;
        if (r.length > 0) {
            result = ReadMemoryOfType(memoryType, 0, r.address, r.length, readBack, kVerifyBufferSize, &perCall);
            if (result == kOk) read = std::min(perCall.done, r.length);
        }
        if (result == kOk) {
            if (read < r.length) LogValue(kErrorFlags, "ApplyPatch(verification failed - number of bytes)", read);
            for (std::uint32_t k = 0; k < read; ++k) {
                const std::uint32_t address = r.address + k;
                const std::uint8_t expected = r.data[k];
                const std::uint8_t actual = readBack[k];
                if (k < kCompareEntries) perCall.compare[k] = {expected != actual ? 1u : 0u, address, expected, actual};
                if (expected != actual && honourIgnoreRanges && state.ignoreRanges.Covers(address)) {
                    LogFieldChange(kErrorFlags, "ApplyPatch(verification failed - byte - ignored)", address, expected,
                                   actual);
                    ++perCall.ignoredMismatches;
                    ++summary.ignoredBytes;
                    ++summary.ignoredMismatches;
                } else if (expected != actual) {
                    LogFieldChange(kErrorFlags, "ApplyPatch(verification failed - byte)", address, expected, actual);
                    failures.Append(address, expected, actual);
                    ++perCall.mismatches;
                    ++perCall.mismatches2;
                } else if (std::uint8_t listed = 0; failures.RemoveCorrected(address, actual, &listed)) {
                    // A later record expecting what the device holds forgives the earlier mismatch.
                    LogFieldChange(kErrorFlags, "ApplyPatch(corrected - byte)", address, listed, actual);
                    if (perCall.mismatches > 0) --perCall.mismatches;  // never wraps into a huge count
                }
            }
        }
        runningTotal += read;
        perCall.verified = 1;
        summary.verified = 1;
        summary.done = runningTotal;
        if (progressCallback && progressCallback(callbackContext, runningTotal, &perCall) != 0) result = kAborted;
        return result;
    };

    // Every pass counts a data record and puts its bytes into the image (the analysis's); the
    // last two are kept for the signature search.
    S37Data last, beforeLast;
    std::uint32_t recordsTaken = 0;
    auto take = [&](const S37Data& r) {
        ++stats.s3Count;
        beforeLast = last;
        last = r;
        recordsTaken = std::min<std::uint32_t>(recordsTaken + 1, 2);
        stats.payloadBytes += r.length;
        if (r.length == 0) return;
        const std::uint64_t first = r.address;
        const std::uint64_t end = RecordEnd(r);
        highest = std::max(highest, end - 1);
        if (first < kPatchImageSize) {
            const std::uint64_t imaged = std::min<std::uint64_t>(end, kPatchImageSize) - first;
            std::memcpy(state.image + first, r.data, static_cast<std::size_t>(imaged));
        }
        if (first == 0) state.imageHoldsHeader = true;
        if (!countMagic) return;
        for (std::uint64_t a = NextMagicAddress(first); a < end; a = NextMagicAddress(a + 1)) {
            if (r.data[a - first] != kMagicByte) continue;
            ++stats.magicCount;
            LogValue(kWarnFlags, "ApplyPatch(Magic byte [0x4C])", static_cast<std::uint32_t>(a));
        }
    };
    auto shouldSplit = [&](const S37Data& r) {
        if (!honourIgnoreRanges || r.length == 0 || !state.ignoreRanges.Overlaps(r.address, r.address + r.length - 1))
            return false;
        LogValueChange(kFlags, "ApplyPatch(should split)", r.address, r.length);
        return true;
    };
    auto act = [&](const S37Data& r, bool split) -> ResultCode {
        if (write) return writeRecord(r, split);
        if (verify) return verifyRecord(r);
        return kOk;
    };

    S37LineSource source = path ? S37LineSource(file.get()) : S37LineSource(lines, lineCount);
    // Three records to parse into: the last two taken stay as they were for the signature search.
    S37Record slots[3];
    S37Data acting;  // the record of a kept reading that a failure stopped at
    if (kept) {
        stats.s7Count = kept->endRecords();
        for (S37RecordList::Reader reader(*kept); rc == kOk && reader.Next(&acting);) {
            take(acting);
            rc = act(acting, shouldSplit(acting));
        }
    } else {
        S37Record* parsed = &slots[0];
        S37Record* lastSlot = &slots[1];
        S37Record* beforeLastSlot = &slots[2];
        for (bool ended = false; rc == kOk;) {
            if ((rc = NextS37Line(source, "ApplyPatch", &ended)) != kOk || ended) break;
            S37Record& record = *parsed;
            const S37Fault fault = ParseS37Line(source.line(), &record);
            if (fault == S37Fault::kNone && record.endRecord) {
                ++stats.s7Count;
                if (keeping) keeping->AddEnd();
                continue;
            }
            const S37Data r{record.address, record.length, record.data};
            // The image and the counts take a record's bytes before its checksum is judged.
            if (fault == S37Fault::kNone || fault >= S37Fault::kChecksumField) {
                take(r);
                std::swap(beforeLastSlot, lastSlot);
                std::swap(lastSlot, parsed);
            }
            const bool split = (fault == S37Fault::kNone || fault > S37Fault::kAddress) && shouldSplit(r);
            if (fault != S37Fault::kNone) {
                LogS37Fault("ApplyPatch", fault, record);
                rc = kInvalidPatchFile;
                break;
            }
            if (keeping) keeping->Add(r);
            rc = act(r, split);
        }
    }
    stats.highestAddress = static_cast<std::uint32_t>(highest);
    stats.highestAddressHigh = static_cast<std::uint32_t>(highest >> 32);

    rc = file.Close(rc);
    if (keeping && rc == kOk) KeepPatchRecords(path, std::move(*keeping));

    if (analysis) {
        const std::uint8_t* image = state.image;
        LogValue(kFlags, "ApplyPatch::S37File.LayoutVersion (initial)", image[42]);
        std::uint8_t layoutVersion = 0;
        FileKind kind = KindFromImage(image, &layoutVersion);
        LogMessage(kFlags, kind.message);
        const S37Data* signature = nullptr;
        if (recordsTaken >= 1 && CarriesSignature(last)) {
            signature = &last;
            LogValue(kFlags, "ApplyPatch::S37File.DeviceType signature suspected in last record", last.data[2]);
        } else if (recordsTaken >= 2 && CarriesSignature(beforeLast)) {
            signature = &beforeLast;
            LogValue(kFlags, "ApplyPatch::S37File.DeviceType signature suspected in pre-last record",
                     beforeLast.data[2]);
        }
        const char* signatureMessage = kSignatureNotFound;
        if (signature) {
            const std::uint8_t character = signature->data[2];
            if (character != 0xFF) signatureMessage = "ApplyPatch::S37File.DeviceType signature contains unknown device";
            for (const SignatureKind& s : kSignatureKinds) {
                if (static_cast<std::uint8_t>(s.character) != character) continue;
                kind = s.kind;
                layoutVersion = image[42];
                signatureMessage = s.kind.message;
            }
        }
        LogMessage(kFlags, signatureMessage);
        LogValue(kFlags, "ApplyPatch::S37File.LayoutVersion (final)", layoutVersion);
        stats.deviceType = kind.deviceType;
        stats.fileType = kind.fileType;
        stats.LayoutVersion = layoutVersion;

        if (layoutVersion >= 1) {
            stats.LayoutSignature = image[41];
            stats.VendorID = Load16(image + 44);
            stats.ProductID = Load16(image + 46);
            stats.RevisionID = Load16(image + 48);
            stats.SerialNumberStringAddress = Load16(image + 56);
            std::memcpy(stats.imageBytes34, image + 34, sizeof stats.imageBytes34);
            LogValue(kFlags, "ApplyPatch::S37File.LayoutSignature", stats.LayoutSignature);
            LogValue(kFlags, "ApplyPatch::S37File.VendorID", stats.VendorID);
            LogValue(kFlags, "ApplyPatch::S37File.ProductID", stats.ProductID);
            LogValue(kFlags, "ApplyPatch::S37File.RevisionID", stats.RevisionID);
            LogValue(kFlags, "ApplyPatch::S37File.SerialNumberStringAddress", stats.SerialNumberStringAddress);
            const std::uint32_t serialAddress = stats.SerialNumberStringAddress;
            std::uint32_t serialLength = kLongestSerialDescriptor;
            if (serialAddress >= 1 && serialAddress < kPatchImageSize) {
                stats.SerialNumberStringLength = image[serialAddress];
                serialLength = stats.SerialNumberStringLength;
                LogValue(kFlags, "ApplyPatch::S37File.SerialNumberStringLength", serialLength);
            }
            if (rc == kOk) {
                LogMessage(kFlags, "ApplyPatch(Ignore Application status)");
                IgnoreRange(43, 1, 0);
                if (serialAddress != 0) {
                    LogMessage(kFlags, "ApplyPatch(Ignore serial number string pointer)");
                    IgnoreRange(56, 2, 0);
                    LogMessage(kFlags, "ApplyPatch(Ignore serial number string)");
                    IgnoreRange(serialAddress, serialLength, 0);
                    if (kind.deviceType == static_cast<std::uint32_t>(kBackupSerialDeviceType)) {
                        IgnoreRange(200, 2, 0);
                        IgnoreRange(210, serialLength, 0);
                    }
                }
                LogMessage(kFlags, "ApplyPatch(Ignore boot bytes)");
                IgnoreRange(0, 3, 0);
                if (state.testMarkProtection == 1) {
                    IgnoreRange(188, 2, 0);
                    LogMessage(kFlags, "protect the Test Mark \n");
                }
            }
        }
    }

    if (status) {
        std::uint32_t capacity = 0;
        std::memcpy(&capacity, status, sizeof capacity);
        if (analysis) {
            std::memcpy(status, &stats, std::min<std::size_t>(capacity, sizeof stats));
        } else {
            summary.total = stats.payloadBytes;
            summary.remaining = stats.payloadBytes - summary.done;
            std::memcpy(status, &summary, std::min<std::size_t>(capacity, sizeof summary));
        }
    }
    if (rc != kOk) {
        std::string line = kept ? S37LineText(acting) : std::string(source.line());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        LogMessage(kFlags, line.c_str());
        LogValue(kFlags, "Failed to program S37 record", rc);
    }
    LogMessage(kFlags, "ApplyPatch(end)");
    return rc;
}

}  // namespace quillon
