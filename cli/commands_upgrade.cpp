// SPDX-License-Identifier: MIT
// upgrade FILE: UpgradeFirmware on one thread, the progress read with ReadUpdateStatus on this one
//   and drawn on standard error (a bar on a terminal, plain lines otherwise).
// flash info: the open headset's flash size, identification and layout record.
// sfs build OUT [options] / sfs info FILE: synthetic SFS images and what the parser finds in one.
#ifdef _WIN32
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/open_device.h"
#include "base/result_codes.h"
#include "cape/cape_protocol.h"
#include "hid/interfaces.h"
#include "cli/cli.h"
#include "formats/sfs_builder.h"
#include "formats/sfs_image.h"
#include "firmware/upgrade.h"
#include "hid/device.h"
#include "quillon/quillon.h"
#include "sim/models/cape_spi_flash.h"

namespace quillon::cli {

// The test is on standard error because the progress is drawn there, so sending standard output to
// a file or pipe leaves the bar in place.
bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

namespace {

// Upper case digits without padding, so 196608 gives "0x30000". The longest result, "0xFFFFFFFF",
// fits the buffer with room to spare.
std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// Units are powers of 1024, and the count is a double so that rates can be passed as well as
// sizes: 1536 gives "1.5 KiB", while 1000 stays "1000 B".
std::string Bytes(double n) {
    char text[32];
    if (n >= 1 << 20) std::snprintf(text, sizeof text, "%.1f MiB", n / (1 << 20));
    else if (n >= 1 << 10) std::snprintf(text, sizeof text, "%.1f KiB", n / (1 << 10));
    else std::snprintf(text, sizeof text, "%.0f B", n);
    return text;
}

// Minutes are not carried into hours, so 3725 seconds reads "62:05". Seconds are rounded to the
// nearest, which makes 59.6 "1:00". The range check comes before the cast, so a huge estimate from
// a very low rate never reaches the conversion to long.
std::string Clock(double seconds) {
    if (seconds < 0 || seconds > 359999) return "--:--";
    const long s = static_cast<long>(seconds + 0.5);
    char text[24];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Why FILE cannot be an SFS image by its size alone, empty when it may be one: an image is whole
// blocks of 4096 bytes, at most 4096 of them.
std::string SfsSizeProblem(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return {};  // told by InputFileProblem
    if (size == 0) return path + " is empty";
    if (size % kSfsBlockSize != 0)
        return path + " is truncated at " + std::to_string(size) + " bytes (an SFS image is whole blocks of 4096 bytes)";
    if (size / kSfsBlockSize > kSfsMaxBlocks)
        return path + " is too large for an SFS image: " + std::to_string(size) + " bytes, the format holds at most " +
               std::to_string(std::uintmax_t{kSfsMaxBlocks} * kSfsBlockSize) + " (4096 blocks of 4096 bytes)";
    return {};
}

bool NamesSfsImage(const std::string& path) {
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find(".SFS") != std::string::npos;  // as the upgrade entry tells the kinds apart
}

bool OpenOrReport(Context& context) {
    const std::uint32_t opened = openDevice(context.options.vendorId, context.options.productId);
    if (opened == kOk) return true;
    Failure(context, "openDevice", opened);
    return false;
}

}  // namespace

std::size_t TerminalWidth() {
#ifndef _WIN32  // (a Windows console is at least 80 wide unless COLUMNS says otherwise)
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    if (const char* columns = std::getenv("COLUMNS")) {
        std::uint32_t n = 0;
        if (ParseNumber(columns, 10000, &n) && n > 0) return n;
    }
    return 80;
}

// One progress line: percent, bytes, rate, time left; the bar takes what the width leaves.
std::string ProgressLine(std::uint32_t percent, std::uint32_t done, std::uint32_t total, double elapsed, bool bar,
                         std::size_t width) {
    const std::uint32_t shown = std::min<std::uint32_t>(percent, 100);
    char text[160];
    if (total == 0) {
        // Nothing measured yet: no "0 B / 0 B".
        std::snprintf(text, sizeof text, "%3u%%", shown);
    } else {
        const double rate = elapsed > 0 ? done / elapsed : 0;
        const double left = rate > 0 && total > done ? (total - done) / rate : 0;
        std::snprintf(text, sizeof text, "%3u%%  %s / %s  %s/s  left %s", shown, Bytes(done).c_str(), Bytes(total).c_str(),
                      Bytes(rate).c_str(), Clock(left).c_str());
    }
    std::string line = text;
    const std::size_t room = width > 1 ? width - 1 : 0;  // the last column would wrap on some terminals
    if (bar && room >= line.size() + 13) {
        const std::size_t cells = std::min<std::size_t>(30, room - line.size() - 3);
        const std::size_t filled = shown * cells / 100;
        line = "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "] " + line;
    }
    if (line.size() > room) line.resize(room);
    return line;
}

std::string ProgressLine(std::uint32_t percent, std::uint32_t done, std::uint32_t total, double elapsed, bool bar) {
    return ProgressLine(percent, done, total, elapsed, bar, bar ? TerminalWidth() : 1000);
}

namespace {

// One line over the file system's blocks: headers (h, the active one H), the two partitions (a
// and b, the active one in capitals), the storage area (s) and the rest (.). A character that
// stands for several blocks shows the kind of the first, in capitals when one of them is active.
std::string FlashMap(const SfsLayoutInfo& layout) {
    const std::uint32_t blocks = layout.sfsSize;
    // With no blocks the width below would be 0 and the next division would fail. The caller
    // prints the empty string as nothing.
    if (blocks == 0) return "";
    const std::uint32_t width = std::min<std::uint32_t>(blocks, 80);
    // Rounded up so that the map never exceeds 80 characters: 1000 blocks give 13 per character
    // and 77 characters, where 12 would need 84.
    const std::uint32_t perCell = (blocks + width - 1) / width;
    const bool partitioned = layout.layout == 2 && layout.partitionCount == 2;
    // The order of the tests matters: headers come first, then storage, then partitions, so a
    // block that falls in both storage and a partition shows as storage.
    auto kind = [&](std::uint32_t block) {
        // Blocks 0 and 1 are the headers and their number is compared directly with the active
        // partition; later blocks are first turned into a partition index. With a partition size
        // of 100, blocks 2 to 101 give 0 and 102 to 201 give 1. The lower bound of 1 prevents a
        // division by zero.
        const bool active = (block < 2 ? block : (block - 2) / std::max<std::uint32_t>(layout.partitionSize, 1)) ==
                            layout.activePartition;
        if (block < 2) return active ? 'H' : 'h';
        // Storage is counted back from the end of the file system. The cap keeps the unsigned
        // subtraction from wrapping when the record claims more storage than there are blocks.
        if (block >= blocks - std::min<std::uint32_t>(layout.storageSize, blocks)) return 's';
        // A partition size of 0 makes this range empty for the blocks that get here, so the
        // division on the next line is not reached with a zero divisor.
        if (partitioned && block < 2 + 2u * layout.partitionSize)
            return static_cast<char>((block - 2) / layout.partitionSize == 0 ? (active ? 'A' : 'a') : (active ? 'B' : 'b'));
        return '.';
    };
    std::string map;
    for (std::uint32_t block = 0; block < blocks; block += perCell) {
        char cell = kind(block);
        // Only the capital of the same letter may replace the first block's kind. If partition 1
        // is active, a character covering both headers starts as h and becomes H; one that starts
        // in an inactive a and runs into an active B stays a.
        for (std::uint32_t b = block; b < std::min(block + perCell, blocks); ++b)
            if (kind(b) == std::toupper(cell)) cell = kind(b);
        map += cell;
    }
    // The factor 4 turns blocks into KiB. The spaces after the line break line the legend up under
    // the map.
    return "Flash map: [" + map + "]\n           " + std::to_string(perCell * 4) +
           " KiB per character: H/h headers, A/a and B/b partitions (capitals: active), s storage\n";
}

}  // namespace

int CommandUpgrade(Context& context) {
    if (context.options.arguments.size() != 1) return Usage(context, "upgrade takes one image FILE");
    const std::string path = context.options.arguments[0];
    // The library's code for a file it cannot use says little about why (31, "conflict with
    // EEPROM size", for a missing image): the tool says what is wrong and leaves the device alone.
    std::string problem = InputFileProblem(path);
    if (problem.empty() && NamesSfsImage(path)) problem = SfsSizeProblem(path);
    if (!problem.empty()) {
        context.err << "upgrade: " << problem << "\n";
        return kExitFileFailure;
    }
    if (!OpenOrReport(context)) return kExitDeviceFailure;
    const std::uint32_t result = UpgradeWithProgress(context, [&] { return UpgradeFirmware(path.c_str()); });

    std::uint16_t status[2] = {};
    const std::uint32_t errors = ReadUpdateStatus(status);
    if (context.options.json) {
        PrintJson(context, Json::MakeObject()
                               .Set("result", ErrorJson(result))
                               .Set("percent", static_cast<std::uint32_t>(status[0]))
                               .Set("verifyErrors", errors));
    } else {
        (result == kOk ? context.out : context.err) << "upgrade: " << ErrorText(result) << "\n";
    }
    closeDevice();
    return result == kOk ? kExitOk : kExitDeviceFailure;
}

std::uint32_t UpgradeWithProgress(Context& context, const std::function<std::uint32_t()>& upgrade) {
    const bool terminal = StderrIsTerminal() && !context.options.json;
    // The worker says when it is done, so the tool ends the moment the upgrade does; meanwhile
    // the progress is read ten times a second.
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool finished = false;
    std::uint32_t result = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        const std::uint32_t code = upgrade();
        std::lock_guard lock(doneMutex);
        result = code;
        finished = true;
        doneSignal.notify_one();
    });
    // Not a terminal: a plain line at most once a second while it runs, and the end once.
    std::optional<std::chrono::steady_clock::time_point> lastLine;
    std::string lastText;
    auto draw = [&](bool end) {
        std::uint16_t status[2] = {};
        ReadUpdateStatus(status);
        const UpgradeProgressState s = UpgradeProgressSnapshot();
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (terminal) {
            // Padded to the width: a shorter line leaves nothing of the one before.
            const std::size_t width = TerminalWidth();
            std::string line = ProgressLine(status[0], s.lastPosition, s.totalBytes, elapsed, true, width);
            if (width > 1 && line.size() < width - 1) line.append(width - 1 - line.size(), ' ');
            context.err << "\r" << line << std::flush;
        } else if (!context.options.json && (!lastLine || now - *lastLine >= std::chrono::seconds(1) || end)) {
            // The same percentage again says nothing new.
            const std::string line = ProgressLine(status[0], s.lastPosition, s.totalBytes, elapsed, false);
            if (lastLine && line.compare(0, 4, lastText, 0, 4) == 0) return;
            context.err << line << "\n";
            lastLine = now;
            lastText = line;
        }
    };
    for (std::unique_lock lock(doneMutex); !finished;) {
        lock.unlock();
        draw(false);
        lock.lock();
        doneSignal.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; });
    }
    worker.join();
    draw(true);
    if (terminal) context.err << "\n";
    return result;
}

