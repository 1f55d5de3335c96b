// SPDX-License-Identifier: MIT
// station --image FILE [--log FILE.jsonl] [--count N] [--force] [--set FEATURE=VALUE ...]: a bench
// that upgrades every accessory as it is plugged in, one after the other, and keeps one JSON
// line per accessory.
//
// How it decides:
// - Accessories are the HID interfaces that match a signature row (as `list` finds them), one per
//   USB device: the other interfaces of the same device (another collection) go with it. The
//   platform's device-change notification wakes the station; the enumeration is the truth.
// - An SFS image suits the VA20805 headset; a patch (.ptc, .xptc) suits the family its analysis
//   names (the patch's device type is the DeviceType of the chip it is for).
// - Up to date: for a headset, the version word of the header the flash boots from (SpimemInfo)
//   equals the image's; for the older families, the patch version bytes and the revision word
//   of the patch image equal the EEPROM's, the fields the library compares to tell a newer
//   patch.
// - After the upgrade the accessory is reset; a family without a reset answers 6 and is only
//   opened anew. One that leaves the bus (a reboot) must come back within 30 s; one that stays
//   reset in place. The version is read again from a newly opened device: it must be the image's.
// - Each accessory is opened through a view of the machine that shows only its interfaces, so
//   that two plugged in at once never mix and the waiting one is left alone.
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "api/open_device.h"
#include "base/bytes.h"
#include "base/result_codes.h"
#include "cli/cli.h"
#include "firmware/ptc_container.h"
#include "firmware/upgrade.h"
#include "formats/sfs_image.h"
#include "hid/device.h"
#include "hid/device_base.h"
#include "hid/interfaces.h"
#include "hid/patch_state.h"
#include "os/forwarding_os.h"
#include "os/utf.h"
#include "quillon/quillon.h"

