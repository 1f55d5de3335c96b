// SPDX-License-Identifier: MIT
#include "sim/machine.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "os/utf.h"

namespace quillon::sim {
namespace {

using os::Handle;
using os::kInvalidHandle;
namespace err = os::err;

thread_local std::uint32_t t_lastError = 0;
// Virtual time at which the exchange being handed to a model completes; replies that the model
// queues from inside the callback become readable then. 0 outside a callback.
thread_local std::uint64_t t_callbackDue = 0;
// True while this thread runs inside a model callback.
thread_local bool t_inModel = false;

// Overlapped::internal[0] while a request is in flight (the NT status "pending").
constexpr std::uintptr_t kStatusPending = 0x103;

constexpr os::Guid kHidGuid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// A file of the Windows directory held in memory; streams keep it alive after its deletion.
struct WindowsFile {
    std::mutex mu;  // streams of several threads may use it at once
    std::vector<std::uint8_t> bytes;
};

#ifndef _WIN32
// A stdio stream over a WindowsFile (fopencookie): reads, writes and seeks as a file would.
struct WindowsStream {
    std::shared_ptr<WindowsFile> file;
    std::size_t at = 0;
    bool append = false;

    static ssize_t Read(void* cookie, char* buffer, std::size_t size) {
        auto* s = static_cast<WindowsStream*>(cookie);
        std::lock_guard lk(s->file->mu);
        const std::vector<std::uint8_t>& bytes = s->file->bytes;
        const std::size_t n = s->at < bytes.size() ? std::min(size, bytes.size() - s->at) : 0;
        if (n != 0) std::memcpy(buffer, bytes.data() + s->at, n);
        s->at += n;
        return static_cast<ssize_t>(n);
    }
    static ssize_t Write(void* cookie, const char* buffer, std::size_t size) {
        auto* s = static_cast<WindowsStream*>(cookie);
        std::lock_guard lk(s->file->mu);
        std::vector<std::uint8_t>& bytes = s->file->bytes;
        if (s->append) s->at = bytes.size();
        if (bytes.size() < s->at + size) bytes.resize(s->at + size);  // a seek past the end leaves zeros
        if (size != 0) std::memcpy(bytes.data() + s->at, buffer, size);
        s->at += size;
        return static_cast<ssize_t>(size);
    }
    static int Seek(void* cookie, off64_t* offset, int whence) {
        auto* s = static_cast<WindowsStream*>(cookie);
        std::lock_guard lk(s->file->mu);
        const off64_t base = whence == SEEK_SET ? 0
                             : whence == SEEK_CUR ? static_cast<off64_t>(s->at)
                                                  : static_cast<off64_t>(s->file->bytes.size());
        if (*offset < -base) return -1;
        s->at = static_cast<std::size_t>(base + *offset);
        *offset = static_cast<off64_t>(s->at);
        return 0;
    }
    static int Close(void* cookie) {
        delete static_cast<WindowsStream*>(cookie);
        return 0;
    }
};
#endif

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool SamePath(const std::u16string& a, const char16_t* b) {
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (y == 0) return false;
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return b[i] == 0;
}

// Registry paths: backslash separated, no leading or trailing separator, case-insensitive.
std::string KeyPath(const std::string& path) {
    std::string p = Lower(path);
    while (!p.empty() && p.front() == '\\') p.erase(p.begin());
    while (!p.empty() && p.back() == '\\') p.pop_back();
    return p;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
struct Machine::State {
    struct QueuedReport {
        Report data;
        std::uint64_t availableAt = 0;
    };
    struct Iface {
        SimHidInterface info;
        bool present = true;
        std::uint32_t generation = 0;  // bumped at each unplug: handles of an older generation are dead
        std::deque<QueuedReport> queue;
        // Interrupt endpoints carry one report at a time: a report waits for the one before it.
        std::uint64_t outBusyUntil = 0;
        std::uint64_t inBusyUntil = 0;
    };
    struct ThreadRec {
        std::thread thread;
        std::thread::id nativeId;
        std::uint32_t id = 0;
        bool done = false;
        std::uint32_t exitCode = 0;
    };
    struct Object {
        HandleKind kind = HandleKind::File;
        // File
        InterfaceId iface = 0;
        std::uint32_t generation = 0;
        std::uint32_t access = 0;
        bool overlapped = false;
        // Event
        bool manualReset = false;
        bool signalled = false;
        // Mutex
        std::thread::id owner;
        std::uint32_t recursion = 0;
        bool abandoned = false;
        // Thread
        std::shared_ptr<ThreadRec> thread;
        // Device information set
        std::vector<InterfaceId> members;
        // Preparsed data
        os::HidCaps caps;
        // Registry key
        std::string keyPath;
    };
    struct Request {
        Handle file = kInvalidHandle;
        InterfaceId iface = 0;
        os::Overlapped* ov = nullptr;
        Handle event = kInvalidHandle;
        bool isRead = false;
        bool sync = false;  // the caller waits inside ReadFile/WriteFile
        std::uint8_t* readBuffer = nullptr;
        std::uint32_t readLength = 0;
        std::thread::id thread;
        bool scheduled = false;
        bool bound = false;  // reads: a report is assigned
        QueuedReport report;
        std::uint64_t due = 0;
        std::uint32_t error = 0;
        std::uint32_t bytes = 0;
        bool done = false;
    };
    enum class ItemKind { Complete, Unplug, Replug };
    struct Item {
        ItemKind kind = ItemKind::Complete;
        std::uint64_t request = 0;
        const DeviceModel* model = nullptr;
        bool notify = true;
    };
    struct CallFault {
        Call call;
        std::uint32_t error;
        std::uint32_t skip;
        std::uint32_t count;
        std::optional<InterfaceId> iface;
    };

    class Port final : public DevicePort {
    public:
        Port(State& state, DeviceModel* model) : state_(state), model_(model) {}
        void QueueInputReport(std::uint32_t collection, const std::uint8_t* data, std::size_t length) override {
            state_.QueueReport(model_, collection, data, length);
        }
        std::uint64_t NowMicros() const override { return state_.now.load(std::memory_order_acquire); }
        void Disconnect() override {
            auto lk = state_.PortLock();
            state_.SetDevicePresent(model_, false, false);
        }
        void Reconnect(std::uint64_t delayMicros) override {
            auto lk = state_.PortLock();
            if (delayMicros == 0) {
                state_.SetDevicePresent(model_, true, false);
            } else {
                state_.Schedule(state_.Now() + delayMicros, Item{ItemKind::Replug, 0, model_, false});
            }
        }

    private:
        State& state_;
        DeviceModel* model_;
    };

    // Lock of the machine that hands queued model notifications over once it is released, so
    // models are never called with the machine's lock held.
    class Guard {
    public:
        explicit Guard(State& s, bool flush = true) : s_(s), lk_(s.mu), flush_(flush) {}
        ~Guard() {
            // Never from inside a model or from a port call: the model may hold its own locks.
            if (!flush_ || t_inModel) return;
            while (!s_.deferred.empty()) {
                auto work = std::move(s_.deferred);
                s_.deferred.clear();
                lk_.unlock();
                {
                    std::lock_guard model(s_.modelMu);
                    for (auto& w : work) w();
                }
                lk_.lock();
            }
        }
        std::unique_lock<std::mutex>& lock() { return lk_; }

    private:
        State& s_;
        std::unique_lock<std::mutex> lk_;
        bool flush_;
    };
    Guard Lock() { return Guard(*this); }
    Guard PortLock() { return Guard(*this, false); }

    std::mutex mu;
    std::condition_variable cv;
    std::recursive_mutex modelMu;
    std::atomic<std::uint64_t> now{0};
    bool shuttingDown = false;

    std::vector<std::unique_ptr<Iface>> ifaces;
    std::vector<std::pair<DeviceModel*, std::unique_ptr<Port>>> ports;
    std::vector<std::shared_ptr<DeviceModel>> models;  // distinct, in order of first use

    std::map<Handle, Object> objects;
    Handle nextHandle = 0x1000;
    std::map<std::uint64_t, Request> requests;
    std::uint64_t nextRequest = 1;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Item> agenda;  // (time, seq)
    std::uint64_t nextSeq = 1;
    std::vector<std::function<void()>> deferred;
    std::vector<std::shared_ptr<ThreadRec>> threads;
    std::uint32_t nextThreadId = 0x1000;

    std::uint64_t latency = 1000;
    std::atomic<std::uint64_t> counterStep{1};
    std::uint64_t exchanges = 0;
    std::uint64_t writes = 0;
    std::map<std::uint64_t, std::uint32_t> failWrites;
    std::set<std::uint64_t> dropWrites;
    std::set<std::uint64_t> unplugAfter;
    std::set<std::uint64_t> powerCuts;
    std::vector<CallFault> callFaults;

    os::OsVersion version{os::kVerPlatformWin32Nt, 10, 0, 19045};
    std::vector<os::AudioEndpoint> endpoints;
    bool audioFails = false;
    std::map<std::string, std::map<std::string, RegistryValue>> registry;
    std::filesystem::path stateDir;
    std::unique_ptr<StateFolderLock> stateLock;  // held while stateDir is set
    // Read-only memory files: their own bytes, or bytes shared with the caller.
    struct MemoryFile {
        std::vector<std::uint8_t> own;
        std::shared_ptr<const std::vector<std::uint8_t>> shared;
        const std::vector<std::uint8_t>& bytes() const { return shared ? *shared : own; }
    };
    std::map<std::string, MemoryFile> memoryFiles;
    // The Windows directory in memory: its folders and files by host path.
    bool windowsInMemory = false;
    std::string windowsRoot;  // the Windows directory's host path
    std::set<std::string> windowsFolders;
    std::map<std::string, std::shared_ptr<WindowsFile>> windowsFiles;
    bool IsWindowsFolder(const std::string& path) const {
        return path == windowsRoot || windowsFolders.count(path) != 0;
    }
    bool WindowsParentExists(const std::string& path) const { return IsWindowsFolder(path.substr(0, path.rfind('/'))); }

    // --- clock and schedule -----------------------------------------------------------------
    std::uint64_t Now() const { return now.load(std::memory_order_acquire); }
    void RaiseClock(std::uint64_t t) {
        std::uint64_t cur = now.load(std::memory_order_acquire);
        while (cur < t && !now.compare_exchange_weak(cur, t, std::memory_order_acq_rel)) {
        }
    }
    void Schedule(std::uint64_t at, Item item) { agenda.emplace(std::make_pair(at, nextSeq++), item); }

    // Runs every scheduled item up to virtual time `t` in order, then sets the clock to t.
    void AdvanceTo(std::uint64_t t) {
        while (!agenda.empty() && agenda.begin()->first.first <= t) {
            auto [key, item] = *agenda.begin();
            agenda.erase(agenda.begin());
            RaiseClock(key.first);
            Run(item);
        }
        RaiseClock(t);
    }
    void Settle() { AdvanceTo(Now()); }

    void Run(const Item& item) {
        switch (item.kind) {
        case ItemKind::Complete: {
            auto it = requests.find(item.request);
            if (it != requests.end() && !it->second.done && it->second.scheduled) {
                Complete(item.request, it->second.error, it->second.bytes);
            }
            break;
        }
        case ItemKind::Unplug: SetDevicePresent(item.model, false, item.notify); break;
        case ItemKind::Replug: SetDevicePresent(item.model, true, item.notify); break;
        }
    }

    // Earliest scheduled item that would end a request matching `matches`.
    std::optional<std::uint64_t> NextTimeFor(const std::function<bool(const Request&)>& matches) const {
        for (const auto& [key, item] : agenda) {
            if (item.kind == ItemKind::Complete) {
                auto it = requests.find(item.request);
                if (it != requests.end() && !it->second.done && matches(it->second)) return key.first;
            } else if (item.kind == ItemKind::Unplug) {
                for (const auto& [id, r] : requests) {
                    if (!r.done && ifaces[r.iface]->info.model.get() == item.model && matches(r)) return key.first;
                }
            }
        }
        return std::nullopt;
    }

    // --- requests -------------------------------------------------------------------------------
    void SignalEvent(Handle event) {
        auto it = objects.find(event);
        if (it != objects.end() && it->second.kind == HandleKind::Event) it->second.signalled = true;
    }

    void Complete(std::uint64_t id, std::uint32_t error, std::uint32_t bytes) {
        Request& r = requests.at(id);
        if (r.isRead && error == err::kSuccess) {
            bytes = static_cast<std::uint32_t>(std::min<std::size_t>(r.report.data.size(), r.readLength));
            std::memcpy(r.readBuffer, r.report.data.data(), bytes);
        }
        if (error != err::kSuccess) bytes = 0;
        r.error = error;
        r.bytes = bytes;
        r.done = true;
        if (r.ov != nullptr) {
            r.ov->internal[0] = error;
            r.ov->internal[1] = bytes;
            r.ov->internal[2] = 0;
        }
        if (r.event != kInvalidHandle) SignalEvent(r.event);
        if (!r.sync) requests.erase(id);
        cv.notify_all();
    }

    // Ends a request early (cancel, close, unplug). A read's report, if it had one, goes back to
    // the front of its queue unless the device is gone.
    void Abort(std::uint64_t id, std::uint32_t error) {
        Request& r = requests.at(id);
        Iface& f = *ifaces[r.iface];
        if (r.isRead && r.bound && error == err::kOperationAborted && f.present) {
            // The report never left the device: it waits for the next read and is counted then.
            f.queue.push_front(std::move(r.report));
            --exchanges;
        }
        // The endpoint is free again when the report in flight was the last one.
        std::uint64_t& busy = r.isRead ? f.inBusyUntil : f.outBusyUntil;
        if (r.scheduled && busy == r.due) busy = Now();
        Complete(id, error, 0);
    }

    void AbortWhere(const std::function<bool(const Request&)>& matches, std::uint32_t error) {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, r] : requests) {
            if (!r.done && matches(r)) ids.push_back(id);
        }
        std::set<InterfaceId> touched;
        for (auto id : ids) {
            touched.insert(requests.at(id).iface);
            Abort(id, error);
        }
        for (auto i : touched) Bind(i);
    }

