// SPDX-License-Identifier: MIT
// The machine itself: its devices, virtual clock, faults and state folder.
#include "sim/machine_state.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace quillon::sim {
namespace {
// Numbers for the machines' folder names, which only need to differ (a taken name is retried):
// the system's entropy seeds them once per process, as a draw of it may take tens of
// microseconds and test runs make thousands of machines.
std::uint64_t FolderNumber() {
    static std::mutex lock;
    static std::mt19937_64 numbers{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
    std::lock_guard hold(lock);
    return numbers() >> 16;
}

#ifdef _WIN32
std::uint64_t ProcessId() { return ::GetCurrentProcessId(); }
bool ProcessAlive(std::uint64_t pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to open
    const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return alive;
}
std::string UserFolderName() { return "quillon-sim"; }  // the temporary folder is the user's own already
#else
std::uint64_t ProcessId() { return static_cast<std::uint64_t>(::getpid()); }
bool ProcessAlive(std::uint64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }
std::string UserFolderName() { return "quillon-sim-" + std::to_string(::getuid()); }
#endif

std::filesystem::path MakeUserFolder() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    base /= UserFolderName();  // a function: machines may be made by other files' static initializers
    std::filesystem::create_directory(base, ec);
    std::error_code statusError;
    if (!std::filesystem::is_directory(base, statusError)) return {};
    std::filesystem::permissions(base, std::filesystem::perms::owner_all, ec);
    return base;
}

}  // namespace

std::filesystem::path Machine::UserFolder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path made = MakeUserFolder();
        if (!made.empty()) RemoveFoldersOfEndedProcesses(made);
        return made;
    }();
    return folder;
}

void Machine::RemoveFoldersOfEndedProcesses(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), last; !ec && it != last; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::uint64_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end == name.data() || *end != '-') continue;  // not a machine's
        std::error_code ignored;
        if (pid != ProcessId() && !ProcessAlive(pid)) std::filesystem::remove_all(it->path(), ignored);
    }
}

Machine::Machine() : state_(std::make_unique<State>()) {}

const std::filesystem::path& Machine::WindowsDirectory() const {
    std::call_once(windowsDirOnce_, [this] {
        // A fresh folder of our own (portable mkdtemp); none when the temporary folder is unusable.
        const std::filesystem::path base = UserFolder();
        const std::string prefix = std::to_string(ProcessId()) + "-";
        for (int attempt = 0; attempt < 100 && windowsDir_.empty() && !base.empty(); ++attempt) {
            const std::filesystem::path dir = base / (prefix + std::to_string(FolderNumber()));
            std::error_code ec;
            if (std::filesystem::create_directory(dir, ec)) windowsDir_ = dir.string();
        }
        {
            std::lock_guard lk(state_->mu);
            state_->windowsRoot = windowsDir_.string();
        }
        windowsDirMade_.store(true, std::memory_order_release);
    });
    return windowsDir_;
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
    {
        std::unique_lock lk(state_->mu);
        state_->cv.wait(lk, [this] { return state_->liveThreads == 0; });
    }
    if (!state_->stateDir.empty()) SaveState();
    for (auto& model : state_->models) model->Detach();
    if (windowsDirMade_.load(std::memory_order_acquire) && !windowsDir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(windowsDir_, ec);
    }
}

// --- devices ---------------------------------------------------------------------------------------
namespace {

// The Linux form of interface `index`'s Windows path, or the path as it is when it has none.
std::u16string HidrawPath(const Machine::State& state, std::size_t index) {
    const SimHidInterface& info = state.ifaces[index]->info;
    if (info.devicePath.rfind(u"\\\\?\\hid#", 0) != 0) return info.devicePath;
    std::size_t node = 0, collection = 0;
    std::vector<const DeviceModel*> devices;
    for (std::size_t i = 0; i <= index; ++i) {
        const DeviceModel* model = state.ifaces[i]->info.model.get();
        const auto seen = std::find(devices.begin(), devices.end(), model);
        if (model == nullptr || seen == devices.end()) {
            node = devices.size();
            devices.push_back(model);
            collection = 0;
        } else if (i == index) {
            node = static_cast<std::size_t>(seen - devices.begin());
        }
        if (i < index && model != nullptr && model == info.model.get()) ++collection;
    }
    char path[40];
    if (collection == 0) std::snprintf(path, sizeof path, "/dev/hidraw%zu", node);
    else std::snprintf(path, sizeof path, "/dev/hidraw%zu&col%02zu", node, collection + 1);
    return std::u16string(path, path + std::strlen(path));
}

}  // namespace

