// SPDX-License-Identifier: MIT
// The simulated machine's inside, shared by the files that implement it (one per system service);
// nothing outside sim/machine*.cpp includes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "sim/machine.h"

namespace quillon::sim {
namespace machine_detail {

using os::Handle;
using os::kInvalidHandle;
namespace err = os::err;

inline thread_local std::uint32_t t_lastError = 0;
// Virtual time at which the exchange being handed to a model completes; replies that the model
// queues from inside the callback become readable then. 0 outside a callback.
inline thread_local std::uint64_t t_callbackDue = 0;
// True while this thread runs inside a model callback.
inline thread_local bool t_inModel = false;

// Overlapped::internal[0] while a request is in flight (the NT status "pending").
inline constexpr std::uintptr_t kStatusPending = 0x103;

inline constexpr os::Guid kHidGuid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// A file of the Windows directory held in memory; streams keep it alive after its deletion.
struct WindowsFile {
    std::mutex mu;  // streams of several threads may use it at once
    std::vector<std::uint8_t> bytes;
};

inline std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

inline bool SamePath(const std::u16string& a, const char16_t* b) {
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
inline std::string KeyPath(const std::string& path) {
    std::string p = Lower(path);
    while (!p.empty() && p.front() == '\\') p.erase(p.begin());
    while (!p.empty() && p.back() == '\\') p.pop_back();
    return p;
}

inline bool Fail(std::uint32_t error) {
    t_lastError = error;
    return false;
}

// Paths as the library builds them on Windows (dir\TEMP\name) reach the host's files with
// its own separator.
inline std::string HostPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

inline Handle FailHandle(std::uint32_t error) {
    t_lastError = error;
    return kInvalidHandle;
}
// Nodes of one of the machine's maps kept for reuse: a request, an event handle and a scheduled
// item come and go with every report exchange, and allocating each would be most of what a long
// run of exchanges (a fuzz run) costs.
template <class Map>
class NodePool {
public:
    template <class Value>
    void Insert(Map& map, typename Map::key_type key, Value&& value) {
        if (spare_.empty()) {
            map.emplace(std::move(key), std::forward<Value>(value));
            return;
        }
        typename Map::node_type node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = std::move(key);
        node.mapped() = std::forward<Value>(value);
        map.insert(std::move(node));
    }
    void Erase(Map& map, typename Map::iterator it) {
        typename Map::node_type node = map.extract(it);
        if (spare_.size() >= kKept) return;
        node.mapped() = typename Map::mapped_type{};  // what it held goes now
        spare_.push_back(std::move(node));
    }

private:
    static constexpr std::size_t kKept = 64;
    std::vector<typename Map::node_type> spare_;
};
}  // namespace machine_detail

using namespace machine_detail;

struct Machine::State {
    struct QueuedReport {
        Report data;
        std::uint64_t availableAt = 0;
    };
    bool hidrawPaths = false;  // UseHidrawPaths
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
        // Device-change notification: the event it sets and the changes not yet taken
        Handle notifyEvent = kInvalidHandle;
        std::deque<os::DeviceInterfaceChange> changes;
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
        std::vector<QueuedReport> more;  // reads: further reports taken with it (packed reads)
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
            state_.QueueReport(model_, collection, data, length, 0);
        }
        void QueueInputReportAfter(std::uint32_t collection, const std::uint8_t* data, std::size_t length,
                                   std::uint64_t delayMicros) override {
            state_.QueueReport(model_, collection, data, length, delayMicros);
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
    NodePool<std::map<Handle, Object>> spareObjects;
    Handle nextHandle = 0x1000;
    std::map<std::uint64_t, Request> requests;
    NodePool<std::map<std::uint64_t, Request>> spareRequests;
    std::uint64_t nextRequest = 1;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Item> agenda;  // (time, seq)
    NodePool<std::map<std::pair<std::uint64_t, std::uint64_t>, Item>> spareItems;
    std::uint64_t nextSeq = 1;
    std::vector<std::function<void()>> deferred;
    std::size_t liveThreads = 0;  // started and not yet at their last step
    std::uint32_t nextThreadId = 0x1000;

    std::uint64_t latency = 1000;
    bool packedReads = false;  // a read takes as many queued reports as its buffer holds
    std::atomic<std::uint64_t> counterStep{1};
    std::uint64_t exchanges = 0;
    std::uint64_t writes = 0;
    std::map<std::uint64_t, std::uint32_t> failWrites;
    std::set<std::uint64_t> dropWrites;
    std::set<std::uint64_t> unplugAfter;
    std::set<std::uint64_t> powerCuts;
    std::vector<CallFault> callFaults;
    bool changesEnd = false;  // SetDeviceChangesEnd

    os::OsVersion version{os::kVerPlatformWin32Nt, 10, 0, 19045};
    std::vector<os::AudioEndpoint> endpoints;
    bool audioFails = false;
    std::map<std::string, std::map<std::string, RegistryValue>> registry;
    std::filesystem::path stateDir;
    bool saveWhenDevicesClose = false;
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
    void Schedule(std::uint64_t at, Item item) { spareItems.Insert(agenda, std::make_pair(at, nextSeq++), item); }

    // Runs every scheduled item up to virtual time `t` in order, then sets the clock to t.
    void AdvanceTo(std::uint64_t t) {
        while (!agenda.empty() && agenda.begin()->first.first <= t) {
            auto [key, item] = *agenda.begin();
            spareItems.Erase(agenda, agenda.begin());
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
        if (item.kind != ItemKind::Complete) SignalEndOfChanges();
    }

    // --- device-change notifications ---------------------------------------------------------------
    // The next plug or unplug on the schedule.
    std::optional<std::uint64_t> NextPresenceChange() const {
        for (const auto& [key, item] : agenda)
            if (item.kind != ItemKind::Complete) return key.first;
        return std::nullopt;
    }
    bool NotifiesEvent(Handle event) const {
        for (const auto& [h, o] : objects)
            if (o.kind == HandleKind::Notification && o.notifyEvent == event) return true;
        return false;
    }
    // When the schedule may next set `event`: the completion of a request bound to it, or a plug
    // or unplug that a notification reports through it.
    std::optional<std::uint64_t> NextTimeForEvent(Handle event) const {
        std::optional<std::uint64_t> t = NextTimeFor([event](const Request& r) { return r.event == event; });
        if (NotifiesEvent(event)) {
            const std::optional<std::uint64_t> change = NextPresenceChange();
            if (change && (!t || *change < *t)) t = change;
        }
        return t;
    }
    bool ChangesEnded() const { return changesEnd && !NextPresenceChange(); }
    // A notification's event stays set once the changes have ended: every wait on it learns the end.
    bool TellsEndOfChanges(Handle event) const { return ChangesEnded() && NotifiesEvent(event); }
    void SignalEndOfChanges() {
        if (!ChangesEnded()) return;
        for (auto& [h, o] : objects)
            if (o.kind == HandleKind::Notification) SignalEvent(o.notifyEvent);
        cv.notify_all();
    }
    void ReportChange(const SimHidInterface& info, bool present) {
        for (auto& [h, o] : objects) {
            if (o.kind != HandleKind::Notification) continue;
            o.changes.push_back(os::DeviceInterfaceChange{present, info.devicePath});
            SignalEvent(o.notifyEvent);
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
        if (r.isRead && error == err::kSuccess && r.more.empty()) {
            bytes = static_cast<std::uint32_t>(std::min<std::size_t>(r.report.data.size(), r.readLength));
            std::memcpy(r.readBuffer, r.report.data.data(), bytes);
        } else if (r.isRead && error == err::kSuccess) {
            // Packed: every report takes a whole input report's length of the buffer.
            const std::size_t stride = ifaces[r.iface]->info.caps.inputReportByteLength;
            std::size_t at = 0;
            auto put = [&](const Report& data) {
                const std::size_t n = std::min(data.size(), stride);
                std::memcpy(r.readBuffer + at, data.data(), n);
                std::memset(r.readBuffer + at + n, 0, stride - n);
                at += stride;
            };
            put(r.report.data);
            for (const QueuedReport& q : r.more) put(q.data);
            bytes = static_cast<std::uint32_t>(at);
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
        if (!r.sync) ForgetRequest(id);
        cv.notify_all();
    }

    // Ends a request early (cancel, close, unplug). A read's report, if it had one, goes back to
    // the front of its queue unless the device is gone.
    void Abort(std::uint64_t id, std::uint32_t error) {
        Request& r = requests.at(id);
        Iface& f = *ifaces[r.iface];
        if (r.isRead && r.bound && error == err::kOperationAborted && f.present) {
            // The reports never left the device: they wait for the next read and are counted then.
            for (auto q = r.more.rbegin(); q != r.more.rend(); ++q) f.queue.push_front(std::move(*q));
            exchanges -= r.more.size();
            r.more.clear();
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
            // As the HID class driver may: the reports queued behind it go with it, as many as
            // the buffer holds whole.
            const std::size_t stride = f.info.caps.inputReportByteLength;
            if (packedReads && stride != 0) {
                while (!f.queue.empty() && (r.more.size() + 2) * stride <= r.readLength &&
                       f.queue.front().availableAt <= r.due) {
                    r.more.push_back(std::move(f.queue.front()));
                    f.queue.pop_front();
                }
            }
            f.inBusyUntil = r.due;
            const std::uint64_t id2 = id;
            Schedule(r.due, Item{ItemKind::Complete, id2});
            const DeviceModel* model = f.info.model.get();
            for (std::size_t n = 0; n <= r.more.size(); ++n) {
                ++exchanges;
                if (unplugAfter.erase(exchanges) != 0) Schedule(r.due, Item{ItemKind::Unplug, 0, model, true});
                if (powerCuts.erase(exchanges) != 0) Schedule(r.due, Item{ItemKind::Unplug, 0, model, false});
            }
        }
        cv.notify_all();
    }

    void QueueReport(DeviceModel* model, std::uint32_t collection, const std::uint8_t* data, std::size_t length,
                     std::uint64_t delayMicros) {
        auto lk = PortLock();
        for (std::size_t i = 0; i < ifaces.size(); ++i) {
            Iface& f = *ifaces[i];
            if (f.info.model.get() != model || f.info.collection != collection || !f.present) continue;
            f.queue.push_back(QueuedReport{Report(data, data + length), std::max(Now(), t_callbackDue) + delayMicros});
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
        ReportChange(f.info, present);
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
        spareObjects.Insert(objects, h, std::move(object));
        return h;
    }
    void ForgetHandle(Handle h) {
        auto it = objects.find(h);
        if (it != objects.end()) spareObjects.Erase(objects, it);
    }
    std::uint64_t AddRequest(Request r) {
        const std::uint64_t id = nextRequest++;
        spareRequests.Insert(requests, id, std::move(r));
        return id;
    }
    void ForgetRequest(std::uint64_t id) {
        auto it = requests.find(id);
        if (it != requests.end()) spareRequests.Erase(requests, it);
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

}  // namespace quillon::sim