    // Hands queued reports of an interface to its pending reads, oldest first.
    void Bind(InterfaceId i) {
        Iface& f = *ifaces[i];
        for (auto& [id, r] : requests) {
            if (f.queue.empty() || !f.present) break;
            if (r.done || !r.isRead || r.bound || r.iface != i) continue;
            r.report = std::move(f.queue.front());
            f.queue.pop_front();
            r.bound = true;
            r.scheduled = true;
            r.due = std::max({Now(), r.report.availableAt, f.inBusyUntil}) + latency;
            f.inBusyUntil = r.due;
            const std::uint64_t id2 = id;
            Schedule(r.due, Item{ItemKind::Complete, id2});
            ++exchanges;
            const DeviceModel* model = f.info.model.get();
            if (unplugAfter.erase(exchanges) != 0) Schedule(r.due, Item{ItemKind::Unplug, 0, model, true});
            if (powerCuts.erase(exchanges) != 0) Schedule(r.due, Item{ItemKind::Unplug, 0, model, false});
        }
        cv.notify_all();
    }

    void QueueReport(DeviceModel* model, std::uint32_t collection, const std::uint8_t* data, std::size_t length) {
        auto lk = PortLock();
        for (std::size_t i = 0; i < ifaces.size(); ++i) {
            Iface& f = *ifaces[i];
            if (f.info.model.get() != model || f.info.collection != collection || !f.present) continue;
            f.queue.push_back(QueuedReport{Report(data, data + length), std::max(Now(), t_callbackDue)});
            Bind(static_cast<InterfaceId>(i));
            return;
        }
    }

    // --- presence ---------------------------------------------------------------------------------
    bool DevicePresent(const DeviceModel* model) const {
        for (const auto& f : ifaces) {
            if (f->info.model.get() == model && f->present) return true;
        }
        return false;
    }

    void SetInterfacePresent(InterfaceId i, bool present, bool notify) {
        Iface& f = *ifaces[i];
        if (f.present == present) return;
        const DeviceModel* model = f.info.model.get();
        const bool wasPresent = DevicePresent(model);
        f.present = present;
        if (!present) {
            ++f.generation;
            f.queue.clear();
            AbortWhere([i](const Request& r) { return r.iface == i; }, err::kDeviceNotConnected);
        }
        const bool isPresent = DevicePresent(model);
        if (notify && model != nullptr && wasPresent != isPresent) {
            std::shared_ptr<DeviceModel> keep = f.info.model;
            if (isPresent) {
                deferred.push_back([keep] { keep->OnPlugged(); });
            } else {
                deferred.push_back([keep] { keep->OnUnplugged(); });
            }
        }
        cv.notify_all();
    }

    void SetDevicePresent(const DeviceModel* model, bool present, bool notify) {
        for (std::size_t i = 0; i < ifaces.size(); ++i) {
            if (ifaces[i]->info.model.get() == model) SetInterfacePresent(static_cast<InterfaceId>(i), present, notify);
        }
    }

    // --- handles ----------------------------------------------------------------------------------
    Handle NewHandle(Object object) {
        Handle h = nextHandle;
        nextHandle += 4;
        objects.emplace(h, std::move(object));
        return h;
    }
    Object* Find(Handle h, HandleKind kind) {
        auto it = objects.find(h);
        return it != objects.end() && it->second.kind == kind ? &it->second : nullptr;
    }
    std::optional<InterfaceId> InterfaceOfHandle(Handle h) const {
        auto it = objects.find(h);
        if (it == objects.end()) return std::nullopt;
        if (it->second.kind == HandleKind::File) return it->second.iface;
        return std::nullopt;
    }
    bool Dead(const Object& file) const {
        const Iface& f = *ifaces[file.iface];
        return !f.present || f.generation != file.generation;
    }

