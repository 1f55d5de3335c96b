// SPDX-License-Identifier: MIT
#include "firmware/ptc_container.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/log.h"
#include "firmware/upgrade.h"
#include "hid/device_base.h"
#include "hid/patch_state.h"
#include "os/os.h"

namespace quillon {
namespace {

constexpr std::uint32_t kPieceBufferSize = 259;  // 258 characters per read
constexpr std::uint32_t kWindowsDirectoryLimit = 260;
// The RU2070v's EepromPatch tests this same byte for 'P' after writing a patch of file type 1, and
// zeroes it when found.
constexpr std::uint32_t kPartitionByteAddress1 = 20;
constexpr std::uint32_t kPartitionByteAddress2 = 369;
constexpr std::uint8_t kPatchedMark = 'P';
constexpr int kNameAttempts = 16;

// The result of fclose is dropped here, which suits the input file. The output file is released
// and closed by hand, where the result counts.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Only the piece is converted to upper case, so the tag must be passed in upper case. It may stand
// anywhere in the piece: "  <ptc>" matches <PTC>, while </PTC> does not because of its slash.
bool HasTag(const char* piece, const char* tag) {
    char upper[kPieceBufferSize];
    std::size_t n = 0;
    for (; piece[n] != '\0' && n + 1 < sizeof upper; ++n)
        upper[n] = piece[n] >= 'a' && piece[n] <= 'z' ? static_cast<char>(piece[n] - 'a' + 'A') : piece[n];
    upper[n] = '\0';
    return std::strstr(upper, tag) != nullptr;
}

// The system's entropy source, or null where there is none.
std::unique_ptr<std::random_device> OpenEntropySource() {
#if defined(__GLIBCXX__) && !defined(_WIN32)
    // libstdc++ draws from the RDSEED instruction by default, which takes tens of microseconds
    // a draw on some (virtual) machines; the kernel's generator is as unpredictable and quick.
    try {
        return std::make_unique<std::random_device>("/dev/urandom");
    } catch (...) {
    }
#endif
    try {
        return std::make_unique<std::random_device>();
    } catch (...) {
        return nullptr;
    }
}

// 64 bits for a name nobody can guess: the system's entropy where it has some, mixed with the
// clock and a counter so that two names in a row always differ.
std::uint64_t UnpredictableNumber() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t value = 0;
    {
        // Opened once: opening the source costs more than drawing from it.
        static std::mutex lock;
        static const std::unique_ptr<std::random_device> device = OpenEntropySource();
        std::lock_guard<std::mutex> hold(lock);
        if (device) {
            try {
                value = static_cast<std::uint64_t>((*device)()) << 32 ^ (*device)();
            } catch (...) {
            }
        }
    }
    std::int64_t ticks = 0;
    os::Current().QueryPerformanceCounter(&ticks);
    value ^= static_cast<std::uint64_t>(ticks) * 0x9E3779B97F4A7C15ull;
    value ^= (counter.fetch_add(1) + 1) * 0xC2B2AE3D27D4EB4Full;
    return value;
}

std::u16string TemporaryName(const std::u16string& folder) {
    // The name takes 26 characters and a terminator: 6 for the prefix, 16 hexadecimal digits and 4
    // for the extension.
    char name[40];
    std::snprintf(name, sizeof name, "\\temp-%016llx.ptc", static_cast<unsigned long long>(UnpredictableNumber()));
    return folder + std::u16string(name, name + std::strlen(name));
}

// Creates the TEMP folder of the Windows directory (as it may be missing) and a new file in it.
File CreateTemporaryFile(std::u16string* path) {
    os::Os& o = os::Current();
    char windows[kWindowsDirectoryLimit + 1] = {};
    const std::uint32_t length = o.GetWindowsDirectory(windows, sizeof windows);
    if (length == 0 || length > kWindowsDirectoryLimit) return nullptr;
    const std::string folder = std::string(windows, length) + "\\TEMP";
    o.CreateDirectory(folder.c_str());  // present already, or the file creation reports it
    const std::u16string wideFolder = NarrowPathToWide(folder.c_str());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        *path = TemporaryName(wideFolder);
        // The length is checked here because SplitPtcPartitions copies the finished path to its
        // caller without a check of its own.
        if (path->size() > kPatchPathLimit) return nullptr;
        if (File file{o.CreateNewFile(path->c_str())}) return file;
        // Only a name already in use is worth another attempt; other errors end the search at
        // once.
        if (o.GetLastError() != os::err::kFileExists) return nullptr;
    }
    return nullptr;
}

// Both callers have closed the file by now, which matters on Windows, where an open file may
// refuse deletion. The loop ends right after the erase, as that invalidates the iterator.
void Discard(const std::u16string& path) {
    os::Current().DeleteFile(path.c_str());
    auto& files = ProcessPatchState().temporaryFiles;
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (*it == path) {
            files.erase(it);
            break;
        }
    }
}

}  // namespace