namespace quillon::cli {
namespace {

constexpr std::uint32_t kLeaveWaitMs = 3000;    // a reset accessory still there after this reset in place
constexpr std::uint32_t kReturnWaitMs = 30000;  // one that left must be back within this
constexpr std::uint32_t kGoneWaitMs = 1000;     // after a failed upgrade: time for its removal to show
constexpr auto kSecondSignalWindow = std::chrono::seconds(2);
constexpr std::uint32_t kPatchRevisionAddress = 48;  // EEPROM and patch image: the 16-bit revision

std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::u16string Lower(const std::u16string& text) {
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// The part of an interface path that names its USB device: without the collection's mark
// ("&colNN", in Windows and in Linux paths) and, in a Windows path, without the collection's
// own number that ends the instance part ("7&2c4e1a9b&0&0001" is collection 1 of "7&2c4e1a9b&0").
std::u16string DeviceKey(const std::u16string& path) {
    std::u16string key = Lower(path);
    for (std::size_t from = 0, at; (at = key.find(u"&col", from)) != std::u16string::npos;) {
        std::size_t end = at + 4;
        while (end < key.size() && key[end] >= u'0' && key[end] <= u'9') ++end;
        if (end > at + 4) key.erase(at, end - at);
        else from = end;
    }
    const std::size_t hardware = key.find(u'#');
    const std::size_t instance = hardware == std::u16string::npos ? hardware : key.find(u'#', hardware + 1);
    const std::size_t end = instance == std::u16string::npos ? instance : key.find(u'#', instance + 1);
    if (end != std::u16string::npos) {
        const std::size_t last = key.rfind(u'&', end);
        if (last != std::u16string::npos && last > instance) key.erase(last, end - last);
    }
    return key;
}

// Seconds on the platform layer's counter: virtual on the simulated machine, as the upgrade's
// own waits are, so that a simulated bench reports what a real bus would take.
double CounterSeconds(os::Os& os) {
    std::int64_t count = 0, frequency = 0;
    if (!os.QueryPerformanceCounter(&count) || !os.QueryPerformanceFrequency(&frequency) || frequency <= 0) return 0;
    return static_cast<double>(count) / static_cast<double>(frequency);
}

std::string UtcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// --- what the station was asked -----------------------------------------------------------------

struct StationOptions {
    std::string image, log;
    std::uint32_t count = 0;  // 0: no end but Ctrl-C
    bool force = false;
    std::vector<FeatureSetting> settings;
};

std::string ParseStationOptions(const std::vector<std::string>& a, StationOptions* o) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto value = [&](const char* name, std::string* out) -> std::string {
            if (i + 1 >= a.size() || a[i + 1].empty()) return std::string(name) + " needs a value";
            *out = a[++i];
            return {};
        };
        std::string problem;
        if (a[i] == "--image") {
            problem = value("--image", &o->image);
        } else if (a[i] == "--log") {
            problem = value("--log", &o->log);
        } else if (a[i] == "--count") {
            std::string text;
            problem = value("--count", &text);
            char* end = nullptr;
            const unsigned long n = problem.empty() ? std::strtoul(text.c_str(), &end, 10) : 0;
            if (problem.empty() && (text[0] < '0' || text[0] > '9' || *end != '\0' || n == 0 || n > 1000000))
                problem = "--count needs a number of accessories from 1 to 1000000";
            o->count = static_cast<std::uint32_t>(n);
        } else if (a[i] == "--force") {
            o->force = true;
        } else if (a[i] == "--set") {
            // One or more FEATURE=VALUE words follow.
            std::size_t taken = 0;
            while (i + 1 < a.size() && a[i + 1].rfind("--", 0) != 0 && a[i + 1].find('=') != std::string::npos) {
                const std::string& word = a[++i];
                const std::size_t eq = word.find('=');
                FeatureSetting setting;
                problem = ParseFeatureSetting(word.substr(0, eq), word.substr(eq + 1), &setting);
                if (!problem.empty()) return "--set " + word + ": " + problem;
                o->settings.push_back(setting);
                ++taken;
            }
            if (taken == 0) problem = "--set needs FEATURE=VALUE (for example anc=0 eq=3)";
        } else {
            problem = "unknown station argument " + a[i];
        }
        if (!problem.empty()) return problem;
    }
    if (o->image.empty()) return "station needs --image FILE";
    return {};
}

// --- the image ------------------------------------------------------------------------------------

struct Image {
    std::string narrow;  // as given
    std::u16string path;
    bool sfs = false;
    bool container = false;         // .xptc
    std::uint32_t sfsVersion = 0;   // the version word of its header
    std::uint32_t patchFamily = 0;  // the DeviceType the patch is for
};

// Reads the image once before the first accessory: one that does not parse stops the station.
std::string PrepareImage(const std::string& file, Image* image, std::uint32_t* code) {
    image->narrow = file;
    image->path = WidePath(file);
    const std::u16string upper = AsciiUpperCase(image->path);
    image->sfs = Contains(upper, u".SFS");
    image->container = Contains(upper, u".XPTC");
    if (!image->sfs && !image->container && !Contains(upper, u".PTC"))
        return "the image must be an .sfs image (headset) or a .ptc/.xptc patch (older families)";
    if (const std::string problem = InputFileProblem(file); !problem.empty()) return problem;
    if (image->sfs) {
        SfsImageInfo info;
        *code = HandleImageFile(image->path.c_str(), &info);
        image->sfsVersion = info.version;
    } else {
        auto* analyser = new DoDudurEreVozice();  // connected to nothing, as the upgrade's own analysis
        S37FileStats stats;
        *code = AnalysePatchFile(*analyser, image->path.c_str(), &stats, 0, nullptr, nullptr);
        analyser->Destroy(kDestroyDelete);
        image->patchFamily = stats.deviceType;
    }
    return *code == kOk ? std::string() : "the image " + file + " cannot be used: " + ErrorText(*code);
}

// The version the station compares: for a headset the header version word of its flash or of
// the image; for a patch its version bytes and revision, of the EEPROM or of the patch image.
struct Version {
    std::uint32_t words[4] = {};
    bool sfs = true;
    bool operator==(const Version& o) const {
        return sfs == o.sfs && std::equal(std::begin(words), std::end(words), std::begin(o.words));
    }
    std::string Text() const {
        if (sfs) return Hex(words[0]);
        char text[40];
        std::snprintf(text, sizeof text, "%02X-%02X-%02X rev %u", words[0], words[1], words[2], words[3]);
        return text;
    }
};

// The open headset's version: the header its flash boots from.
ResultCode FlashVersion(IDoDudurEreVoz& device, Version* version) {
    ICxAudioBase* found = device.QueryInterface("IDoDudurEreVozSpimem");
    if (found == nullptr) return kInvalidOperation;
    auto* spimem = static_cast<IDoDudurEreVozSpimem*>(found);
    SfsLayoutInfo layout;
    const ResultCode rc = spimem->SpimemInfo(&layout);
    spimem->SpimemClose();
    spimem->Release();
    version->words[0] = layout.version;
    return rc;
}

// The open older-family device's patch version, and the patch's as this device takes it (of a
// container, the partitions the device chooses); `payload` sizes the progress.
ResultCode PatchVersions(IDoDudurEreVoz& device, const Image& image, Version* mine, Version* patch,
                         std::uint32_t* payload) {
    mine->sfs = patch->sfs = false;
    PtcPartitions partitions;
    const bool chosen = image.container && DevicePtcPartitions(device, 0, &partitions) == kOk;
    auto* analyser = new DoDudurEreVozice();
    S37FileStats stats;
    ResultCode rc = AnalysePatchFile(*analyser, image.path.c_str(), &stats, 0, nullptr, chosen ? &partitions : nullptr);
    analyser->Destroy(kDestroyDelete);
    if (rc != kOk) return rc;
    const std::uint8_t* bytes = ProcessPatchState().image;
    *patch = Version{{bytes[34], bytes[35], bytes[36], Load16(bytes + kPatchRevisionAddress)}, false};
    *payload = stats.payloadBytes;
    std::uint32_t words[4] = {};
    std::uint8_t revision[2] = {};
    if ((rc = device.GetPatchVersion(words)) != kOk) return rc;
    if ((rc = device.ReadMemory(kPatchRevisionAddress, 2, revision, sizeof revision, nullptr)) != kOk) return rc;
    *mine = Version{{words[0], words[1], words[2], Load16(revision)}, false};
    return kOk;
}

// --- the log ------------------------------------------------------------------------------------

// Appended line by line; each line is flushed and synced before the station goes on, so a
// power loss of the bench loses at most the line being written.
class StationLog {
public:
    ~StationLog() {
        if (file_) std::fclose(file_);
    }
    std::string Open(const std::string& path) {
        path_ = path;
        if (path.empty()) return {};
        if (std::string problem = OutputFileProblem(path); !problem.empty()) return problem;
        file_ = std::fopen(path.c_str(), "a+b");
        if (!file_) return "cannot write " + path + ": " + std::strerror(errno);
        // A line cut short by a power loss stays as it is, on a line of its own. (Between the
        // read and the writes the stream is positioned again, as C requires.)
        const bool cut = std::fseek(file_, -1, SEEK_END) == 0 && std::fgetc(file_) != '\n';
        std::fseek(file_, 0, SEEK_END);
        if (cut && !Write("\n")) return "cannot write " + path + ": " + std::strerror(errno);
        return {};
    }
    // Empty on success; otherwise why the line did not reach the disk.
    std::string Append(const Json& line) {
        if (!file_ || Write(line.Dump() + "\n")) return {};
        return "cannot write " + path_ + ": " + std::strerror(errno);
    }

private:
    bool Write(const std::string& text) {
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) return false;
#ifdef _WIN32
        return _commit(_fileno(file_)) == 0;
#else
        return ::fsync(fileno(file_)) == 0;
#endif
    }