    bool Injected(Call call, std::optional<InterfaceId> iface, std::uint32_t* error) {
        for (auto& f : callFaults) {
            if (f.call != call || f.count == 0) continue;
            if (f.iface && (!iface || *f.iface != *iface)) continue;
            if (f.skip > 0) {
                --f.skip;
                continue;
            }
            --f.count;
            *error = f.error;
            return true;
        }
        return false;
    }

    // Waits for a request to end: runs the schedule up to its end, or blocks in real time when
    // nothing scheduled can end it.
    void AwaitRequest(std::unique_lock<std::mutex>& lk, std::uint64_t id) {
        for (;;) {
            Settle();
            auto it = requests.find(id);
            if (it == requests.end() || it->second.done) return;
            if (shuttingDown) {
                Complete(id, err::kOperationAborted, 0);
                return;
            }
            auto t = NextTimeFor([id, this](const Request& r) { return &r == &requests.at(id); });
            if (t) {
                AdvanceTo(*t);
            } else {
                cv.wait(lk);
            }
        }
    }

    // Calls into a model without the machine's lock; replies it queues become readable at `due`.
    template <typename F>
    void CallModel(std::unique_lock<std::mutex>& lk, std::uint64_t due, F&& f) {
        lk.unlock();
        {
            std::lock_guard model(modelMu);
            const std::uint64_t saved = t_callbackDue;
            const bool wasInModel = t_inModel;
            t_callbackDue = due;
            t_inModel = true;
            f();
            t_callbackDue = saved;
            t_inModel = wasInModel;
        }
        lk.lock();
    }
};

// ------------------------------------------------------------------------------------------------
namespace {
bool Fail(std::uint32_t error) {
    t_lastError = error;
    return false;
}

// Paths as the library builds them on Windows (dir\TEMP\name) reach the host's files with
// its own separator.
std::string HostPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Numbers for the machines' folder names, which only need to differ (a taken name is retried):
// the system's entropy seeds them once per process, as a draw of it may take tens of
// microseconds and test runs make thousands of machines.
std::uint64_t FolderNumber() {
    static std::mutex lock;
    static std::mt19937_64 numbers{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
    std::lock_guard hold(lock);
    return numbers() >> 16;
}

Handle FailHandle(std::uint32_t error) {
    t_lastError = error;
    return kInvalidHandle;
}
}  // namespace

Machine::Machine() : state_(std::make_unique<State>()) {
    // A fresh folder of our own under the system's temporary directory (portable mkdtemp).
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100 && windowsDir_.empty(); ++attempt) {
        const std::filesystem::path dir = base / ("quillon-sim-" + std::to_string(FolderNumber()));
        if (std::filesystem::create_directory(dir, ec)) windowsDir_ = dir.string();
    }
    state_->windowsRoot = windowsDir_.string();
}

Machine::~Machine() {
    {
        // The machine powers off: its devices leave the bus (threads reading them see
        // ERROR_DEVICE_NOT_CONNECTED and end) and blocked waits give up.
        auto lk = state_->Lock();
        state_->shuttingDown = true;
        for (std::size_t i = 0; i < state_->ifaces.size(); ++i) {
            state_->SetInterfacePresent(static_cast<InterfaceId>(i), false, false);
        }
        state_->cv.notify_all();
    }
    for (auto& t : state_->threads) {
        if (t->thread.joinable()) t->thread.join();
    }
    if (!state_->stateDir.empty()) SaveState();
    for (auto& model : state_->models) model->Detach();
    if (!windowsDir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(windowsDir_, ec);
    }
}

// --- devices ---------------------------------------------------------------------------------------
InterfaceId Machine::AddInterface(SimHidInterface hidInterface) {
    std::shared_ptr<DeviceModel> model = hidInterface.model;
    DevicePort* newPort = nullptr;
    InterfaceId id = 0;
    {
        auto lk = state_->Lock();
        id = static_cast<InterfaceId>(state_->ifaces.size());
        auto f = std::make_unique<State::Iface>();
        f->info = std::move(hidInterface);
        state_->ifaces.push_back(std::move(f));
        if (model) {
            auto known = std::find_if(state_->ports.begin(), state_->ports.end(),
                                      [&](const auto& p) { return p.first == model.get(); });
            if (known == state_->ports.end()) {
                state_->ports.emplace_back(model.get(), std::make_unique<State::Port>(*state_, model.get()));
                state_->models.push_back(model);
                newPort = state_->ports.back().second.get();
            }
        }
    }
    if (newPort != nullptr) {
        std::lock_guard m(state_->modelMu);
        model->Attach(*newPort);
    }
    return id;
}

void Machine::Unplug(InterfaceId id) {
    auto lk = state_->Lock();
    state_->Settle();
    if (id < state_->ifaces.size()) state_->SetInterfacePresent(id, false, true);
}

void Machine::Replug(InterfaceId id) {
    auto lk = state_->Lock();
    state_->Settle();
    if (id < state_->ifaces.size()) state_->SetInterfacePresent(id, true, true);
}

void Machine::UnplugDevice(const DeviceModel& model) {
    auto lk = state_->Lock();
    state_->Settle();
    state_->SetDevicePresent(&model, false, true);
}

void Machine::ReplugDevice(const DeviceModel& model) {
    auto lk = state_->Lock();
    state_->Settle();
    state_->SetDevicePresent(&model, true, true);
}

bool Machine::IsPresent(InterfaceId id) const {
    std::lock_guard lk(state_->mu);
    state_->Settle();  // timed replugs that fell due through counter reads
    return id < state_->ifaces.size() && state_->ifaces[id]->present;
}

const SimHidInterface& Machine::Interface(InterfaceId id) const {
    std::lock_guard lk(state_->mu);
    return state_->ifaces.at(id)->info;
}

std::vector<InterfaceId> Machine::Interfaces() const {
    std::lock_guard lk(state_->mu);
    std::vector<InterfaceId> ids(state_->ifaces.size());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<InterfaceId>(i);
    return ids;
}

// --- clock -------------------------------------------------------------------------------------------
std::uint64_t Machine::NowMicros() const { return state_->Now(); }

void Machine::AdvanceMicros(std::uint64_t micros) {
    auto lk = state_->Lock();
    state_->AdvanceTo(state_->Now() + micros);
    state_->cv.notify_all();
}

void Machine::SetExchangeLatencyMicros(std::uint64_t micros) {
    std::lock_guard lk(state_->mu);
    state_->latency = micros;
}

void Machine::SetCounterStepMicros(std::uint64_t micros) { state_->counterStep.store(micros); }

std::uint64_t Machine::ExchangeCount() const {
    std::lock_guard lk(state_->mu);
    return state_->exchanges;
}

std::uint64_t Machine::WriteCount() const {
    std::lock_guard lk(state_->mu);
    return state_->writes;
}

// --- faults --------------------------------------------------------------------------------------------
void Machine::FailWriteCompletion(std::uint64_t nthWrite, std::uint32_t error) {
    std::lock_guard lk(state_->mu);
    state_->failWrites[state_->writes + nthWrite] = error;
}

void Machine::DropWriteCompletion(std::uint64_t nthWrite) {
    std::lock_guard lk(state_->mu);
    state_->dropWrites.insert(state_->writes + nthWrite);
}

void Machine::UnplugAfterExchanges(std::uint64_t n) {
    std::lock_guard lk(state_->mu);
    state_->unplugAfter.insert(state_->exchanges + n);
}

void Machine::CutPower() {
    auto lk = state_->Lock();
    state_->Settle();
    for (std::size_t i = 0; i < state_->ifaces.size(); ++i)
        state_->SetInterfacePresent(static_cast<InterfaceId>(i), false, false);
}

void Machine::PowerCutAfterReports(std::uint64_t n) {
    std::lock_guard lk(state_->mu);
    state_->powerCuts.insert(state_->exchanges + n);
}

void Machine::FailCall(Call call, std::uint32_t error, std::uint32_t skip, std::uint32_t count,
                       std::optional<InterfaceId> onInterface) {
    std::lock_guard lk(state_->mu);
    state_->callFaults.push_back(State::CallFault{call, error, skip, count, onInterface});
}

void Machine::ClearFaults() {
    std::lock_guard lk(state_->mu);
    state_->failWrites.clear();
    state_->dropWrites.clear();
    state_->unplugAfter.clear();
    state_->powerCuts.clear();
    state_->callFaults.clear();
}

std::size_t Machine::OpenHandleCount() const {
    std::lock_guard lk(state_->mu);
    return state_->objects.size();
}

std::size_t Machine::OpenHandleCount(HandleKind kind) const {
    std::lock_guard lk(state_->mu);
    return static_cast<std::size_t>(std::count_if(state_->objects.begin(), state_->objects.end(),
                                                  [kind](const auto& o) { return o.second.kind == kind; }));
}

// --- system settings -------------------------------------------------------------------------------------
void Machine::SetOsVersion(const os::OsVersion& version) {
    std::lock_guard lk(state_->mu);
    state_->version = version;
}

void Machine::SetAudioEndpoints(std::vector<os::AudioEndpoint> endpoints) {
    std::lock_guard lk(state_->mu);
    state_->endpoints = std::move(endpoints);
}

void Machine::SetAudioEnumerationFails(bool fails) {
    std::lock_guard lk(state_->mu);
    state_->audioFails = fails;
}

void Machine::CreateRegistryKey(const std::string& path) {
    std::lock_guard lk(state_->mu);
    std::string p = KeyPath(path);
    // Parents exist too, as in a real hive.
    for (std::size_t pos = p.find('\\'); pos != std::string::npos; pos = p.find('\\', pos + 1)) {
        state_->registry[p.substr(0, pos)];
    }
    state_->registry[p];
}

bool Machine::RegistryKeyExists(const std::string& path) const {
    std::lock_guard lk(state_->mu);
    return state_->registry.count(KeyPath(path)) != 0;
}

std::optional<RegistryValue> Machine::GetRegistryValue(const std::string& path, const std::string& name) const {
    std::lock_guard lk(state_->mu);
    auto key = state_->registry.find(KeyPath(path));
    if (key == state_->registry.end()) return std::nullopt;
    auto value = key->second.find(Lower(name));
    if (value == key->second.end()) return std::nullopt;
    return value->second;
}

void Machine::SetRegistryValue(const std::string& path, const std::string& name, RegistryValue value) {
    CreateRegistryKey(path);
    std::lock_guard lk(state_->mu);
    state_->registry[KeyPath(path)][Lower(name)] = std::move(value);
}

// --- persistence ----------------------------------------------------------------------------------------
StateProblem Machine::SetStateDirectory(const std::filesystem::path& dir, std::chrono::milliseconds lockWait) {
    std::unique_ptr<StateFolderLock> lock;
    StateProblem problem;
    if (!dir.empty()) {
        lock = StateFolderLock::Acquire(dir, lockWait, &problem);
        if (!lock) return problem;
    }
    std::vector<std::shared_ptr<DeviceModel>> models;
    {
        std::lock_guard lk(state_->mu);
        state_->stateDir = dir;
        state_->stateLock = std::move(lock);  // the old folder's lock goes
        models = state_->models;
    }
    std::lock_guard m(state_->modelMu);
    for (auto& model : models) {
        if (dir.empty() || !problem.empty()) break;
        problem = model->Load(dir);
    }
    return problem;
}

StateProblem Machine::SaveState() {
    std::vector<std::shared_ptr<DeviceModel>> models;
    std::filesystem::path dir;
    {
        std::lock_guard lk(state_->mu);
        dir = state_->stateDir;
        models = state_->models;
    }
    if (dir.empty()) return "no state folder is set";
    StateProblem problem;
    std::lock_guard m(state_->modelMu);
    for (auto& model : models) {
        StateProblem p = model->Save(dir);
        if (problem.empty()) problem = std::move(p);
    }
    return problem;
}

// --- last error --------------------------------------------------------------------------------------------
std::uint32_t Machine::GetLastError() { return t_lastError; }
void Machine::SetLastError(std::uint32_t error) { t_lastError = error; }

// --- SetupAPI ------------------------------------------------------------------------------------------------
os::Guid Machine::HidD_GetHidGuid() { return kHidGuid; }

Handle Machine::SetupDiGetClassDevs(const os::Guid& classGuid) {
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    if (state_->Injected(Call::SetupDiGetClassDevs, std::nullopt, &e)) return FailHandle(e);
    state_->Settle();
    State::Object set;
    set.kind = HandleKind::DeviceInfoSet;
    if (classGuid == kHidGuid) {
        for (std::size_t i = 0; i < state_->ifaces.size(); ++i) {
            if (state_->ifaces[i]->present) set.members.push_back(static_cast<InterfaceId>(i));
        }
    }
    return state_->NewHandle(std::move(set));
}

bool Machine::SetupDiEnumDeviceInterfaces(Handle set, const os::Guid& classGuid, std::uint32_t index,
                                          os::DeviceInterfaceData* data) {
    auto lk = state_->Lock();
    State::Object* s = state_->Find(set, HandleKind::DeviceInfoSet);
    if (s == nullptr) return Fail(err::kInvalidHandle);
    if (data == nullptr) return Fail(err::kInvalidParameter);
    std::optional<InterfaceId> member;
    if (index < s->members.size()) member = s->members[index];
    std::uint32_t e = 0;
    if (state_->Injected(Call::SetupDiEnumDeviceInterfaces, member, &e)) return Fail(e);
    if (!member || !(classGuid == kHidGuid)) return Fail(err::kNoMoreItems);
    data->interfaceClass = classGuid;
    data->flags = 1;  // active
    data->reserved = *member + 1;
    return true;
}

bool Machine::SetupDiGetDeviceInterfaceDetail(Handle set, const os::DeviceInterfaceData& data, char16_t* path,
                                              std::uint32_t pathBytes, std::uint32_t* requiredBytes) {
    auto lk = state_->Lock();
    State::Object* s = state_->Find(set, HandleKind::DeviceInfoSet);
    if (s == nullptr) return Fail(err::kInvalidHandle);
    if (data.reserved == 0 ||
        std::find(s->members.begin(), s->members.end(), data.reserved - 1) == s->members.end()) {
        return Fail(err::kInvalidParameter);
    }
    const auto id = static_cast<InterfaceId>(data.reserved - 1);
    std::uint32_t e = 0;
    if (state_->Injected(Call::SetupDiGetDeviceInterfaceDetail, id, &e)) return Fail(e);
    const std::u16string& p = state_->ifaces[id]->info.devicePath;
    const auto needed = static_cast<std::uint32_t>((p.size() + 1) * sizeof(char16_t));
    if (requiredBytes != nullptr) *requiredBytes = needed;
    if (path == nullptr || pathBytes < needed) return Fail(err::kInsufficientBuffer);
    std::copy(p.begin(), p.end(), path);
    path[p.size()] = 0;
    return true;
}

bool Machine::SetupDiDestroyDeviceInfoList(Handle set) {
    auto lk = state_->Lock();
    if (state_->Find(set, HandleKind::DeviceInfoSet) == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    const bool injected = state_->Injected(Call::SetupDiDestroyDeviceInfoList, std::nullopt, &e);
    state_->objects.erase(set);
    return injected ? Fail(e) : true;
}

// --- files -----------------------------------------------------------------------------------------------------
Handle Machine::CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t share, bool overlapped) {
    (void)share;
    auto lk = state_->Lock();
    state_->Settle();
    if (path == nullptr) return FailHandle(err::kPathNotFound);
    std::optional<InterfaceId> found;
    for (std::size_t i = 0; i < state_->ifaces.size(); ++i) {
        if (SamePath(state_->ifaces[i]->info.devicePath, path)) {
            found = static_cast<InterfaceId>(i);
            if (state_->ifaces[i]->present) break;
        }
    }
    std::uint32_t e = 0;
    if (state_->Injected(Call::CreateFile, found, &e)) return FailHandle(e);
    if (!found || !state_->ifaces[*found]->present) return FailHandle(err::kFileNotFound);
    State::Object file;
    file.kind = HandleKind::File;
    file.iface = *found;
    file.generation = state_->ifaces[*found]->generation;
    file.access = access;
    file.overlapped = overlapped;
    return state_->NewHandle(std::move(file));
}

bool Machine::CloseHandle(Handle handle) {
    auto lk = state_->Lock();
    auto it = state_->objects.find(handle);
    if (it == state_->objects.end()) return Fail(err::kInvalidHandle);
    const HandleKind kind = it->second.kind;
    if (kind == HandleKind::DeviceInfoSet || kind == HandleKind::PreparsedData || kind == HandleKind::RegistryKey) {
        return Fail(err::kInvalidHandle);  // closed by their own functions
    }
    std::uint32_t e = 0;
    const bool injected = state_->Injected(Call::CloseHandle, state_->InterfaceOfHandle(handle), &e);
    if (kind == HandleKind::File) {
        state_->Settle();
        state_->AbortWhere([handle](const State::Request& r) { return r.file == handle; }, err::kOperationAborted);
    }
    state_->objects.erase(handle);
    return injected ? Fail(e) : true;
}

// --- HID class driver ----------------------------------------------------------------------------------------------
namespace {
bool CopyString(const std::u16string& text, void* buffer, std::uint32_t bytes) {
    if (buffer == nullptr) return Fail(err::kInvalidParameter);
    auto* out = static_cast<char16_t*>(buffer);
    const std::size_t units = bytes / sizeof(char16_t);
    const std::size_t n = std::min(units, text.size());
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
    if (n < units) out[n] = 0;
    return true;
}
}  // namespace

bool Machine::HidD_GetAttributes(Handle file, os::HidAttributes* attributes) {
    auto lk = state_->Lock();
    state_->Settle();
    State::Object* f = state_->Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::HidD_GetAttributes, f->iface, &e)) return Fail(e);
    if (state_->Dead(*f)) return Fail(err::kDeviceNotConnected);
    if (attributes == nullptr) return Fail(err::kInvalidParameter);
    *attributes = state_->ifaces[f->iface]->info.attributes;
    return true;
}

