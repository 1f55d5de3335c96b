// SPDX-License-Identifier: MIT
// The VA20805's EepromPatch: an SFS image written into the SPI flash partition by partition,
// each header first turned temporary, the blocks written and read back, the header made valid
// last; or a ".hid" image streamed to the firmware's own update commands.
//
// What survives a power cut. With two partitions the plan only ever rewrites the partition whose
// header is not the active one, and an invalidate step is refused unless the other header is
// valid at that moment: whatever block is being erased or written when the power goes, one
// header still reads "SFSE" over a complete partition (the old one until the new header is
// validated, the new one after). With one partition (or the old layout without partitions) the
// header is invalidated and the only copy of the firmware rewritten in place: an interruption
// leaves no valid header, and the device needs a new upgrade through its boot loader; nothing
// in the flash layout can prevent that.
//
// Two checks guard that promise against a wrong plan or a changing file: before anything is
// written, every block a plan writes into a partition must fall inside that partition's window
// (its header temporary, the other header valid); and a header is validated only when the
// partition check of the blocks this run actually sent passes.
#include "firmware/sfs_program.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "cape/va20805.h"
#include "formats/crc.h"
#include "os/os.h"

namespace quillon {

namespace {

constexpr std::uint32_t kBlockBytes = 4096;
constexpr std::uint32_t kLogSfsError = LOG_SFS | LOG_ERROR;
constexpr std::uint32_t kLogSfsKeep = LOG_SFS | LOG_ERROR | LOG_KEEP_ERROR;

// Per-block lines: formatted only when someone listens (they come several times per block).
void BlockLine(const char* label, std::uint32_t block) {
    if (LogWanted(LOG_SFS)) LogValue(LOG_SFS, label, block);
}

class PlanBuilder {
public:
    PlanBuilder(SfsUpgradePlan& plan, std::uint32_t options)
        : plan_(plan), w_((options & kPatchWrite) != 0), v_((options & kPatchVerify) != 0) {}

    // An action kept only when its option bit is set; a 0 holds its place otherwise.
    void W(std::uint32_t code) { Add(w_ ? code : 0); }
    void V(std::uint32_t code) { Add(v_ ? code : 0); }
    void First(std::uint16_t source, std::uint16_t count, std::uint16_t target) { Range(source, count, target, false); }
    void Second(std::uint16_t source, std::uint16_t count, std::uint16_t target) { Range(source, count, target, true); }
    void Finish() {
        if (w_ && v_) plan_.totalBlocks = static_cast<std::uint16_t>(plan_.totalBlocks * 2);
    }
    bool write() const { return w_; }
    bool verify() const { return v_; }

private:
    void Add(std::uint32_t code) {
        if (plan_.actionCount < kPlanMaxActions) plan_.actions[plan_.actionCount++] = code;
    }
    void Range(std::uint16_t source, std::uint16_t count, std::uint16_t target, bool second) {
        if (plan_.rangeCount >= kPlanMaxRanges) return;
        SfsBlockRange& r = plan_.ranges[plan_.rangeCount++];
        r = SfsBlockRange{};
        r.sourceStart = source;
        r.sourceCount = count;
        (second ? r.secondTargetStart : r.firstTargetStart) = target;
        (second ? r.secondTargetCount : r.firstTargetCount) = count;
        plan_.totalBlocks = static_cast<std::uint16_t>(plan_.totalBlocks + count);
    }

