// SPDX-License-Identifier: MIT
#include "firmware/upgrade.h"

#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "firmware/ptc_container.h"
#include "firmware/sfs_program.h"
#include "formats/sfs_image.h"
#include "hid/device.h"
#include "hid/device_base.h"
#include "hid/interfaces.h"
#include "hid/patch_state.h"
#include "os/os.h"
#include "os/utf.h"

namespace quillon {

namespace {

// Written by the upgrading thread, read by ReadUpdateStatus on another: single 32-bit stores.
std::atomic<std::uint32_t> g_percentage{0};
std::atomic<std::uint32_t> g_errorTotal{0};
std::atomic<std::uint32_t> g_lastPosition{0};
std::atomic<std::uint32_t> g_wrapOffset{0};
std::atomic<std::uint32_t> g_totalBytes{0};

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::uint32_t kStatusRecordSize = 1316;

}  // namespace

bool Contains(const std::u16string& text, const char16_t* part) { return text.find(part) != std::u16string::npos; }

std::u16string AsciiUpperCase(const std::u16string& text) {
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

std::u16string NarrowPathToWide(const char* path) {
    if (path == nullptr || *path == 0) return {};
    os::Os& o = os::Current();
    const int units = o.MultiByteToWideChar(path, -1, nullptr, 0);
    if (units > 0) {
        std::u16string wide(static_cast<std::size_t>(units), u'\0');
        if (o.MultiByteToWideChar(path, -1, wide.data(), units) == units) {
            wide.resize(static_cast<std::size_t>(units - 1));  // without the terminator
            return wide;
        }
    }
    return os::Utf16FromUtf8(path, std::strlen(path));  // the platform could not convert
}

void ResetUpgradeProgress(std::uint32_t totalBytes) {
    g_percentage.store(0, kRelaxed);
    g_errorTotal.store(0, kRelaxed);
    g_lastPosition.store(0, kRelaxed);
    g_wrapOffset.store(0, kRelaxed);
    g_totalBytes.store(totalBytes, kRelaxed);
}

UpgradeProgressState UpgradeProgressSnapshot() {
    return {g_percentage.load(kRelaxed), g_errorTotal.load(kRelaxed), g_lastPosition.load(kRelaxed),
            g_wrapOffset.load(kRelaxed), g_totalBytes.load(kRelaxed)};
}

std::int32_t UpgradeProgressCallback(std::uintptr_t, std::uint32_t position, TransferStatus* record) {
    const std::uint32_t last = g_lastPosition.load(kRelaxed);
    if (position < last) {
        // A device that counts each pass from 0 again (write, then verify): the later pass
        // continues where the first one ended.
        if (g_wrapOffset.load(kRelaxed) == 0) g_wrapOffset.store(last, kRelaxed);
        position += g_wrapOffset.load(kRelaxed);
    }
    g_lastPosition.store(position, kRelaxed);
    const std::uint32_t total = g_totalBytes.load(kRelaxed);
    // Computed wide so that large images cannot wrap it; an empty total reports 100 once work is done.
    const std::uint64_t percent = total != 0 ? static_cast<std::uint64_t>(position) * 100 / total : (position ? 100 : 0);
    g_percentage.store(static_cast<std::uint32_t>(percent), kRelaxed);
    if (record != nullptr && record->verified != 0) g_errorTotal.fetch_add(record->mismatches, kRelaxed);
    return 0;
}

std::uint32_t ReadUpgradeStatus(std::uint16_t* status) {
    const std::uint32_t errors = g_errorTotal.load(kRelaxed);
    if (status != nullptr) {
        status[0] = static_cast<std::uint16_t>(g_percentage.load(kRelaxed));
        status[1] = static_cast<std::uint16_t>(errors);
    }
    return errors;
}

ResultCode UpgradeDevice(IDoDudurEreVoz* device, const HidInterfaceInfo& record, const char16_t* path) {
    const std::u16string wide = path != nullptr ? std::u16string(path) : std::u16string();
    if (device == nullptr) return kDeviceNotFound;
    // Containers split for this upgrade (by the analysis or by the device's patch) end with it;
    // a patch file is read once for the analysis here and the device's passes.
    ScopedPatchRecords records;
    ScopedTemporaryPatchFiles temporaries;
    TransferStatus status;
    status.size = kStatusRecordSize;
    const std::u16string upper = AsciiUpperCase(wide);
    std::optional<ScopedParsedSfsImage> handed;

    if (record.deviceType == kDeviceTypeVA20805) {
        if (!Contains(upper, u".SFS")) return kPatchWrongDevice;
        const std::uint32_t fileBytes = GetImageFileSize(wide.c_str());
        ResetUpgradeProgress(fileBytes);
        // Each check that fails leaves the total at the file size; the patch itself reports it.
        SfsImageInfo image;
        SfsLayoutInfo layout;
        SfsUpgradePlan plan;
        const bool parsed = HandleImageFile(wide.c_str(), &image) == kOk;
        if (parsed) handed.emplace(wide.c_str(), image, fileBytes);  // the patch below takes it instead of a second parse
        bool sized = parsed && device->EepromPrepareForPatch() == kOk;
        if (sized) {
            if (ICxAudioBase* found = device->QueryInterface("IDoDudurEreVozSpimem")) {
                auto* spimem = static_cast<IDoDudurEreVozSpimem*>(found);
                sized = spimem->SpimemInfo(&layout) == kOk;
                spimem->Release();
            }
        }
        if (sized) {
            const std::int32_t flash = device->GetEepromSize();
            sized = !(flash != -1 && static_cast<std::uint64_t>(image.sfsSize) * kSfsBlockSize >
                                         static_cast<std::uint32_t>(flash));
        }
        if (sized) sized = PlanSfsUpgrade(kPatchWrite | kPatchVerify, &image, &layout, &plan) == kOk;
        if (sized) g_totalBytes.store(static_cast<std::uint32_t>(plan.totalBlocks) * kSfsBlockSize, kRelaxed);
    } else {
        if (!Contains(upper, u".PTC")) return kPatchWrongDevice;
        DoDudurEreVozice* reader = new (std::nothrow) DoDudurEreVozice();
        if (reader == nullptr) return kFileOpenError;
        S37FileStats stats;
        ResultCode rc = reader->ReadPatchFileInfo(wide.c_str(), &stats, 0, nullptr);
        // A container that parses is sized by the partitions the device will take of it, so
        // that the percentage ends at 100 when it takes one of two.
        PtcPartitions partitions;
        if (rc == kOk && Contains(upper, u".XPTC") && DevicePtcPartitions(*device, 0, &partitions) == kOk)
            rc = AnalysePatchFile(*reader, wide.c_str(), &stats, 0, nullptr, &partitions);
        reader->Destroy(kDestroyDelete);
        if (rc != kOk) return rc;
        ResetUpgradeProgress(stats.payloadBytes);
    }

    device->SetProgressCallback(0, &UpgradeProgressCallback);
    const ResultCode rc = device->EepromPatch(kPatchWrite | kPatchVerify, wide.c_str(), &status);
    device->SetProgressCallback(0, nullptr);
    return rc;
}

}  // namespace quillon