bool Machine::HidD_GetPreparsedData(Handle file, Handle* preparsed) {
    auto lk = state_->Lock();
    state_->Settle();
    State::Object* f = state_->Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::HidD_GetPreparsedData, f->iface, &e)) return Fail(e);
    if (state_->Dead(*f)) return Fail(err::kDeviceNotConnected);
    if (preparsed == nullptr) return Fail(err::kInvalidParameter);
    State::Object p;
    p.kind = HandleKind::PreparsedData;
    p.iface = f->iface;
    p.caps = state_->ifaces[f->iface]->info.caps;
    *preparsed = state_->NewHandle(std::move(p));
    return true;
}

bool Machine::HidP_GetCaps(Handle preparsed, os::HidCaps* caps) {
    auto lk = state_->Lock();
    State::Object* p = state_->Find(preparsed, HandleKind::PreparsedData);
    if (p == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::HidP_GetCaps, p->iface, &e)) return Fail(e);
    if (caps == nullptr) return Fail(err::kInvalidParameter);
    *caps = p->caps;
    return true;
}

bool Machine::HidD_FreePreparsedData(Handle preparsed) {
    auto lk = state_->Lock();
    State::Object* p = state_->Find(preparsed, HandleKind::PreparsedData);
    if (p == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    const bool injected = state_->Injected(Call::HidD_FreePreparsedData, p->iface, &e);
    state_->objects.erase(preparsed);
    return injected ? Fail(e) : true;
}

#define QUILLON_SIM_STRING_QUERY(call, select)                                                  \
    auto lk = state_->Lock();                                                                   \
    state_->Settle();                                                                           \
    State::Object* f = state_->Find(file, HandleKind::File);                                    \
    if (f == nullptr) return Fail(err::kInvalidHandle);                                         \
    std::uint32_t e = 0;                                                                        \
    if (state_->Injected(call, f->iface, &e)) return Fail(e);                                   \
    if (state_->Dead(*f)) return Fail(err::kDeviceNotConnected);                                \
    const SimHidInterface& info = state_->ifaces[f->iface]->info;                               \
    select

bool Machine::HidD_GetManufacturerString(Handle file, void* buffer, std::uint32_t bytes) {
    QUILLON_SIM_STRING_QUERY(Call::HidD_GetManufacturerString,
                             if (!info.manufacturer) return Fail(err::kGenFailure);
                             return CopyString(*info.manufacturer, buffer, bytes););
}

bool Machine::HidD_GetProductString(Handle file, void* buffer, std::uint32_t bytes) {
    QUILLON_SIM_STRING_QUERY(Call::HidD_GetProductString,
                             if (!info.product) return Fail(err::kGenFailure);
                             return CopyString(*info.product, buffer, bytes););
}

bool Machine::HidD_GetSerialNumberString(Handle file, void* buffer, std::uint32_t bytes) {
    QUILLON_SIM_STRING_QUERY(Call::HidD_GetSerialNumberString,
                             if (!info.serialNumber) return Fail(err::kGenFailure);
                             return CopyString(*info.serialNumber, buffer, bytes););
}

bool Machine::HidD_GetIndexedString(Handle file, std::uint32_t index, void* buffer, std::uint32_t bytes) {
    QUILLON_SIM_STRING_QUERY(Call::HidD_GetIndexedString,
                             auto s = info.indexedStrings.find(index);
                             if (s == info.indexedStrings.end()) return Fail(err::kGenFailure);
                             return CopyString(s->second, buffer, bytes););
}
#undef QUILLON_SIM_STRING_QUERY

namespace {
enum class ControlKind { GetInput, SetFeature, GetFeature };
}

// Get-input-report and feature requests: synchronous control transfers answered by the model.
static bool ControlExchange(Machine::State& s, Handle file, Call call, ControlKind kind, void* buffer,
                            std::uint32_t bytes) {
    auto g = s.Lock();
    auto& lk = g.lock();
    s.Settle();
    Machine::State::Object* f = s.Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (s.Injected(call, f->iface, &e)) return Fail(e);
    if (s.Dead(*f)) return Fail(err::kDeviceNotConnected);
    if (buffer == nullptr || bytes == 0) return Fail(err::kInvalidParameter);
    const InterfaceId iface = f->iface;
    std::shared_ptr<DeviceModel> model = s.ifaces[iface]->info.model;
    const std::uint32_t collection = s.ifaces[iface]->info.collection;
    const std::uint64_t due = s.Now() + s.latency;
    ++s.exchanges;
    if (s.unplugAfter.erase(s.exchanges) != 0) s.Schedule(due, Machine::State::Item{Machine::State::ItemKind::Unplug, 0, model.get(), true});
    if (s.powerCuts.erase(s.exchanges) != 0) s.Schedule(due, Machine::State::Item{Machine::State::ItemKind::Unplug, 0, model.get(), false});
    std::uint32_t result = err::kGenFailure;
    if (model) {
        auto* data = static_cast<std::uint8_t*>(buffer);
        s.CallModel(lk, due, [&] {
            switch (kind) {
            case ControlKind::GetInput: result = model->OnGetInputReport(collection, data, bytes); break;
            case ControlKind::SetFeature: result = model->OnSetFeature(collection, data, bytes); break;
            case ControlKind::GetFeature: result = model->OnGetFeature(collection, data, bytes); break;
            }
        });
    }
    const bool gone = !s.ifaces[iface]->present;
    s.AdvanceTo(due);
    if (gone) return Fail(err::kDeviceNotConnected);
    if (result != err::kSuccess) return Fail(result);
    return true;
}

bool Machine::HidD_GetInputReport(Handle file, void* buffer, std::uint32_t bytes) {
    return ControlExchange(*state_, file, Call::HidD_GetInputReport, ControlKind::GetInput, buffer, bytes);
}

bool Machine::HidD_SetFeature(Handle file, const void* buffer, std::uint32_t bytes) {
    // The model receives the caller's bytes read-only in effect (OnSetFeature takes const data).
    return ControlExchange(*state_, file, Call::HidD_SetFeature, ControlKind::SetFeature, const_cast<void*>(buffer),
                           bytes);
}

bool Machine::HidD_GetFeature(Handle file, void* buffer, std::uint32_t bytes) {
    return ControlExchange(*state_, file, Call::HidD_GetFeature, ControlKind::GetFeature, buffer, bytes);
}

// --- report I/O ----------------------------------------------------------------------------------------------------
// Ends ReadFile/WriteFile once the request is started: a synchronous handle waits for the end;
// an overlapped one reports success when the request is done already, else ERROR_IO_PENDING.
static bool Finish(Machine::State& s, std::unique_lock<std::mutex>& lk, std::uint64_t id, os::Overlapped* ov,
                   std::uint32_t* transferred) {
    auto it = s.requests.find(id);
    if (it != s.requests.end() && it->second.sync) {
        s.AwaitRequest(lk, id);
        it = s.requests.find(id);
        const std::uint32_t error = it->second.error;
        const std::uint32_t bytes = it->second.bytes;
        s.requests.erase(it);
        if (transferred != nullptr) *transferred = bytes;
        if (error != err::kSuccess) return Fail(error);
        return true;
    }
    if (it != s.requests.end() && it->second.scheduled && it->second.due <= s.Now()) s.Settle();
    if (s.requests.count(id) == 0) {
        const auto error = static_cast<std::uint32_t>(ov->internal[0]);
        if (transferred != nullptr) *transferred = static_cast<std::uint32_t>(ov->internal[1]);
        if (error != err::kSuccess) return Fail(error);
        return true;
    }
    if (transferred != nullptr) *transferred = 0;
    return Fail(err::kIoPending);
}

// The HID class driver of Windows fails at once a read whose buffer is shorter than the
// collection's input reports.
static bool RefusesReadLength(const Machine::State& s, const Machine::State::Object& f, std::uint32_t bytes) {
    return bytes < s.ifaces[f.iface]->info.caps.inputReportByteLength;
}

static std::uint64_t NewRequest(Machine::State& s, Handle file, const Machine::State::Object& f, os::Overlapped* ov,
                                bool isRead) {
    Machine::State::Request r;
    r.file = file;
    r.iface = f.iface;
    r.isRead = isRead;
    r.sync = !f.overlapped;
    r.ov = ov;
    r.thread = std::this_thread::get_id();
    if (ov != nullptr) {
        r.event = ov->event;
        ov->internal[0] = kStatusPending;
        ov->internal[1] = 0;
        // The system resets the request's event when the I/O starts.
        auto ev = s.objects.find(ov->event);
        if (ev != s.objects.end() && ev->second.kind == HandleKind::Event) ev->second.signalled = false;
    }
    const std::uint64_t id = s.nextRequest++;
    if (ov != nullptr) ov->internal[2] = id;
    s.requests.emplace(id, std::move(r));
    return id;
}

bool Machine::WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                        os::Overlapped* overlapped) {
    auto g = state_->Lock();
    auto& lk = g.lock();
    State& s = *state_;
    s.Settle();
    if (written != nullptr) *written = 0;
    State::Object* f = s.Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (s.Injected(Call::WriteFile, f->iface, &e)) return Fail(e);
    if ((f->access & os::kGenericWrite) == 0) return Fail(err::kAccessDenied);
    if (s.Dead(*f)) return Fail(err::kDeviceNotConnected);
    if ((f->overlapped && overlapped == nullptr) || buffer == nullptr || bytes == 0) return Fail(err::kInvalidParameter);
    const InterfaceId iface = f->iface;
    std::shared_ptr<DeviceModel> model = s.ifaces[iface]->info.model;
    const std::uint32_t collection = s.ifaces[iface]->info.collection;

    const std::uint64_t writeNo = ++s.writes;
    const std::uint64_t exchangeNo = ++s.exchanges;
    const std::uint64_t due = std::max(s.Now(), s.ifaces[iface]->outBusyUntil) + s.latency;
    WriteOutcome outcome;
    // A bus fault of the machine: the report never reaches the model.
    bool busFault = false;
    if (auto it = s.failWrites.find(writeNo); it != s.failWrites.end()) {
        outcome.error = it->second;
        s.failWrites.erase(it);
        busFault = true;
    }
    if (s.dropWrites.erase(writeNo) != 0) {
        outcome.complete = false;
        busFault = true;
    }
    if (model && !busFault) {
        const auto* data = static_cast<const std::uint8_t*>(buffer);
        s.CallModel(lk, due, [&] { outcome = model->OnOutputReport(collection, data, bytes); });
    }
    // The handle may have been closed while the model ran.
    f = s.Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    const std::uint64_t id = NewRequest(s, file, *f, overlapped, false);
    State::Request& r = s.requests.at(id);
    if (outcome.complete) {
        s.ifaces[iface]->outBusyUntil = due;
        r.scheduled = true;
        r.due = due;
        r.error = outcome.error;
        r.bytes = bytes;
        s.Schedule(due, State::Item{State::ItemKind::Complete, id});
    }
    if (s.unplugAfter.erase(exchangeNo) != 0) s.Schedule(due, State::Item{State::ItemKind::Unplug, 0, model.get(), true});
    if (s.powerCuts.erase(exchangeNo) != 0) s.Schedule(due, State::Item{State::ItemKind::Unplug, 0, model.get(), false});
    // The device left during the model's call (it disconnected itself).
    if (auto it = s.requests.find(id); it != s.requests.end() && !it->second.done && !s.ifaces[iface]->present) {
        s.Complete(id, err::kDeviceNotConnected, 0);
    }
    return Finish(s, lk, id, overlapped, written);
}