int CommandFlash(Context& context) {
    if (context.options.arguments.size() != 1 || context.options.arguments[0] != "info")
        return Usage(context, "flash takes: info");
    if (!OpenOrReport(context)) return kExitDeviceFailure;
    IDoDudurEreVoz* device = CurrentDevice();
    ICxAudioBase* found = device->QueryInterface("IDoDudurEreVozSpimem");
    if (found == nullptr) {
        context.err << "flash info: the device has no SPI flash: " << ErrorText(kInvalidOperation) << "\n";
        closeDevice();
        return kExitDeviceFailure;
    }
    auto* spimem = static_cast<IDoDudurEreVozSpimem*>(found);
    const std::uint32_t size = spimem->SpimemSize();
    // The identification itself, as the firmware reports it.
    std::uint32_t id = 0;
    bool haveId = false;
    if (ICxAudioBase* cmd = device->QueryInterface("IDoDudurEreVozSendCmd")) {
        cape::Frame request = cape::Frame::Make(cape::Header(0x10B, 2), cape::kSystemModule, {0, 0});
        std::uint8_t out[cape::kFrameBytes], in[cape::kFrameBytes];
        request.ToBytes(out);
        if (static_cast<IDoDudurEreVozSendCmd*>(cmd)->SendCommand(out, in, nullptr) == kOk) {
            id = cape::Frame::FromBytes(in).payload(0);
            haveId = true;
        }
        cmd->Release();
    }
    SfsLayoutInfo layout;
    const ResultCode rc = spimem->SpimemInfo(&layout);
    spimem->SpimemClose();
    spimem->Release();

    const struct {
        const char* label;
        const char* key;
        std::uint32_t value;
    } fields[] = {{"Version", "version", layout.version},
                  {"Layout", "layout", layout.layout},
                  {"Partitions", "partitionCount", layout.partitionCount},
                  {"Partition size (blocks)", "partitionSize", layout.partitionSize},
                  {"SFS size (blocks)", "sfsSize", layout.sfsSize},
                  {"Active partition", "activePartition", layout.activePartition},
                  {"Populated start", "populatedStart", layout.populatedStart},
                  {"Populated size", "populatedSize", layout.populatedSize},
                  {"Files start", "filesStart", layout.filesStart},
                  {"Files size", "filesSize", layout.filesSize},
                  {"Storage start", "storageStart", layout.storageStart},
                  {"Storage size", "storageSize", layout.storageSize}};
    if (context.options.json) {
        Json doc = Json::MakeObject();
        doc.Set("size", size == 0xFFFFFFFFu ? Json(nullptr) : Json(size));
        doc.Set("eepromSize", static_cast<std::int64_t>(device->GetEepromSize()));
        doc.Set("identification", haveId ? Json(id) : Json(nullptr));
        Json l = Json::MakeObject();
        for (const auto& f : fields) l.Set(f.key, f.value);
        doc.Set("layout", rc == kOk ? std::move(l) : ErrorJson(rc));
        PrintJson(context, doc);
    } else {
        if (rc == kOk) context.out << FlashMap(layout);
        context.out << "Flash size: " << (size == 0xFFFFFFFFu ? std::string("unknown") : Bytes(size) + " (" + Hex(size) + ")")
                    << "\n";
        context.out << "Memory size: " << device->GetEepromSize() << " bytes\n";
        context.out << "Identification: " << (haveId ? Hex(id) : std::string("not answered")) << "\n";
        if (rc != kOk) context.err << "Layout: " << ErrorText(rc) << "\n";
        else
            for (const auto& f : fields) context.out << f.label << ": " << Hex(f.value) << "\n";
    }
    closeDevice();
    return rc == kOk ? kExitOk : kExitDeviceFailure;
}