    SfsUpgradePlan& plan_;
    bool w_, v_;
};

}  // namespace

std::uint32_t SfsTemporaryTag(const SfsImageInfo& image) {
    return (image.flags & kSfsImageReno) ? kSfsTagTempReno : kSfsTagTempHudson;
}

ResultCode PlanSfsUpgrade(std::uint32_t options, const SfsImageInfo* image, const SfsLayoutInfo* layout,
                          SfsUpgradePlan* plan) {
    if (image == nullptr || layout == nullptr) return kCapeInvalidUpgradeType;
    const std::uint32_t i = image->version < kSfsPartitionedVersion ? 0 : image->headerCount;
    const std::uint32_t d = layout->version < kSfsPartitionedVersion ? 0 : layout->partitionCount;
    if (i > 2 || d > 2) return kCapeInvalidUpgradeType;
    std::uint32_t t = 3 * i + d + 1;
    if (t == 9 && layout->partitionSize != image->partitionSize) t = 10;
    if (plan == nullptr) return kOk;

    plan->upgradeType = t;
    plan->actionCount = 0;
    plan->totalBlocks = 0;
    const SfsPartitionLayout& p0 = image->partitions[0];
    const std::uint16_t e0 = p0.encapsulation.start, pad0 = p0.padding.start, n0 = p0.endBlock;
    const std::uint16_t e1 = image->partitions[1].encapsulation.start;
    const std::uint16_t n = static_cast<std::uint16_t>(pad0 - e0 + 1);
    const std::uint16_t s = static_cast<std::uint16_t>(image->headerCount * image->partitionSize + 2 +
                                                       image->protectedFileBlocks);
    PlanBuilder b(*plan, options);
    switch (t) {
        case 1: case 4: case 7:  // the flash has the old layout: everything from block 0
            b.W(kActInvalidate0), b.W(kActWriteOld), b.V(kActVerifyOld), b.W(kActValidate0);
            b.First(0, static_cast<std::uint16_t>(n0 + 1), 0);
            break;
        case 2: case 5: case 8:  // one partition: rewritten in place, the END block after the files
            b.W(kActInvalidate0), b.W(kActWrite), b.V(kActVerify), b.W(kActValidate0);
            b.First(0, static_cast<std::uint16_t>(pad0 + 1), 0);
            b.First(n0, 1, s);
            break;
        case 3: case 6: case 10:  // both partitions, the second first
            b.W(kActInvalidate1), b.W(kActWriteSecond), b.V(kActVerifySecond), b.W(kActValidate1);
            b.W(kActInvalidate0), b.W(kActWrite), b.V(kActVerify), b.W(kActValidate0);
            b.Second(1, 1, 1);
            b.Second(e0, n, e1);
            b.First(0, 1, 0);
            b.First(e0, n, e0);
            b.First(n0, 1, s);
            break;
        case 9: {  // two partitions of the image's size: only the one that is not active
            const std::uint32_t a = layout->activePartition;
            const bool w = b.write(), v = b.verify();
            const bool second = (w && a == 0) || (!w && v && a == 1);
            const bool first = (w && a == 1) || (!w && v && a == 0);
            if (second) {
                b.W(kActInvalidate1), b.W(kActWriteSecond), b.V(kActVerifySecond), b.W(kActValidate1);
                b.W(kActInvalidate0);
                b.Second(1, 1, 1);
                b.Second(e0, n, e1);
            } else if (first) {
                b.W(kActInvalidate0), b.W(kActWrite), b.V(kActVerify), b.W(kActValidate0);
                b.W(kActInvalidate1);
                b.First(0, 1, 0);
                b.First(e0, n, e0);
            }
            break;
        }
        default:
            break;
    }
    b.Finish();
    return kOk;
}

// --- the image handed over by the upgrade ---------------------------------------------------------

namespace {

struct HandedImage {
    std::u16string path;
    SfsImageInfo image;
    std::uint32_t fileBytes = 0;
    bool waiting = false;
};
thread_local HandedImage* g_handed = nullptr;

// The file still has the size and the first bytes of its two blocks that the parse saw.
bool StillAsParsed(const char16_t* path, const HandedImage& handed) {
    if (GetImageFileSize(path) != handed.fileBytes) return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(os::Current().OpenFile(path, "rb"), &std::fclose);
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kBlockBytes]);
    if (!file || !block) return false;
    for (std::uint16_t b = 0; b < 2; ++b) {
        if (ReadImageFileBlock(file.get(), b, block.get(), kBlockBytes) != kOk) return false;
        const std::uint8_t* parsed = handed.image.partitions[b].header;
        const bool header = Load32(block.get()) == kSfsTagHeader;
        if (header != (Load32(parsed) == kSfsTagHeader)) return false;
        if (header && std::memcmp(block.get(), parsed, kSfsHeaderCopySize) != 0) return false;
    }
    return true;
}

}  // namespace