bool Machine::ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read, os::Overlapped* overlapped) {
    auto g = state_->Lock();
    auto& lk = g.lock();
    State& s = *state_;
    s.Settle();
    if (read != nullptr) *read = 0;
    State::Object* f = s.Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (s.Injected(Call::ReadFile, f->iface, &e)) return Fail(e);
    if ((f->access & os::kGenericRead) == 0) return Fail(err::kAccessDenied);
    if (s.Dead(*f)) return Fail(err::kDeviceNotConnected);
    if ((f->overlapped && overlapped == nullptr) || buffer == nullptr || bytes == 0) return Fail(err::kInvalidParameter);
    if (RefusesReadLength(s, *f, bytes)) return Fail(err::kInvalidUserBuffer);
    const std::uint64_t id = NewRequest(s, file, *f, overlapped, true);
    State::Request& r = s.requests.at(id);
    r.readBuffer = static_cast<std::uint8_t*>(buffer);
    r.readLength = bytes;
    s.Bind(r.iface);
    return Finish(s, lk, id, overlapped, read);
}

bool Machine::GetOverlappedResult(Handle file, os::Overlapped* overlapped, std::uint32_t* transferred, bool wait) {
    auto g = state_->Lock();
    auto& lk = g.lock();
    State& s = *state_;
    s.Settle();
    State::Object* f = s.Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (s.Injected(Call::GetOverlappedResult, f->iface, &e)) return Fail(e);
    if (overlapped == nullptr) return Fail(err::kInvalidParameter);
    if (overlapped->internal[0] == kStatusPending) {
        if (!wait) {
            if (transferred != nullptr) *transferred = 0;
            return Fail(err::kIoIncomplete);
        }
        const std::uint64_t id = overlapped->internal[2];
        if (s.requests.count(id) == 0) return Fail(err::kInvalidParameter);  // not a request of this machine
        s.AwaitRequest(lk, id);
    }
    if (transferred != nullptr) *transferred = static_cast<std::uint32_t>(overlapped->internal[1]);
    const auto error = static_cast<std::uint32_t>(overlapped->internal[0]);
    if (error != err::kSuccess) return Fail(error);
    return true;
}

