// SPDX-License-Identifier: MIT
// SetupAPI enumeration, device-path handles and the HID class driver's calls.
#include "sim/machine_state.h"

namespace quillon::sim {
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
    state_->ForgetHandle(set);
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
    std::uint32_t e = 0;
    bool injected = false, save = false;
    {
        auto lk = state_->Lock();
        auto it = state_->objects.find(handle);
        if (it == state_->objects.end()) return Fail(err::kInvalidHandle);
        const HandleKind kind = it->second.kind;
        if (kind == HandleKind::DeviceInfoSet || kind == HandleKind::PreparsedData || kind == HandleKind::RegistryKey ||
            kind == HandleKind::Notification) {
            return Fail(err::kInvalidHandle);  // closed by their own functions
        }
        injected = state_->Injected(Call::CloseHandle, state_->InterfaceOfHandle(handle), &e);
        if (kind == HandleKind::File) {
            state_->Settle();
            state_->AbortWhere([handle](const State::Request& r) { return r.file == handle; }, err::kOperationAborted);
        }
        state_->ForgetHandle(handle);
        save = kind == HandleKind::File && state_->saveWhenDevicesClose && !state_->stateDir.empty() &&
               std::none_of(state_->objects.begin(), state_->objects.end(),
                            [](const auto& o) { return o.second.kind == HandleKind::File; });
    }
    if (save) SaveState();  // a problem shows again at the save of the machine's end, which tells it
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
    state_->ForgetHandle(preparsed);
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

bool Machine::HidD_FlushQueue(Handle file) {
    auto lk = state_->Lock();
    state_->Settle();
    State::Object* f = state_->Find(file, HandleKind::File);
    if (f == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::HidD_FlushQueue, f->iface, &e)) return Fail(e);
    if (state_->Dead(*f)) return Fail(err::kDeviceNotConnected);
    const std::uint64_t now = state_->Now();
    std::erase_if(state_->ifaces[f->iface]->queue,
                  [now](const State::QueuedReport& r) { return r.availableAt <= now; });
    return true;
}

}  // namespace quillon::sim