    std::string path_;
    std::FILE* file_ = nullptr;
};

// --- signals ------------------------------------------------------------------------------------
// The station's own answer to SIGINT and SIGTERM, for its run: the first lets the accessory in
// hand finish and ends the station after its line; a second within two seconds stops at once.
// For that one the tool's ordinary handling is put back and the signal raised again, so "at
// once" is what it is for every command (under --sim: the simulated devices lose power, the
// state is saved, exit 128 + the signal). This class is the one hook between the two.

// Wakes the signals' watcher from a handler: on POSIX through a pipe (write is safe in a
// handler); on Windows the handler runs on a thread of its own, where notifying is allowed.
class Bell {
public:
#ifdef _WIN32
    void Ring() {
        std::lock_guard hold(lock_);
        ++rings_;
        rung_.notify_one();
    }
    void Wait() {
        std::unique_lock hold(lock_);
        rung_.wait(hold, [this] { return rings_ > 0; });
        rings_ = 0;
    }

private:
    std::mutex lock_;
    std::condition_variable rung_;
    int rings_ = 0;
#else
    Bell() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
        for (int fd : fds_)
            if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK), ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ~Bell() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    void Ring() {
        const char ring = 1;
        if (::write(fds_[1], &ring, 1) < 0) {}  // a full pipe has rung already
    }
    // Without a pipe the watcher looks 50 times a second.
    void Wait() {
        pollfd p{fds_[0], POLLIN, 0};
        if (::poll(&p, 1, fds_[0] >= 0 ? -1 : 20) < 0) return;
        char drained[64];
        while (fds_[0] >= 0 && ::read(fds_[0], drained, sizeof drained) > 0) {}
    }

private:
    int fds_[2];
#endif
};

std::atomic<int> g_signals{0};
std::atomic<int> g_firstSignal{0};
std::atomic<int> g_lastSignal{0};
std::atomic<Bell*> g_bell{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<Bell*>::is_always_lock_free);
extern "C" void OnStationSignal(int signal) {
#ifdef _WIN32
    std::signal(signal, &OnStationSignal);  // Windows puts the default back before each call
#endif
    int none = 0;
    g_firstSignal.compare_exchange_strong(none, signal);
    g_lastSignal.store(signal);
    g_signals.fetch_add(1);
    if (Bell* bell = g_bell.load()) bell->Ring();
}