void Machine::UseHidrawPaths() {
    auto lk = state_->Lock();
    state_->hidrawPaths = true;
    for (std::size_t i = state_->ifaces.size(); i-- > 0;) state_->ifaces[i]->info.devicePath = HidrawPath(*state_, i);
}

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
        if (state_->hidrawPaths) state_->ifaces.back()->info.devicePath = HidrawPath(*state_, id);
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
    // Completions that are already due are delivered before the cable is pulled; without this they
    // would be aborted as if still in flight. An unknown id is ignored.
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
    // A plain lock, not a Guard: model notifications that Settle queues here wait for the next
    // call that hands them over.
    std::lock_guard lk(state_->mu);
    state_->Settle();  // timed replugs that fell due through counter reads
    return id < state_->ifaces.size() && state_->ifaces[id]->present;
}

const SimHidInterface& Machine::Interface(InterfaceId id) const {
    std::lock_guard lk(state_->mu);
    // The reference stays valid after the lock is gone because interface records are kept for the
    // machine's life. An id out of range throws std::out_of_range.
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
    // Everything due in the span runs in order, each entry at its own time, before the clock
    // reaches the end. Threads blocked in real time are then woken to look again.
    state_->AdvanceTo(state_->Now() + micros);
    state_->cv.notify_all();
}

void Machine::SetExchangeLatencyMicros(std::uint64_t micros) {
    std::lock_guard lk(state_->mu);
    state_->latency = micros;
}

// The amount each counter read adds to the clock. It is what lets a host loop that only polls the
// counter reach its timeout; with 0 such a loop would see time stand still.
void Machine::SetCounterStepMicros(std::uint64_t micros) { state_->counterStep.store(micros); }

void Machine::SetPackedReads(bool packed) {
    std::lock_guard lk(state_->mu);
    state_->packedReads = packed;
}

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
    // 1 means the next write: with 5 writes so far the key is 6, the number WriteFile gives to
    // that write. Calls refused for a bad handle or parameter get no number and do not count.
    state_->failWrites[state_->writes + nthWrite] = error;
}

void Machine::DropWriteCompletion(std::uint64_t nthWrite) {
    std::lock_guard lk(state_->mu);
    // The write's completion is left out altogether, so a timed wait on its event runs into the
    // timeout. If the same write is also set to fail, the drop wins.
    state_->dropWrites.insert(state_->writes + nthWrite);
}

void Machine::UnplugAfterExchanges(std::uint64_t n) {
    std::lock_guard lk(state_->mu);
    // Counts writes, control requests and reads that were given a report; a read still waiting
    // does not count. With 10 exchanges so far and n = 1, the device goes at the end of exchange
    // 11.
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
    // Counted like UnplugAfterExchanges, but the model is not told that the device went.
    state_->powerCuts.insert(state_->exchanges + n);
}

void Machine::FailCall(Call call, std::uint32_t error, std::uint32_t skip, std::uint32_t count,
                       std::optional<InterfaceId> onInterface) {
    std::lock_guard lk(state_->mu);
    state_->callFaults.push_back(State::CallFault{call, error, skip, count, onInterface});
}

void Machine::ClearFaults() {
    std::lock_guard lk(state_->mu);
    // Only faults that have not triggered are dropped. An unplug already on the agenda still takes
    // place.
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

// --- persistence ----------------------------------------------------------------------------------------
StateProblem Machine::SetStateDirectory(const std::filesystem::path& dir, std::chrono::milliseconds lockWait) {
    std::unique_ptr<StateFolderLock> lock;
    StateProblem problem;
    if (!dir.empty()) {
        // The new folder is locked before anything changes, so on failure the machine keeps the
        // old folder and its lock. An empty path takes no lock and just ends the saving.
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
        // Loading stops at the first problem. Models loaded before it keep what they read, and the
        // new folder stays set, so a later SaveState writes there.
        if (dir.empty() || !problem.empty()) break;
        problem = model->Load(dir);
    }
    return problem;
}

void Machine::SaveStateWhenDevicesClose(bool on) {
    std::lock_guard lk(state_->mu);
    state_->saveWhenDevicesClose = on;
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
        // One model's failure does not stop the others from being saved; the first problem is the
        // one returned.
        if (problem.empty()) problem = std::move(p);
    }
    return problem;
}

// --- last error --------------------------------------------------------------------------------------------
std::uint32_t Machine::GetLastError() { return t_lastError; }
void Machine::SetLastError(std::uint32_t error) { t_lastError = error; }

}  // namespace quillon::sim