// CancelIo and CancelIoEx reach overlapped requests only: a read or write on a synchronous handle
// ends when its report has gone or come (or the device or handle goes), never by a cancel.
static bool Cancellable(const Machine::State::Request& r, Handle file, const os::Overlapped* overlapped) {
    return !r.sync && r.file == file && (overlapped == nullptr || r.ov == overlapped);
}

bool Machine::CancelIo(Handle file) {
    auto lk = state_->Lock();
    state_->Settle();
    State::Object* f = state_->Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::CancelIo, f->iface, &e)) return Fail(e);
    const auto self = std::this_thread::get_id();
    state_->AbortWhere([file, self](const State::Request& r) { return Cancellable(r, file, nullptr) && r.thread == self; },
                       err::kOperationAborted);
    return true;
}

bool Machine::CancelIoEx(Handle file, os::Overlapped* overlapped) {
    auto lk = state_->Lock();
    state_->Settle();
    State::Object* f = state_->Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::CancelIoEx, f->iface, &e)) return Fail(e);
    bool any = false;
    for (const auto& [id, r] : state_->requests) {
        if (!r.done && Cancellable(r, file, overlapped)) any = true;
    }
    if (!any) return Fail(err::kNotFound);
    state_->AbortWhere([file, overlapped](const State::Request& r) { return Cancellable(r, file, overlapped); },
                       err::kOperationAborted);
    return true;
}

// --- synchronisation -------------------------------------------------------------------------------------------------
Handle Machine::CreateEvent(bool manualReset, bool initialState) {
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    if (state_->Injected(Call::CreateEvent, std::nullopt, &e)) return FailHandle(e);
    State::Object ev;
    ev.kind = HandleKind::Event;
    ev.manualReset = manualReset;
    ev.signalled = initialState;
    return state_->NewHandle(std::move(ev));
}

bool Machine::SetEvent(Handle event) {
    auto lk = state_->Lock();
    State::Object* ev = state_->Find(event, HandleKind::Event);
    if (ev == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::SetEvent, std::nullopt, &e)) return Fail(e);
    ev->signalled = true;
    state_->cv.notify_all();
    return true;
}

bool Machine::ResetEvent(Handle event) {
    auto lk = state_->Lock();
    State::Object* ev = state_->Find(event, HandleKind::Event);
    if (ev == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::ResetEvent, std::nullopt, &e)) return Fail(e);
    ev->signalled = false;
    return true;
}

Handle Machine::CreateMutex(bool initialOwner) {
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    if (state_->Injected(Call::CreateMutex, std::nullopt, &e)) return FailHandle(e);
    State::Object m;
    m.kind = HandleKind::Mutex;
    if (initialOwner) {
        m.owner = std::this_thread::get_id();
        m.recursion = 1;
    }
    return state_->NewHandle(std::move(m));
}

bool Machine::ReleaseMutex(Handle mutex) {
    auto lk = state_->Lock();
    State::Object* m = state_->Find(mutex, HandleKind::Mutex);
    if (m == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::ReleaseMutex, std::nullopt, &e)) return Fail(e);
    if (m->recursion == 0 || m->owner != std::this_thread::get_id()) return Fail(err::kNotOwner);
    if (--m->recursion == 0) {
        m->owner = std::thread::id();
        state_->cv.notify_all();
    }
    return true;
}