class StationSignals {
public:
    // `first` and `second` run on the watcher thread of this class.
    StationSignals(std::function<void(int)> first, std::function<void(int)> second)
        : first_(std::move(first)), second_(std::move(second)) {
        g_signals.store(0);
        g_firstSignal.store(0);
        g_bell.store(&bell_);
        previousInt_ = Take(SIGINT);
        previousTerm_ = Take(SIGTERM);
        watcher_ = std::thread([this] { Watch(); });
    }
    ~StationSignals() {
        done_.store(true);
        bell_.Ring();
        watcher_.join();
        PutBack();
        g_bell.store(nullptr);
    }
    StationSignals(const StationSignals&) = delete;
    StationSignals& operator=(const StationSignals&) = delete;

    int first() const { return g_firstSignal.load(); }  // 0 while none came
    bool stoppedAtOnce() const { return atOnce_.load(); }

private:
    using Handler = void (*)(int);
    static Handler Take(int signal) {
        Handler previous = std::signal(signal, &OnStationSignal);
        if (previous == SIG_IGN) std::signal(signal, SIG_IGN);  // a signal the caller ignores stays ignored
        return previous;
    }
    void PutBack() {
        if (previousInt_ != SIG_ERR) std::signal(SIGINT, previousInt_);
        if (previousTerm_ != SIG_ERR) std::signal(SIGTERM, previousTerm_);
        previousInt_ = previousTerm_ = SIG_ERR;
    }

    void Watch() {
        int seen = 0;
        std::chrono::steady_clock::time_point last{};
        while (!done_.load()) {
            bell_.Wait();
            for (const int count = g_signals.load(); seen < count && !done_.load();) {
                const auto now = std::chrono::steady_clock::now();
                const bool soon = ++seen > 1 && now - last <= kSecondSignalWindow;
                last = now;
                const int signal = g_lastSignal.load();
                if (!soon) {
                    first_(signal);
                    continue;
                }
                atOnce_.store(true);
                second_(signal);
                PutBack();
                std::raise(signal);
                return;
            }
        }
    }

    std::function<void(int)> first_, second_;
    Bell bell_;
    Handler previousInt_ = SIG_ERR, previousTerm_ = SIG_ERR;
    std::atomic<bool> atOnce_{false};
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

// --- the accessories on the machine -------------------------------------------------------------

struct Accessory {
    std::u16string key;   // DeviceKey: every interface of its USB device
    std::u16string path;  // the interface that matched a signature row
    std::int32_t type = -1;
    bool handled = false;   // done with: waits for its removal
    bool announced = false; // "waits" said
};

// Woken by the device-change notification (or by the signals); the enumeration says what is
// there.
class Watch {
public:
    enum class Woken { Changed, Timeout, Ended, Failed };

    Watch(os::Os& os, std::uint16_t vendorId, std::uint16_t productId)
        : os_(os), vendorId_(vendorId), productId_(productId) {}
    ~Watch() {
        if (notification_ != os::kInvalidHandle) os_.UnregisterDeviceInterfaceNotification(notification_);
        if (event_ != os::kInvalidHandle) os_.CloseHandle(event_);
    }
    // 0, or the platform's error.
    std::uint32_t Start() {
        event_ = os_.CreateEvent(false, false);
        if (event_ == os::kInvalidHandle) return os_.GetLastError();
        notification_ = os_.RegisterDeviceInterfaceNotification(os_.HidD_GetHidGuid(), event_);
        if (notification_ == os::kInvalidHandle) return os_.GetLastError();
        Refresh();
        return 0;
    }
    void Wake() { os_.SetEvent(event_); }
    std::uint32_t error() const { return error_; }