int CommandSfs(Context& context) {
    const std::vector<std::string>& a = context.options.arguments;
    if (a.size() >= 2 && a[0] == "build") {
        SfsBuildOptions o;
        bool headset = false;
        std::uint32_t version = 0x00030000, seed = 1;
        // Settings are words (the tool's own options start with "--"): flags and name=value, the
        // values in the tool's number syntax and within what their fields hold.
        std::uint32_t headers = o.headers, imageBlocks = o.imageBlocks, partitionSize = o.partitionSize;
        const struct { const char* name; std::uint64_t limit; std::uint32_t* target; } settings[] = {
            {"version", 0xFFFFFFFFu, &version}, {"seed", 0xFFFFFFFFu, &seed},
            {"headers", 0xFFFFFFFFu, &headers}, {"image-blocks", 0xFFFF, &imageBlocks},
            {"partition-size", 0xFFFF, &partitionSize},
        };
        for (std::size_t i = 2; i < a.size(); ++i) {
            const std::string& word = a[i];
            const std::size_t eq = word.find('=');
            bool ok = false;
            if (eq == std::string::npos) {
                if (word == "headset") ok = headset = true;
                else if (word == "full") ok = o.full = true;
                else if (word == "hudson") o.variant = SfsVariant::kHudson, ok = true;
            } else {
                for (const auto& setting : settings)
                    if (word.compare(0, eq, setting.name) == 0 && eq == std::strlen(setting.name))
                        ok = ParseNumber(word.substr(eq + 1), setting.limit, setting.target);
            }
            if (!ok) return Usage(context, "sfs build: unknown or bad setting '" + word + "'");
        }
        // The headset's own image takes a seed of one byte.
        if (headset && seed > 0xFF) return Usage(context, "sfs build: a headset image takes seed=0..255");
        o.version = version;
        o.seed = seed;
        o.headers = headers;
        o.imageBlocks = static_cast<std::uint16_t>(imageBlocks);      // within 0xFFFF, checked above
        o.partitionSize = static_cast<std::uint16_t>(partitionSize);  // likewise
        std::vector<std::uint8_t> image;
        ResultCode rc = kOk;
        if (headset) {
            // The headset's own layout with new files: an upgrade the simulated headset takes.
            image = sim::HeadsetSfsImage(version, static_cast<std::uint8_t>(seed));
            if (image.empty()) rc = kInvalidParameter;
        } else {
            rc = BuildSfsImage(o, &image);
        }
        if (const std::string problem = OutputFileProblem(a[1]); !problem.empty()) context.err << "sfs build: " << problem << "\n";
        if (rc == kOk) rc = WriteSfsImageFile(WidePath(a[1]).c_str(), image);
        if (context.options.json) PrintJson(context, Json::MakeObject().Set("result", ErrorJson(rc)).Set("bytes", static_cast<std::int64_t>(image.size())));
        else (rc == kOk ? context.out : context.err) << "sfs build: " << ErrorText(rc)
                                                     << (rc == kOk ? " (" + std::to_string(image.size()) + " bytes)" : "") << "\n";
        return rc == kOk ? kExitOk : kExitDeviceFailure;
    }
    if (a.size() == 2 && a[0] == "info") {
        SfsImageInfo info;
        // A file that cannot be an image is told as such, not as the parser's code for it.
        std::string problem = InputFileProblem(a[1]);
        if (problem.empty()) problem = SfsSizeProblem(a[1]);
        if (!problem.empty()) {
            context.err << "sfs info: " << problem << "\n";
            return kExitFileFailure;
        }
        const ResultCode rc = HandleImageFile(WidePath(a[1]).c_str(), &info);
        const char* kind = (info.flags & kSfsImageFull) ? "full" : (info.flags & kSfsImagePartial) ? "partial"
                           : (info.flags & kSfsImageComplete) ? "complete" : "none";
        const char* variant = (info.flags & kSfsImageReno) ? "Reno" : (info.flags & kSfsImageHudson) ? "Hudson" : "none";
        if (context.options.json) {
            Json parts = Json::MakeArray();
            for (const SfsPartitionLayout& p : info.partitions)
                parts.Push(Json::MakeObject()
                               .Set("image", static_cast<std::uint32_t>(p.image.start))
                               .Set("encapsulation", static_cast<std::uint32_t>(p.encapsulation.start))
                               .Set("padding", static_cast<std::uint32_t>(p.padding.start))
                               .Set("end", static_cast<std::uint32_t>(p.endBlock))
                               .Set("files", p.fileCount));
            PrintJson(context, Json::MakeObject()
                                   .Set("result", ErrorJson(rc))
                                   .Set("kind", kind)
                                   .Set("variant", variant)
                                   .Set("version", info.version)
                                   .Set("headers", info.headerCount)
                                   .Set("partitionSize", static_cast<std::uint32_t>(info.partitionSize))
                                   .Set("sfsSize", static_cast<std::uint32_t>(info.sfsSize))
                                   .Set("partitions", std::move(parts)));
        } else {
            (rc == kOk ? context.out : context.err) << "Result: " << ErrorText(rc) << "\n";
            context.out << "Kind: " << kind << "\nVariant: " << variant
                        << "\nVersion: " << Hex(info.version) << "\nHeaders: " << info.headerCount
                        << "\nPartition size (blocks): " << info.partitionSize << "\nSFS size (blocks): " << info.sfsSize
                        << "\n";
            for (int p = 0; p < 2; ++p) {
                const SfsPartitionLayout& l = info.partitions[p];
                context.out << "Partition " << p << ": image " << l.image.start << "+" << l.image.length
                            << ", encapsulation " << l.encapsulation.start << "+" << l.encapsulation.length
                            << ", padding " << l.padding.start << "+" << l.padding.length << ", end " << l.endBlock
                            << ", files " << l.fileCount << "\n";
            }
        }
        return rc == kOk ? kExitOk : kExitDeviceFailure;
    }
    return Usage(context, "sfs takes: build OUT [headset] [version=V] [seed=S] [headers=N] [image-blocks=N] "
                          "[partition-size=N] [full] [hudson] | info FILE");
}

}  // namespace quillon::cli