ResultCode SplitPtcPartitions(const char16_t* source, char16_t* temporaryPath, PtcPartitions copy) {
    if (!source || !temporaryPath) return kInvalidPatchFile;
    File in{os::Current().OpenFile(source, "r")};
    if (!in) return kInvalidPatchFile;
    std::u16string path;
    File out = CreateTemporaryFile(&path);
    if (!out) {
        LogMessage(LOG_S37 | LOG_ERROR, "SplitPtcContainer(temporary file)");
        return kInvalidPatchFile;
    }
    ProcessPatchState().temporaryFiles.push_back(path);

    // The state changes once per piece, so <PTC> is looked for from the piece after the partition
    // tag. Tag lines are not copied: <PARTITION1>, <PTC>, one S line and </PTC> give a copied
    // count of 1 when the first partition is wanted.
    enum class State { kOutside, kWaiting1, kWaiting2, kInside1, kInside2 } state = State::kOutside;
    std::uint32_t copied = 0;
    bool writeFailed = false;
    char piece[kPieceBufferSize];
    while (std::fgets(piece, sizeof piece, in.get())) {
        switch (state) {
            case State::kOutside:
                if (HasTag(piece, "<PARTITION2>")) state = State::kWaiting2;
                else if (HasTag(piece, "<PARTITION1>")) state = State::kWaiting1;
                break;
            case State::kWaiting1:
            case State::kWaiting2:
                if (HasTag(piece, "<PTC>")) state = state == State::kWaiting1 ? State::kInside1 : State::kInside2;
                break;
            case State::kInside1:
            case State::kInside2:
                if (HasTag(piece, "</PTC>")) {
                    state = State::kOutside;
                } else if (state == State::kInside1 ? copy.first : copy.second) {
                    writeFailed |= std::fputs(piece, out.get()) < 0;
                    ++copied;
                }
                break;
        }
    }
    // fgets returns null both at the end and on an error; ferror tells them apart.
    const bool readFailed = std::ferror(in.get()) != 0;
    // release() hands over the pointer so that the file is closed just once. Closing writes out
    // buffered lines, so its failure counts as a failed write.
    writeFailed |= std::fclose(out.release()) != 0;
    // A container that could not be read or written whole is refused rather than half applied.
    if (copied == 0 || readFailed || writeFailed) {
        Discard(path);
        return kInvalidPatchFile;
    }
    std::memcpy(temporaryPath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return kOk;
}

namespace {

// With only the first partition marked, the choice is {false, true}; with only the second, {true,
// false}. Without a device both marks stay false, which selects both partitions.
ResultCode ChoosePartitions(IDoDudurEreVoz* device, std::uint32_t options, PtcPartitions* copy) {
    bool patched1 = false, patched2 = false;
    ResultCode deviceResult = kOk;
    if (device) {
        std::uint8_t mark = 0;
        if (device->ReadMemory(kPartitionByteAddress1, 1, &mark, 1, nullptr) == kOk) patched1 = mark == kPatchedMark;
        mark = 0;
        deviceResult = device->ReadMemory(kPartitionByteAddress2, 1, &mark, 1, nullptr);
        if (deviceResult == kOk) patched2 = mark == kPatchedMark;
    }
    if (options & kPtcAllPartitionsOptions) patched1 = patched2 = true;
    // Neither or both marked: both partitions; otherwise the one not yet patched.
    *copy = PtcPartitions{patched2 || !patched1, patched1 || !patched2};
    return deviceResult;
}

}  // namespace

ResultCode DevicePtcPartitions(IDoDudurEreVoz& device, std::uint32_t options, PtcPartitions* choice) {
    return ChoosePartitions(&device, options, choice);
}

// The split runs before the device's result is looked at, so an unusable container is reported
// ahead of a failed read of the mark.
ResultCode SplitPtcContainer(IDoDudurEreVoz& device, const char16_t* source, char16_t* temporaryPath,
                             std::uint32_t options, bool consultDevice) {
    PtcPartitions copy;
    const ResultCode deviceResult = ChoosePartitions(consultDevice ? &device : nullptr, options, &copy);
    if (ResultCode rc = SplitPtcPartitions(source, temporaryPath, copy); rc != kOk) return rc;
    if (deviceResult != kOk) Discard(temporaryPath);  // nobody receives the path
    return deviceResult;
}

ResultCode AnalysePatchFile(IDoDudurEreVoz& analyser, const char16_t* path, S37FileStats* stats,
                            std::uint32_t options, char16_t* outputPath, const PtcPartitions* forced) {
    const std::u16string given = path ? std::u16string(path) : std::u16string();
    if (given.size() > kPatchPathLimit) return kInvalidPatchFile;
    // A container's temporary file lives as long as this call, unless the caller asked for its
    // path to apply the same lines afterwards.
    ScopedTemporaryPatchFiles temporaries;
    std::u16string working = given;
    // The extension is matched without regard to case and anywhere in the path.
    if (Contains(AsciiUpperCase(given), u".XPTC")) {
        char16_t temporary[kPatchPathUnits] = {};
        // Unless partitions are forced, the device's marks are consulted only when the caller
        // wants the path back; a pure analysis covers both partitions.
        const ResultCode rc = forced ? SplitPtcPartitions(given.c_str(), temporary, *forced)
                                     : SplitPtcContainer(analyser, given.c_str(), temporary, options, outputPath != nullptr);
        if (rc != kOk) return rc;
        working = temporary;
    } else if (!stats) {
        return kNullPointer;
    }
    if (outputPath) std::memcpy(outputPath, working.c_str(), (working.size() + 1) * sizeof(char16_t));
    // Options of 0 ask for neither write nor verify.
    const ResultCode rc = analyser.ApplyPatch(0, 0, path ? working.c_str() : nullptr, nullptr, 0, stats);
    // A count of 2 is reported as 1, while 0 and 1 stay as they are.
    if (rc == kOk && stats && stats->magicCount > 1) --stats->magicCount;
    // After a failed analysis the file is not kept, although outputPath has already been filled
    // in; callers must check the result before using the path.
    if (rc == kOk && outputPath) temporaries.Keep();
    return rc;
}

ResultCode DoDudurEreVozice::ReadPatchFileInfo(const char16_t* path, S37FileStats* stats, std::uint32_t options,
                                               char16_t* outputPath) {
    // The object serves as its own analyser, and with nothing forced its marks and the options
    // decide the partitions.
    return AnalysePatchFile(*this, path, stats, options, outputPath, nullptr);
}

}  // namespace quillon