    // Waits at most `ms` (os::kInfinite: no limit) for a change; a Wake ends the wait as a
    // timeout does.
    Woken Wait(std::uint32_t ms) {
        for (bool woken = false;;) {
            bool changed = false;
            os::DeviceInterfaceChange change;
            while (os_.GetDeviceInterfaceChange(notification_, &change)) changed = true;
            const std::uint32_t why = os_.GetLastError();
            if (why == os::err::kHandleEof) ended_ = true;
            else if (why != os::err::kNoMoreItems) return Fail(why);
            if (changed) {
                Refresh();
                return Woken::Changed;
            }
            if (ended_) return Woken::Ended;
            if (woken) return Woken::Timeout;
            const std::uint32_t r = os_.WaitForSingleObject(event_, ms);
            if (r == os::kWaitTimeout) return Woken::Timeout;
            if (r != os::kWaitObject0) return Fail(os_.GetLastError());
            woken = true;  // by a change (taken above) or by a Wake
        }
    }
    // Waits at most `ms` for the accessory to go; true when it has.
    bool WaitGone(const std::u16string& key, std::uint32_t ms) {
        const double end = CounterSeconds(os_) + ms / 1000.0;
        while (Find(key)) {
            const double left = end - CounterSeconds(os_);
            if (left <= 0) return false;
            const Woken woken = Wait(static_cast<std::uint32_t>(left * 1000) + 1);
            if (woken == Woken::Ended || woken == Woken::Failed) break;
        }
        return !Find(key);
    }
    Accessory* Find(const std::u16string& key) {
        for (Accessory& a : present_)
            if (a.key == key) return &a;
        return nullptr;
    }
    std::vector<Accessory>& present() { return present_; }
    bool ended() const { return ended_; }

private:
    Woken Fail(std::uint32_t error) {
        error_ = error;
        return Woken::Failed;
    }
    // The accessories there now, the ones seen before in their order and the new ones after.
    void Refresh() {
        std::vector<FoundInterface> found;
        if (!ScanMatchingInterfaces(&found)) return;  // what was there stays, rather than a partial list
        std::vector<Accessory> now;
        for (Accessory& a : present_)
            for (const FoundInterface& f : found)
                if (DeviceKey(f.path) == a.key) {
                    now.push_back(a);
                    break;
                }
        for (const FoundInterface& f : found) {
            if ((vendorId_ && f.attributes.vendorId != vendorId_) || (productId_ && f.attributes.productId != productId_))
                continue;
            const std::u16string key = DeviceKey(f.path);
            bool known = false;
            for (const Accessory& a : now) known = known || a.key == key;
            if (!known) now.push_back(Accessory{key, f.path, f.type});
        }
        present_ = std::move(now);
    }

    os::Os& os_;
    std::uint16_t vendorId_, productId_;
    os::Handle event_ = os::kInvalidHandle;
    os::Handle notification_ = os::kInvalidHandle;
    std::vector<Accessory> present_;
    bool ended_ = false;
    bool woken_ = false;
    std::uint32_t error_ = 0;
};

// The machine as discovery sees it while one accessory is opened: only that accessory's
// interfaces are enumerated.
class OneAccessoryView final : public os::ForwardingOs {
public:
    OneAccessoryView(os::Os& inner, std::u16string key) : ForwardingOs(inner), key_(std::move(key)) {}

    bool SetupDiEnumDeviceInterfaces(os::Handle set, const os::Guid& classGuid, std::uint32_t index,
                                     os::DeviceInterfaceData* data) override {
        auto it = shown_.find(set);
        if (it == shown_.end()) {
            std::vector<os::DeviceInterfaceData> members;
            for (std::uint32_t i = 0;; ++i) {
                os::DeviceInterfaceData member;
                if (!inner_.SetupDiEnumDeviceInterfaces(set, classGuid, i, &member)) {
                    if (inner_.GetLastError() != os::err::kNoMoreItems) return false;
                    break;
                }
                std::uint32_t bytes = 0;
                inner_.SetupDiGetDeviceInterfaceDetail(set, member, nullptr, 0, &bytes);
                std::u16string path(bytes / 2 + 1, u'\0');
                if (bytes >= 2 && inner_.SetupDiGetDeviceInterfaceDetail(set, member, path.data(), bytes, &bytes) &&
                    DeviceKey(path.c_str()) == key_)
                    members.push_back(member);
            }
            it = shown_.emplace(set, std::move(members)).first;
        }
        if (index >= it->second.size()) {
            inner_.SetLastError(os::err::kNoMoreItems);
            return false;
        }
        *data = it->second[index];
        return true;
    }
    bool SetupDiDestroyDeviceInfoList(os::Handle set) override {
        shown_.erase(set);
        return inner_.SetupDiDestroyDeviceInfoList(set);
    }

private:
    std::u16string key_;
    std::map<os::Handle, std::vector<os::DeviceInterfaceData>> shown_;
};

// --- one accessory -----------------------------------------------------------------------------

struct Record {
    std::string time, serial, family, outcome = "failed", reason;
    std::optional<std::string> before, after;
    std::uint32_t code = kOk;
    double seconds = 0;
    bool serialKnown = false;

    Json ToJson() const {
        return Json::MakeObject()
            .Set("time", time)
            .Set("serialNumber", serialKnown ? Json(serial) : Json(nullptr))
            .Set("family", family.empty() ? Json(nullptr) : Json(family))
            .Set("versionBefore", before ? Json(*before) : Json(nullptr))
            .Set("versionAfter", after ? Json(*after) : Json(nullptr))
            .Set("result", ErrorJson(code))
            .Set("outcome", outcome)
            .Set("seconds", seconds)
            .Set("reason", reason.empty() ? Json(nullptr) : Json(reason));
    }
    std::string Name() const { return serialKnown ? serial : "(no serial number)"; }
};

class Station {
public:
    Station(Context& c, const StationOptions& o, const Image& image, StationLog& log, Watch& watch, os::Os& os)
        : c_(c), o_(o), image_(image), log_(log), watch_(watch), os_(os) {}