ScopedParsedSfsImage::ScopedParsedSfsImage(const char16_t* path, const SfsImageInfo& image, std::uint32_t fileBytes) {
    delete g_handed;
    g_handed = new (std::nothrow) HandedImage{path != nullptr ? path : u"", image, fileBytes, path != nullptr};
}

ScopedParsedSfsImage::~ScopedParsedSfsImage() {
    delete g_handed;
    g_handed = nullptr;
}

ResultCode ParseSfsImageOnce(const char16_t* path, SfsImageInfo* image) {
    HandedImage* handed = g_handed;
    if (handed != nullptr && handed->waiting && path != nullptr && handed->path == path) {
        handed->waiting = false;
        if (StillAsParsed(path, *handed)) {
            if (image != nullptr) *image = handed->image;
            return kOk;
        }
        LogMessage(LOG_SFS, "EepromPatch: the image file changed since it was parsed");
    }
    return HandleImageFile(path, image);
}

// --- guards -----------------------------------------------------------------------------------------

namespace {

// An action code: its kind (bits 8-11) and whether it names header 1 / the second targets.
struct Action {
    std::uint32_t kind;
    bool second;
};
Action Decode(std::uint32_t code) { return Action{(code >> 8) & 0xF, ((code >> 4) & 0xF) == 1}; }

// The target of a range that an action on the first or the second targets uses.
struct Target {
    std::uint32_t start, count;
};
Target TargetOf(const SfsBlockRange& range, bool second) {
    return second ? Target{range.secondTargetStart, range.secondTargetCount}
                  : Target{range.firstTargetStart, range.firstTargetCount};
}

// The image's CRC range of a partition: header 0's first block minus one, the partition size.
std::uint16_t CrcRangeStart(const SfsImageInfo& image) {
    return static_cast<std::uint16_t>(Load16(image.partitions[0].header + kSfsHeaderFirstBlock) - 1);
}

// With two partitions in the flash, a block of partition p may change only while header p is
// temporary and the other header valid: the invalidate, write, verify, validate order of the plan
// opens and closes that window. Walks the plan without touching the flash; 52 for a plan that
// writes a partition's blocks outside its window (as wrong item starts would).
ResultCode CheckPartitionWindows(const SfsUpgradePlan& plan, const SfsImageInfo& image, const SfsLayoutInfo& layout) {
    if (layout.version < kSfsPartitionedVersion || layout.partitionCount != 2) return kOk;
    const std::uint32_t first = Load16(image.partitions[0].header + kSfsHeaderFirstBlock);
    const std::uint32_t size = image.headerCount == 2 ? image.partitionSize : layout.partitionSize;
    auto partitionOf = [&](std::uint32_t block) -> int {
        if (block <= 1) return static_cast<int>(block);  // the header blocks
        if (block >= first && block < first + size) return 0;
        if (block >= first + size && block < first + 2 * size) return 1;
        return -1;  // storage and the END block belong to neither
    };
    bool temporary[2] = {false, false};
    for (std::uint32_t a = 0; a < plan.actionCount && a < kPlanMaxActions; ++a) {
        const Action action = Decode(plan.actions[a]);
        if (action.kind == 4) temporary[action.second ? 1 : 0] = true;
        if (action.kind == 3) temporary[action.second ? 1 : 0] = false;
        if (action.kind != 2) continue;
        for (std::uint32_t r = 0; r < plan.rangeCount && r < kPlanMaxRanges; ++r) {
            const Target target = TargetOf(plan.ranges[r], action.second);
            for (std::uint32_t t = target.start; t < target.start + target.count; ++t) {
                const int p = partitionOf(t);
                if (p >= 0 && !(temporary[p] && !temporary[1 - p])) {
                    LogValue(kLogSfsError, "EepromPatch: block outside its partition's window", t);
                    return kCapeSpiInvalidateFailure;
                }
            }
        }
    }
    return kOk;
}

// The partition check of the image, taken over what this run sent to the flash: a block that a
// write pass sent counts with the bytes sent, a block of the range that the plan leaves in place
// is read from the image when the header is about to be validated. A file changed under the
// upgrade fails here, before its header turns valid.
class SentPartition {
public:
    // `data` as read from the image, before a header tag was turned temporary.
    void Sent(std::uint16_t block, const std::uint8_t* data) { sent_[block] = Piece::Of(data); }