std::uint32_t Machine::WaitForSingleObject(Handle object, std::uint32_t timeoutMs) {
    auto g = state_->Lock();
    auto& lk = g.lock();
    State& s = *state_;
    s.Settle();
    const std::uint64_t deadline = s.Now() + static_cast<std::uint64_t>(timeoutMs) * 1000;
    {
        auto it = s.objects.find(object);
        std::uint32_t e = 0;
        if (it == s.objects.end()) {
            t_lastError = err::kInvalidHandle;
            return os::kWaitFailed;
        }
        if (s.Injected(Call::WaitForSingleObject, std::nullopt, &e)) {
            t_lastError = e;
            return os::kWaitFailed;
        }
    }
    const auto self = std::this_thread::get_id();
    // Takes the object when it is signalled; nullopt while it is not.
    auto tryTake = [&]() -> std::optional<std::uint32_t> {
        auto it = s.objects.find(object);
        if (it == s.objects.end()) {
            t_lastError = err::kInvalidHandle;
            return os::kWaitFailed;
        }
        State::Object& o = it->second;
        switch (o.kind) {
        case HandleKind::Event:
            if (!o.signalled) return std::nullopt;
            if (!o.manualReset) o.signalled = false;
            return os::kWaitObject0;
        case HandleKind::Mutex:
            if (o.recursion != 0 && o.owner != self) return std::nullopt;
            o.owner = self;
            ++o.recursion;
            if (o.abandoned) {
                o.abandoned = false;
                return os::kWaitAbandoned;
            }
            return os::kWaitObject0;
        case HandleKind::Thread:
            if (!o.thread->done) return std::nullopt;
            return os::kWaitObject0;
        default:
            t_lastError = err::kInvalidHandle;
            return os::kWaitFailed;
        }
    };
    for (;;) {
        if (auto r = tryTake()) return *r;
        if (s.shuttingDown) {
            t_lastError = err::kOperationAborted;
            return os::kWaitFailed;
        }
        auto t = s.NextTimeFor([object](const State::Request& r) { return r.event == object; });
        if (timeoutMs != os::kInfinite) {
            if (t && *t <= deadline) {
                s.AdvanceTo(*t);
                continue;
            }
            s.AdvanceTo(deadline);
            if (auto r = tryTake()) return *r;
            return os::kWaitTimeout;
        }
        if (t) {
            s.AdvanceTo(*t);
        } else {
            s.cv.wait(lk);
            s.Settle();
        }
    }
}

// --- time --------------------------------------------------------------------------------------------------------------
void Machine::Sleep(std::uint32_t ms) {
    auto lk = state_->Lock();
    state_->AdvanceTo(state_->Now() + static_cast<std::uint64_t>(ms) * 1000);
    state_->cv.notify_all();
}

bool Machine::QueryPerformanceCounter(std::int64_t* count) {
    if (count == nullptr) return Fail(err::kInvalidParameter);
    const std::uint64_t step = state_->counterStep.load(std::memory_order_relaxed);
    const std::uint64_t t = state_->now.fetch_add(step, std::memory_order_acq_rel) + step;
    *count = static_cast<std::int64_t>(t) * (kCounterFrequency / 1'000'000);
    return true;
}

bool Machine::QueryPerformanceFrequency(std::int64_t* frequency) {
    if (frequency == nullptr) return Fail(err::kInvalidParameter);
    *frequency = kCounterFrequency;
    return true;
}

// --- threads -------------------------------------------------------------------------------------------------------------
Handle Machine::CreateThread(std::uint32_t stackSize, os::ThreadProc proc, void* argument, std::uint32_t* threadId) {
    (void)stackSize;
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    if (state_->Injected(Call::CreateThread, std::nullopt, &e)) return FailHandle(e);
    if (proc == nullptr || state_->shuttingDown) return FailHandle(err::kInvalidParameter);
    auto rec = std::make_shared<State::ThreadRec>();
    rec->id = state_->nextThreadId++;
    State::Object t;
    t.kind = HandleKind::Thread;
    t.thread = rec;
    const Handle h = state_->NewHandle(std::move(t));
    state_->threads.push_back(rec);
    State* s = state_.get();
    rec->thread = std::thread([s, rec, proc, argument] {
        const std::uint32_t code = proc(argument);
        auto g = s->Lock();
        rec->done = true;
        rec->exitCode = code;
        // Mutexes the thread still owns are abandoned: the next waiter gets them with WAIT_ABANDONED.
        const auto self = std::this_thread::get_id();
        for (auto& [handle, o] : s->objects) {
            if (o.kind == HandleKind::Mutex && o.recursion != 0 && o.owner == self) {
                o.recursion = 0;
                o.owner = std::thread::id();
                o.abandoned = true;
            }
        }
        s->cv.notify_all();
    });
    rec->nativeId = rec->thread.get_id();
    if (threadId != nullptr) *threadId = rec->id;
    return h;
}

// --- system ----------------------------------------------------------------------------------------------------------------
bool Machine::GetVersionEx(os::OsVersion* version) {
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    if (state_->Injected(Call::GetVersionEx, std::nullopt, &e)) return Fail(e);
    if (version == nullptr) return Fail(err::kInvalidParameter);
    *version = state_->version;
    return true;
}

std::uint32_t Machine::GetWindowsDirectory(char* buffer, std::uint32_t size) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::GetWindowsDirectory, std::nullopt, &e)) {
            t_lastError = e;
            return 0;
        }
    }
    if (windowsDir_.empty()) {
        t_lastError = err::kPathNotFound;
        return 0;
    }
    const std::string dir = windowsDir_.string();
    const auto length = static_cast<std::uint32_t>(dir.size());
    if (buffer == nullptr || size < length + 1) return length + 1;
    std::memcpy(buffer, dir.c_str(), length + 1);
    return length;
}

bool Machine::CreateDirectory(const char* path) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::CreateDirectory, std::nullopt, &e)) return Fail(e);
    }
    if (path == nullptr || *path == 0) return Fail(err::kPathNotFound);
    if (std::optional<std::string> inMemory = InMemoryWindowsPath(path)) {
        std::lock_guard lk(state_->mu);
        const std::string& folder = *inMemory;
        if (state_->IsWindowsFolder(folder) || state_->windowsFiles.count(folder) != 0) return Fail(err::kAlreadyExists);
        if (!state_->WindowsParentExists(folder)) return Fail(err::kPathNotFound);
        state_->windowsFolders.insert(folder);
        return true;
    }
    const std::filesystem::path p(HostPath(path));
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return Fail(err::kAlreadyExists);
    if (std::filesystem::create_directory(p, ec)) return true;
    if (!p.has_parent_path() || !std::filesystem::exists(p.parent_path(), ec)) return Fail(err::kPathNotFound);
    return Fail(err::kAccessDenied);
}

int Machine::MultiByteToWideChar(const char* src, int srcLength, char16_t* dst, int dstUnits) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::MultiByteToWideChar, std::nullopt, &e)) {
            t_lastError = e;
            return 0;
        }
    }
    if (src == nullptr || srcLength == 0 || srcLength < -1 || dstUnits < 0 || (dst == nullptr && dstUnits != 0)) {
        t_lastError = err::kInvalidParameter;
        return 0;
    }
    const std::size_t n = srcLength == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLength);
    const std::u16string wide = os::Utf16FromUtf8(src, n);
    const int units = static_cast<int>(wide.size());
    if (dstUnits == 0) return units;
    if (dstUnits < units) {
        t_lastError = err::kInsufficientBuffer;
        return 0;
    }
    std::copy(wide.begin(), wide.end(), dst);
    return units;
}

// --- registry ----------------------------------------------------------------------------------------------------------------
std::uint32_t Machine::RegOpenKeyEx(std::uintptr_t root, const char* subKey, std::uint32_t access, Handle* key) {
    (void)access;
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    if (state_->Injected(Call::RegOpenKeyEx, std::nullopt, &e)) return e;
    if (key == nullptr) return err::kInvalidParameter;
    if (root != os::kHKeyLocalMachine) return err::kInvalidHandle;
    const std::string path = KeyPath(subKey != nullptr ? subKey : "");
    if (!path.empty() && state_->registry.count(path) == 0) return err::kFileNotFound;
    State::Object k;
    k.kind = HandleKind::RegistryKey;
    k.keyPath = path;
    *key = state_->NewHandle(std::move(k));
    return err::kSuccess;
}

std::uint32_t Machine::RegQueryValueEx(Handle key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                       std::uint32_t* size) {
    auto lk = state_->Lock();
    State::Object* k = state_->Find(key, HandleKind::RegistryKey);
    if (k == nullptr) return err::kInvalidHandle;
    std::uint32_t e = 0;
    if (state_->Injected(Call::RegQueryValueEx, std::nullopt, &e)) return e;
    if (data != nullptr && size == nullptr) return err::kInvalidParameter;
    auto& values = state_->registry[k->keyPath];
    auto it = values.find(Lower(name != nullptr ? name : ""));
    if (it == values.end()) return err::kFileNotFound;
    const auto length = static_cast<std::uint32_t>(it->second.data.size());
    if (type != nullptr) *type = it->second.type;
    if (data == nullptr) {
        if (size != nullptr) *size = length;
        return err::kSuccess;
    }
    if (*size < length) {
        *size = length;
        return err::kMoreData;
    }
    std::copy(it->second.data.begin(), it->second.data.end(), data);
    *size = length;
    return err::kSuccess;
}