    int Run() {
        StationSignals signals([this](int) { OnFirstSignal(); }, [this](int signal) { OnSecondSignal(signal); });
        signals_ = &signals;
        bool saidPlugIn = false, watchFailed = false;
        while (!signals.first() && !logFailed_ && (o_.count == 0 || taken_ < o_.count)) {
            const Accessory* next = nullptr;
            for (Accessory& a : watch_.present())
                if (!a.handled && !next) {
                    a.handled = true;
                    next = &a;
                }
            if (!next) {
                if (!saidPlugIn) Say("plug in an accessory");
                saidPlugIn = true;
                const Watch::Woken woken = watch_.Wait(os::kInfinite);
                if (woken == Watch::Woken::Ended) break;
                if (woken == Watch::Woken::Failed) {
                    c_.err << "station: the device watch failed: system error " << watch_.error() << "\n";
                    watchFailed = true;
                    break;
                }
                continue;
            }
            saidPlugIn = false;
            ++taken_;
            const std::u16string key = next->key;
            AnnounceWaiting();
            Record record;
            Process(key, &record);
            if (signals.stoppedAtOnce()) return 128 + signals.first();
            Finish(record);
            if (signals.first() || logFailed_ || (o_.count != 0 && taken_ >= o_.count)) break;
            if (watch_.Find(key)) {
                Say("unplug it");
                AwaitUnplug(key);
            }
        }
        Summary();
        if (signals.first()) c_.err << "station: ended by signal " << signals.first() << "\n";
        if (logFailed_) return kExitFileFailure;
        if (signals.first()) return 128 + signals.first();
        return watchFailed || failed_ != 0 ? kExitDeviceFailure : kExitOk;
    }

private:
    // Station lines: on standard output, or on standard error beside the JSON records.
    void Say(const std::string& text) { (c_.options.json ? c_.err : c_.out) << "station: " << text << std::endl; }

    void AnnounceWaiting() {
        for (Accessory& a : watch_.present())
            if (!a.handled && !a.announced) {
                a.announced = true;
                Say(std::string("another ") + DeviceTypeName(static_cast<std::uint32_t>(a.type)) +
                    " accessory is plugged in: it waits for its turn");
            }
    }

    void AwaitUnplug(const std::u16string& key) {
        while (watch_.Find(key) && !signals_->first()) {
            AnnounceWaiting();
            const Watch::Woken woken = watch_.Wait(os::kInfinite);
            if (woken == Watch::Woken::Ended || woken == Watch::Woken::Failed) return;
        }
    }

    std::uint32_t Open(const std::u16string& key) {
        OneAccessoryView view(os::Current(), key);
        os::ScopedInstall shown(view);
        return openDevice(c_.options.vendorId, c_.options.productId);
    }

    static std::optional<std::string> ReadSerial() {
        quillon_char16 buffer[129] = {};
        if (ReadDeviceSN(buffer, 128) != kOk) return std::nullopt;
        std::u16string text;
        for (int i = 0; i < 128 && buffer[i]; ++i) text.push_back(static_cast<char16_t>(buffer[i]));
        return Utf8(text);
    }

    // The open device's version and the image's for it.
    ResultCode Versions(Version* mine, Version* wanted, std::uint32_t* payload) {
        IDoDudurEreVoz* device = CurrentDevice();
        if (device == nullptr) return kDeviceNotFound;
        if (!image_.sfs) return PatchVersions(*device, image_, mine, wanted, payload);
        wanted->words[0] = image_.sfsVersion;
        return FlashVersion(*device, mine);
    }

    std::uint32_t Upgrade(std::uint32_t payload) {
        if (image_.sfs) return UpgradeWithProgress(c_, [&] { return UpgradeFirmware(image_.narrow.c_str()); });
        // A patch through the device's own EEPROM patch, as the upgrade entry runs one, so that a
        // container is taken as well; the progress counters are the upgrade's.
        IDoDudurEreVoz* device = CurrentDevice();
        ScopedTemporaryPatchFiles temporaries;
        TransferStatus status;
        status.size = sizeof status;
        ResetUpgradeProgress(payload);
        device->SetProgressCallback(0, &UpgradeProgressCallback);
        const std::uint32_t rc = UpgradeWithProgress(
            c_, [&] { return device->EepromPatch(kPatchWrite | kPatchVerify, image_.path.c_str(), &status); });
        device->SetProgressCallback(0, nullptr);
        return rc;
    }