    bool Passes(const std::uint8_t* header, std::uint16_t headerBlock, std::FILE* file, std::uint16_t first,
                std::uint16_t count) {
        std::uint32_t crc = Crc32Update(kSfsCrcPreset, header, kBlockBytes);
        for (std::uint32_t j = first; j < static_cast<std::uint32_t>(first) + count; ++j) {
            Piece piece;
            if (j == headerBlock) {
                piece = Piece::Of(header);
            } else if (auto it = sent_.find(static_cast<std::uint16_t>(j)); it != sent_.end()) {
                piece = it->second;
            } else {
                if (scratch_.empty()) scratch_.resize(kBlockBytes);
                if (j >= kSfsMaxBlocks ||
                    ReadImageFileBlock(file, static_cast<std::uint16_t>(j), scratch_.data(), kBlockBytes) != kOk)
                    return false;
                piece = Piece::Of(scratch_.data());
            }
            crc = Crc32Shift(crc, piece.length) ^ piece.crc;
            if (piece.endsRange) break;
        }
        return crc == kSfsCrcResidue;
    }

private:
    struct Piece {
        std::uint32_t crc = 0;  // zero-preset register over the bytes the range takes from the block
        std::uint32_t length = 0;
        bool endsRange = false;
        static Piece Of(const std::uint8_t* block) {
            const bool padding = Load32(block) == kSfsTagPadding;  // its first 8 bytes end the range
            const std::uint32_t length = padding ? 8 : kBlockBytes;
            return Piece{Crc32Update(0, block, length), length, padding};
        }
    };
    std::map<std::uint16_t, Piece> sent_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace

// --- EepromPatch ----------------------------------------------------------------------------------

namespace {

bool Contains(const char16_t* text, const char16_t* part) {
    if (text == nullptr) return false;
    std::u16string_view t(text), p(part);
    return t.find(p) != std::u16string_view::npos;
}

}  // namespace

ResultCode DoDudurEreVoz20805::EepromPatch(std::uint32_t options, const char16_t* path, void* record) {
    if (Contains(path, u".hid")) return PatchHidImage(path);
    TransferStatus* status = static_cast<TransferStatus*>(record);
    const bool w = (options & kPatchWrite) != 0, v = (options & kPatchVerify) != 0;

    os::Current().Sleep(3000);  // the firmware settles before its flash is taken over
    SfsLayoutInfo layout;
    SfsImageInfo image;
    SfsUpgradePlan plan;
    std::FILE* file = nullptr;
    std::unique_ptr<std::uint8_t[]> block, check;
    std::uint32_t mismatches = 0;
    ResultCode rc = kOk;

    do {
        if (!w && !v) break;
        if ((rc = EepromPrepareForPatch()) != kOk) break;
        if ((rc = ParseSfsImageOnce(path, &image)) != kOk) break;
        if ((rc = SpimemInfo(&layout)) != kOk) break;
        const std::uint32_t flashSize = static_cast<std::uint32_t>(GetEepromSize());
        if (flashSize == 0xFFFFFFFFu) {
            LogMessage(kLogSfsError, "EepromPatch: unknown flash size");
            rc = kPatchConflictsEepromSize;
            break;
        }
        rc = PlanSfsUpgrade(options, &image, &layout, &plan);
        LogValue(LOG_SFS, "EepromPatch: upgrade type", plan.upgradeType);
        if (rc != kOk) break;
        for (std::uint32_t r = 0; r < plan.rangeCount; ++r) {
            const SfsBlockRange& range = plan.ranges[r];
            const std::uint32_t targets[2][2] = {{range.firstTargetStart, range.firstTargetCount},
                                                 {range.secondTargetStart, range.secondTargetCount}};
            for (const auto& target : targets) {
                if (target[1] == 0) continue;
                if (static_cast<std::uint64_t>(target[0] + target[1]) * kBlockBytes > flashSize) {
                    LogValue(kLogSfsError, "EepromPatch: out of flash", target[0] + target[1] - 1);
                    rc = kPatchConflictsEepromSize;
                }
            }
        }
        if (rc != kOk) break;
        if (w && (rc = CheckPartitionWindows(plan, image, layout)) != kOk) break;

        LogMessage(LOG_SFS, "EepromPatch: ====== opening file =========");
        file = os::Current().OpenFile(path, "rb");
        if (file == nullptr) {
            LogMessage(kLogSfsKeep, "EepromPatch::fopen");
            rc = kFileOpenError;
            break;
        }
        block.reset(new (std::nothrow) std::uint8_t[kBlockBytes]);
        if (!block) {
            LogMessage(kLogSfsKeep, "EepromPatch::malloc(SFS_BLOCKSIZE) - write");
            rc = kInsufficientMemory;
            break;
        }
        if (v) {
            check.reset(new (std::nothrow) std::uint8_t[kBlockBytes]);
            if (!check) {
                LogMessage(kLogSfsKeep, "EepromPatch::malloc(SFS_BLOCKSIZE) - verify");
                rc = kInsufficientMemory;
                break;
            }
        }

        LogValue(LOG_SFS, "EepromPatch: Configuring tunneling with step", 1024);
        std::uint32_t buffer = 4096;
        rc = SpimemOpen(&buffer, 1024);
        if (rc == kCapeCommandError) {
            LogValueChange(LOG_SFS, "EepromPatch: Configuring tunneling with buffer size snd step", 1024, 256);
            buffer = 1024;
            rc = SpimemOpen(&buffer, 256);
        }
        if (rc == kOk && w) {
            LogMessage(LOG_SFS, "EepromPatch: Unprotecting flash memory");
            rc = SpimemProtect(0);
        }
        if (rc != kOk) break;

        rc = RunSfsPlan(plan, image, file, block.get(), check.get(), w, &mismatches);
    } while (false);
    // Whatever the run did to the headers, the next plan must start from the flash as it is now.
    if (w) sfsLayoutValid = 0;

    if (w) {
        LogMessage(LOG_SFS, "EepromPatch: Protecting flash memory");
        SpimemProtect(1);
    }
    SpimemClose();
    if (v && status != nullptr) {
        status->done = GetImageFileSize(path);
        status->mismatches = mismatches;
        status->verified = 1;
        status->memoryType = 0;
    }
    if (file != nullptr && std::fclose(file) != 0) {
        LogMessage(kLogSfsKeep, "PatchEeprom::fclose");
        rc = kFileCloseError;
    }
    return rc;
}

ResultCode DoDudurEreVoz20805::RunSfsPlan(const SfsUpgradePlan& plan, const SfsImageInfo& image, std::FILE* file,
                                          std::uint8_t* block, std::uint8_t* check, bool w,
                                          std::uint32_t* mismatches) {
    const std::uint32_t temporary = SfsTemporaryTag(image);
    std::uint32_t done = 0;
    SentPartition sent[2];
    auto readWord = [this](std::uint32_t address, std::uint32_t* word) {
        std::uint8_t b[4] = {};
        ResultCode rc = SpimemRead(address, 4, b, 4, 0);
        *word = Load32(b);
        return rc;
    };

    for (std::uint32_t a = 0; a < plan.actionCount && a < kPlanMaxActions; ++a) {
        const Action action = Decode(plan.actions[a]);
        const std::uint32_t kind = action.kind;
        const bool one = action.second;
        ResultCode rc = kOk;
        if (kind == 4) {  // invalidate header h: only while the other header is valid
            const std::uint32_t h = one ? 1 : 0;
            std::uint32_t word = 0;
            if (readWord((1 - h) * kBlockBytes, &word) != kOk || word != kSfsTagHeader) {
                LogValue(LOG_SFS, "EepromPatch: Read ACT_INVALIDATE failed", word);
                return kCapeSpiInvalidateFailure;
            }
            LogValue(LOG_SFS, "EepromPatch: invalidating header", h);
            LogValue(LOG_SFS, "EepromPatch: invalidating magic", temporary);
            if ((rc = ReadImageFileBlock(file, static_cast<std::uint16_t>(h), block, kBlockBytes)) != kOk) return rc;
            Store32(block, temporary);
            LogValue(LOG_SFS, "EepromPatch: writing block", h);
            SpimemWriteBlock(h, block, kBlockBytes, 0);
            if (readWord(h * kBlockBytes, &word) != kOk || word != temporary) {
                LogValue(LOG_SFS, "EepromPatch: write magic failed", word);
                return kCapeSpiWriteFailure;
            }
        } else if (kind == 3) {  // validate header h
            const std::uint32_t h = one ? 1 : 0;
            LogValue(LOG_SFS, "EepromPatch: validating header", h);
            if ((rc = ReadImageFileBlock(file, static_cast<std::uint16_t>(h), block, kBlockBytes)) != kOk) return rc;
            if (!sent[h].Passes(block, static_cast<std::uint16_t>(h), file, CrcRangeStart(image), image.partitionSize)) {
                LogValue(kLogSfsError, "EepromPatch: partition check of the written blocks failed", h);
                return kCapeInvalidImage;
            }
            LogValue(LOG_SFS, "EepromPatch: writing block", h);
            SpimemWriteBlock(h, block, kBlockBytes, 0);
            std::uint32_t word = 0;
            if (readWord(h * kBlockBytes, &word) != kOk || word != kSfsTagHeader) {
                LogValue(LOG_SFS, "EepromPatch: write SFS_ACT_VALIDATE failed", word);
                return kCapeSpiValidateFailure;
            }
        } else if (kind == 2 || kind == 1) {  // write or verify the ranges' selected targets
            for (std::uint32_t r = 0; r < plan.rangeCount && r < kPlanMaxRanges; ++r) {
                const SfsBlockRange& range = plan.ranges[r];
                const auto [start, count] = TargetOf(range, one);
                if (count == 0) continue;
                for (std::uint32_t k = 0; k < range.sourceCount; ++k) {
                    const std::uint32_t j = range.sourceStart + k, t = start + k;
                    if ((rc = ReadImageFileBlock(file, static_cast<std::uint16_t>(j), block, kBlockBytes)) != kOk)
                        return rc;
                    if (kind == 2) sent[one ? 1 : 0].Sent(static_cast<std::uint16_t>(j), block);
                    // A header goes in temporary until its partition is complete.
                    if (w && j <= 1 && Load32(block) == kSfsTagHeader) {
                        BlockLine("EepromPatch: marking header as temp", j);
                        Store32(block, temporary);
                    }
                    if (kind == 2) {
                        BlockLine("EepromPatch: writing block", t);
                        rc = SpimemWriteBlock(t, block, kBlockBytes, 0);
                    } else {
                        BlockLine("EepromPatch: reading block", t);
                        if (!spiFlashSupported) {
                            rc = kInvalidOperation;
                        } else if ((rc = SpimemRead(t * kBlockBytes, kBlockBytes, check, kBlockBytes, 0)) == kOk) {
                            BlockLine("EepromPatch: verifying block", t);
                            const int cmp = std::memcmp(block, check, kBlockBytes);
                            if (cmp != 0) {
                                ++*mismatches;
                                LogValue(kLogSfsError, "EepromPatch: verification failed", static_cast<std::uint32_t>(cmp));
                                if (w) rc = kPatchVerifyFailed;
                            }
                        }
                    }
                    if (rc == kOk) {
                        done += kBlockBytes;
                        if (progressCallback != nullptr && progressCallback(callbackContext, done, nullptr) != 0)
                            rc = kAborted;
                    }
                    if (rc != kOk) return rc;
                }
            }
        }
    }
    return kOk;
}

// --- the ".hid" path --------------------------------------------------------------------------------

namespace {
constexpr std::uint32_t kHidHeaderBytes = 32;
constexpr std::uint32_t kHidChunkBytes = 32;
}  // namespace

ResultCode DoDudurEreVoz20805::PatchHidImage(const char16_t* path) {
    const std::uint32_t size = GetImageFileSize(path);
    std::FILE* file = os::Current().OpenFile(path, "rb");
    if (file == nullptr) return kFileOpenError;

    std::uint8_t header[kHidHeaderBytes] = {};
    const std::size_t got = std::fread(header, 1, sizeof header, file);
    const std::uint32_t vid = Load32(header), pid = Load32(header + 4), type = Load32(header + 8);
    const std::uint32_t signature = Load32(header + 12), crc = Load32(header + 16);
    if (got == sizeof header) {
        char line[160];
        std::snprintf(line, sizeof line, "hid_header: vid = 0x%x, pid = 0x%x, fw_update_type = %d,\n", vid, pid,
                      static_cast<int>(type));
        LogMessage(LOG_DETAIL, line);
        LogValueChange(LOG_DETAIL, "fw_signature ,crc_value = ", signature, crc);
    }
    ResultCode rc = Send(cape::Header(0x0C8, 5), cape::kSystemModule, {vid, pid, type, signature, crc});
    if (rc == kOk) {
        LogMessage(LOG_CON, "DoDudurEreVoz3198x::FwUpdateStart()");
        LogMessage(LOG_DETAIL, "Device is ready for firmware upgrade \n");
    } else {
        LogMessage(LOG_ERROR, "Device is not ready for firmware upgrade \n");
        std::fclose(file);
        return rc;
    }

    std::uint32_t sent = 0;
    for (;;) {
        std::uint8_t data[kHidChunkBytes] = {};
        const std::uint32_t n = static_cast<std::uint32_t>(std::fread(data, 1, sizeof data, file));
        if (n == 0) {
            LogMessage(LOG_ERROR, " read file error \n");
            break;
        }
        // A last piece of 1 to 3 bytes travels in a zero-padded word rather than being dropped.
        const std::uint32_t words = (n + 3) / 4;
        cape::Frame f = cape::Frame::Make(cape::Header(0x0C9, words), cape::kSystemModule, {});
        for (std::uint32_t i = 0; i < words; ++i) f.words[2 + i] = Load32(data + 4 * i);
        rc = SendFrame(f, nullptr, nullptr);
        sent += n;
        if (progressCallback != nullptr && progressCallback(callbackContext, sent, nullptr) != 0) rc = kAborted;
        if (sent == size - kHidHeaderBytes) {
            LogMessage(LOG_DETAIL, "The whole image has been written \n");
            break;
        }
        if (rc != kOk) {
            std::fclose(file);
            return rc;
        }
    }
    if (rc == kOk) rc = Send(cape::Header(0x0CA, 0), cape::kSystemModule, {});
    std::fclose(file);
    return rc;
}

}  // namespace quillon