std::uint32_t Machine::RegSetValueEx(Handle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                                     std::uint32_t size) {
    auto lk = state_->Lock();
    State::Object* k = state_->Find(key, HandleKind::RegistryKey);
    if (k == nullptr) return err::kInvalidHandle;
    std::uint32_t e = 0;
    if (state_->Injected(Call::RegSetValueEx, std::nullopt, &e)) return e;
    if (data == nullptr && size != 0) return err::kInvalidParameter;
    RegistryValue v;
    v.type = type;
    if (data != nullptr) v.data.assign(data, data + size);
    state_->registry[k->keyPath][Lower(name != nullptr ? name : "")] = std::move(v);
    return err::kSuccess;
}

std::uint32_t Machine::RegDeleteValue(Handle key, const char* name) {
    auto lk = state_->Lock();
    State::Object* k = state_->Find(key, HandleKind::RegistryKey);
    if (k == nullptr) return err::kInvalidHandle;
    std::uint32_t e = 0;
    if (state_->Injected(Call::RegDeleteValue, std::nullopt, &e)) return e;
    auto& values = state_->registry[k->keyPath];
    if (values.erase(Lower(name != nullptr ? name : "")) == 0) return err::kFileNotFound;
    return err::kSuccess;
}

std::uint32_t Machine::RegCloseKey(Handle key) {
    auto lk = state_->Lock();
    if (state_->Find(key, HandleKind::RegistryKey) == nullptr) return err::kInvalidHandle;
    std::uint32_t e = 0;
    const bool injected = state_->Injected(Call::RegCloseKey, std::nullopt, &e);
    state_->objects.erase(key);
    return injected ? e : err::kSuccess;
}

// --- audio and files -----------------------------------------------------------------------------------------------------------
bool Machine::EnumerateRenderEndpoints(std::vector<os::AudioEndpoint>* endpoints) {
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    if (state_->Injected(Call::EnumerateRenderEndpoints, std::nullopt, &e)) return Fail(e);
    if (endpoints == nullptr) return Fail(err::kInvalidParameter);
    if (state_->audioFails) return Fail(err::kGenFailure);
    *endpoints = state_->endpoints;
    return true;
}

void Machine::SetMemoryFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lk(state_->mu);
    State::MemoryFile& file = state_->memoryFiles[path];
    file.shared.reset();
    file.own.assign(bytes.begin(), bytes.end());  // keeps the capacity: no allocation per fuzz input
}

void Machine::ShareMemoryFile(const std::string& path, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    std::lock_guard lk(state_->mu);
    State::MemoryFile& file = state_->memoryFiles[path];
    file.own.clear();
    file.shared = bytes ? std::move(bytes) : std::make_shared<const std::vector<std::uint8_t>>();
}

bool Machine::SetWindowsDirectoryInMemory(bool inMemory) {
#ifdef _WIN32
    (void)inMemory;
    return false;
#else
    std::lock_guard lk(state_->mu);
    state_->windowsInMemory = inMemory;
    return true;
#endif
}

std::optional<std::string> Machine::InMemoryWindowsPath(const char* path) const {
    if (path == nullptr || windowsDir_.empty()) return std::nullopt;
    {
        std::lock_guard lk(state_->mu);
        if (!state_->windowsInMemory) return std::nullopt;
    }
    std::string host = HostPath(path);
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    const std::string& root = state_->windowsRoot;
    if (host.compare(0, root.size(), root) != 0 || (host.size() > root.size() && host[root.size()] != '/'))
        return std::nullopt;
    return host;
}

std::FILE* Machine::OpenWindowsFile(const std::string& path, const char* mode, bool exclusive) {
#ifdef _WIN32
    (void)path;
    (void)mode;
    (void)exclusive;
    t_lastError = err::kNotSupported;
    return nullptr;
#else
    const bool plus = std::strchr(mode, '+') != nullptr;
    const char kind = mode[0];
    if (kind != 'r' && kind != 'w' && kind != 'a') {
        t_lastError = err::kInvalidParameter;
        return nullptr;
    }
    std::shared_ptr<WindowsFile> file;
    {
        std::lock_guard lk(state_->mu);
        auto it = state_->windowsFiles.find(path);
        if (state_->IsWindowsFolder(path)) {
            t_lastError = exclusive ? err::kFileExists : err::kAccessDenied;
            return nullptr;
        }
        if (!state_->WindowsParentExists(path)) {
            t_lastError = err::kPathNotFound;
            return nullptr;
        }
        if (it != state_->windowsFiles.end()) {
            if (exclusive) {
                t_lastError = err::kFileExists;
                return nullptr;
            }
            file = it->second;
        } else if (kind == 'r') {
            t_lastError = err::kFileNotFound;
            return nullptr;
        } else {
            file = std::make_shared<WindowsFile>();
            state_->windowsFiles.emplace(path, file);
        }
    }
    if (kind == 'w') {
        std::lock_guard lk(file->mu);
        file->bytes.clear();
    }
    auto* stream = new WindowsStream{file, 0, kind == 'a'};
    const char* streamMode = kind == 'r' ? (plus ? "r+" : "r") : kind == 'w' ? (plus ? "w+" : "w") : (plus ? "a+" : "a");
    std::FILE* f = ::fopencookie(stream, streamMode,
                                 {&WindowsStream::Read, &WindowsStream::Write, &WindowsStream::Seek, &WindowsStream::Close});
    if (f == nullptr) {
        delete stream;
        t_lastError = err::kNotEnoughMemory;
    }
    return f;
#endif
}

std::optional<std::FILE*> Machine::OpenMemoryFile(const char* path, const char* mode) {
    std::lock_guard lk(state_->mu);
    auto it = state_->memoryFiles.find(path);
    if (it == state_->memoryFiles.end()) return std::nullopt;
    if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {  // read-only
        t_lastError = err::kAccessDenied;
        return nullptr;
    }
    // fmemopen takes a writable buffer; the stream only reads it.
    auto& bytes = const_cast<std::vector<std::uint8_t>&>(it->second.bytes());
#ifdef _WIN32
    std::FILE* file = std::tmpfile();
    if (file && (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fseek(file, 0, SEEK_SET) != 0)) {
        std::fclose(file);
        file = nullptr;
    }
#else
    static char empty[1];
    std::FILE* file = bytes.empty() ? ::fmemopen(empty, 0, "rb") : ::fmemopen(bytes.data(), bytes.size(), "rb");
#endif
    if (file == nullptr) t_lastError = err::kNotEnoughMemory;
    return file;
}

std::FILE* Machine::OpenFile(const char16_t* path, const char* mode) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::OpenFile, std::nullopt, &e)) {
            t_lastError = e;
            return nullptr;
        }
    }
    if (path && mode) {
        const std::string narrow = os::Utf8FromUtf16(path);
        if (std::optional<std::FILE*> memory = OpenMemoryFile(narrow.c_str(), mode)) return *memory;
        if (std::optional<std::string> inMemory = InMemoryWindowsPath(narrow.c_str()))
            return OpenWindowsFile(*inMemory, mode, false);
    }
    // Files are the host's own: the native backend opens them (regular files only) and says why not.
    std::FILE* file = os::Native().OpenFile(path, mode);
    if (file == nullptr) t_lastError = os::Native().GetLastError();
    return file;
}

std::FILE* Machine::OpenFileNarrow(const char* path, const char* mode) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::OpenFileNarrow, std::nullopt, &e)) {
            t_lastError = e;
            return nullptr;
        }
    }
    if (path && mode) {
        if (std::optional<std::FILE*> memory = OpenMemoryFile(path, mode)) return *memory;
        if (std::optional<std::string> inMemory = InMemoryWindowsPath(path)) return OpenWindowsFile(*inMemory, mode, false);
    }
    std::FILE* file = os::Native().OpenFileNarrow(path, mode);
    if (file == nullptr) t_lastError = os::Native().GetLastError();
    return file;
}

std::FILE* Machine::CreateNewFile(const char16_t* path) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::CreateNewFile, std::nullopt, &e)) {
            t_lastError = e;
            return nullptr;
        }
    }
    if (path)
        if (std::optional<std::string> inMemory = InMemoryWindowsPath(os::Utf8FromUtf16(path).c_str()))
            return OpenWindowsFile(*inMemory, "w", true);
    // Files are the host's own, as for OpenFile: the native backend creates them exclusively.
    std::FILE* file = os::Native().CreateNewFile(path);
    if (file == nullptr) t_lastError = os::Native().GetLastError();
    return file;
}

bool Machine::DeleteFile(const char16_t* path) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::DeleteFile, std::nullopt, &e)) return Fail(e);
    }
    if (path)
        if (std::optional<std::string> inMemory = InMemoryWindowsPath(os::Utf8FromUtf16(path).c_str())) {
            std::lock_guard lk(state_->mu);
            if (state_->windowsFiles.erase(*inMemory) != 0) return true;
            return Fail(state_->IsWindowsFolder(*inMemory) ? err::kAccessDenied : err::kFileNotFound);
        }
    if (os::Native().DeleteFile(path)) return true;
    return Fail(os::Native().GetLastError());
}

}  // namespace quillon::sim