    // After a reset: an accessory that leaves the bus (a reboot) must come back; one that stays
    // has reset in place. The one that comes back is known by its serial number; other
    // accessories plugged in meanwhile wait.
    ResultCode AwaitReturn(std::u16string* key, const std::optional<std::string>& serial) {
        if (!watch_.WaitGone(*key, kLeaveWaitMs)) return kOk;
        std::set<std::u16string> tried;
        for (const Accessory& a : watch_.present()) tried.insert(a.key);
        const double end = CounterSeconds(os_) + kReturnWaitMs / 1000.0;
        for (;;) {
            for (Accessory& a : watch_.present()) {
                if (!tried.insert(a.key).second) continue;
                const bool opened = Open(a.key) == kOk;
                const std::optional<std::string> other = opened ? ReadSerial() : std::nullopt;
                closeDevice();
                if (opened && other == serial) {
                    a.handled = true;
                    *key = a.key;
                    return kOk;
                }
            }
            AnnounceWaiting();  // what came meanwhile and is not it
            const double left = end - CounterSeconds(os_);
            if (signals_->stoppedAtOnce() || left <= 0) return kDeviceNotFound;
            const Watch::Woken woken = watch_.Wait(static_cast<std::uint32_t>(left * 1000) + 1);
            if (woken == Watch::Woken::Ended || woken == Watch::Woken::Failed) return kDeviceNotFound;
        }
    }

    void Process(std::u16string key, Record* r) {
        r->time = UtcNow();
        const double start = CounterSeconds(os_);
        {
            std::lock_guard hold(lock_);
            inHand_ = *r;
            inHandStart_ = start;
            holding_ = true;
        }
        Take(*r, &key);
        closeDevice();
        r->seconds = CounterSeconds(os_) - start;
    }

    // What the signals' side may log of the accessory in hand, should it have to stop at once.
    void Share(const Record& r) {
        std::lock_guard hold(lock_);
        inHand_ = r;
    }

    // Fills `r` for the accessory of `key` (which may change when it comes back from a reset).
    void Take(Record& r, std::u16string* key) {
        auto fail = [&](std::uint32_t code, std::string reason, const char* outcome = "failed") {
            r.code = code;
            r.outcome = outcome;
            r.reason = std::move(reason);
        };
        std::uint32_t rc = Open(*key);
        if (rc != kOk) return fail(rc, "it could not be opened");
        const std::int32_t type = CurrentInterfaceRecord().deviceType;
        r.family = DeviceTypeName(static_cast<std::uint32_t>(type));
        const std::optional<std::string> serial = ReadSerial();
        r.serialKnown = serial.has_value();
        r.serial = serial.value_or("");
        const bool suits = image_.sfs ? type == kDeviceTypeVA20805
                                      : type != kDeviceTypeVA20805 && static_cast<std::uint32_t>(type) == image_.patchFamily;
        if (!suits) return fail(kPatchWrongDevice, "the image does not suit the " + r.family + " family", "refused");

        Version mine, wanted;
        std::uint32_t payload = 0;
        rc = Versions(&mine, &wanted, &payload);
        // A headset whose flash holds no file system it boots (a blank one) is upgraded all the same.
        if (rc == kOk) r.before = mine.Text();
        else if (!image_.sfs) return fail(rc, "its patch version could not be read");
        if (rc == kOk && mine == wanted && !o_.force) {
            r.after = r.before;
            r.outcome = "skipped";
            r.reason = "already up to date";
            return;
        }
        Share(r);
        Say(r.Name() + " (" + r.family + ", " + r.before.value_or("version unknown") + "): upgrading to " + wanted.Text());
        rc = Upgrade(payload);
        if (signals_->stoppedAtOnce()) return;
        if (rc != kOk) {
            closeDevice();
            if (watch_.WaitGone(*key, kGoneWaitMs))
                return fail(rc, "it was gone before the upgrade ended (unplugged or without power): it must be upgraded again");
            return fail(rc, "the upgrade failed");
        }

        // The new firmware must run: reset where the family has one, then open it anew.
        rc = ResetDevice();
        closeDevice();
        if (rc != kOk && rc != kNotImplemented) return fail(rc, "the reset after the upgrade failed");
        if (rc == kOk && AwaitReturn(key, serial) != kOk) return fail(kDeviceNotFound, "it did not come back after its reset");
        if (signals_->stoppedAtOnce()) return;
        if ((rc = Open(*key)) != kOk) return fail(rc, "it could not be opened again after the upgrade");
        Version now;
        if ((rc = Versions(&now, &wanted, &payload)) != kOk) return fail(rc, "its version could not be read again");
        r.after = now.Text();
        if (!(now == wanted))
            return fail(image_.sfs ? kCapeSpiValidateFailure : kPatchVerifyFailed,
                        "it does not run the image's version after the upgrade");
        for (const FeatureSetting& s : o_.settings)
            if ((rc = s.Apply()) != kOk) return fail(rc, "the setting " + s.feature + "=" + s.value + " was refused");
        r.outcome = "upgraded";
    }

    // Logs the accessory's line, then shows it.
    void Finish(const Record& r) {
        std::lock_guard hold(lock_);
        holding_ = false;
        Count(r);
        Log(r);
        if (c_.options.json) {
            PrintJson(c_, r.ToJson());
            return;
        }
        std::string line = r.Name() + ": " + r.outcome;
        if (r.outcome == "upgraded") line += ", " + r.before.value_or("?") + " -> " + r.after.value_or("?");
        else if (r.outcome == "skipped") line += ": " + r.reason + " (" + r.before.value_or("?") + ")";
        else line += ": " + ErrorText(r.code) + ": " + r.reason;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, " (%.1f s)", r.seconds);
        c_.out << line << seconds << std::endl;
    }

    // With the lock held.
    void Count(const Record& r) {
        if (r.outcome == "upgraded") {
            ++done_;
        } else if (r.outcome == "skipped") {
            ++skipped_;
        } else {
            ++failed_;
            failedSerials_.push_back(r.Name());
        }
    }
    void Log(const Record& r) {
        const std::string problem = log_.Append(r.ToJson());
        if (problem.empty()) return;
        c_.err << "station: " << problem << "; the station stops\n";
        logFailed_ = true;
    }

    void Summary() {
        std::lock_guard hold(lock_);
        if (c_.options.json) {
            Json serials = Json::MakeArray();
            for (const std::string& s : failedSerials_) serials.Push(s);
            PrintJson(c_, Json::MakeObject()
                              .Set("done", done_)
                              .Set("skipped", skipped_)
                              .Set("failed", failed_)
                              .Set("failedSerialNumbers", std::move(serials)));
            return;
        }
        std::string text = "station: " + std::to_string(done_) + " done, " + std::to_string(skipped_) + " skipped, " +
                           std::to_string(failed_) + " failed";
        for (std::size_t i = 0; i < failedSerials_.size(); ++i) text += (i ? ", " : ": ") + failedSerials_[i];
        c_.out << text << std::endl;
    }

    // --- the signals' side (on their watcher thread) ---------------------------------------
    void OnFirstSignal() {
        {
            std::lock_guard hold(lock_);
            if (holding_)
                c_.err << "station: stopping once " + inHand_.Name() +
                              " is finished (a second Ctrl-C within two seconds stops at once)\n"
                       << std::flush;
        }
        watch_.Wake();
    }

    // The accessory in hand gets its line (code 1) before the tool stops.
    void OnSecondSignal(int signal) {
        std::lock_guard hold(lock_);
        if (holding_) {
            holding_ = false;
            Record r = inHand_;
            r.code = kAborted;
            r.outcome = "failed";
            r.reason = "stopped at once by a second signal: it must be upgraded again";
            r.seconds = CounterSeconds(os_) - inHandStart_;
            Count(r);
            Log(r);
            c_.err << "station: stopped at once (signal " + std::to_string(signal) + "): " + r.Name() +
                          " must be upgraded again\n"
                   << std::flush;
        }
        c_.out.flush();
    }

    Context& c_;
    const StationOptions& o_;
    const Image& image_;
    StationLog& log_;
    Watch& watch_;
    os::Os& os_;
    StationSignals* signals_ = nullptr;
    std::mutex lock_;  // what is shared with the signals' side: the accessory in hand, the counters, the log
    Record inHand_;
    double inHandStart_ = 0;
    bool holding_ = false;
    std::uint32_t taken_ = 0, done_ = 0, skipped_ = 0, failed_ = 0;
    std::vector<std::string> failedSerials_;
    bool logFailed_ = false;
};

}  // namespace

int CommandStation(Context& context) {
    StationOptions options;
    if (const std::string problem = ParseStationOptions(context.options.arguments, &options); !problem.empty())
        return Usage(context, "station: " + problem);
    Image image;
    std::uint32_t code = kOk;
    if (const std::string problem = PrepareImage(options.image, &image, &code); !problem.empty()) {
        context.err << "station: " << problem << "\n";
        return code == kOk ? kExitUsage : kExitDeviceFailure;
    }
    StationLog log;
    if (const std::string problem = log.Open(options.log); !problem.empty()) {
        context.err << "station: log: " << problem << "\n";
        return kExitFileFailure;
    }
    os::Os& os = os::Current();
    Watch watch(os, context.options.vendorId, context.options.productId);
    if (const std::uint32_t error = watch.Start(); error != 0) {
        context.err << "station: cannot watch for accessories: system error " << error << "\n";
        return kExitDeviceFailure;
    }
    Station station(context, options, image, log, watch, os);  // the tool's streams take one writer at a time
    return station.Run();
}

}  // namespace quillon::cli
