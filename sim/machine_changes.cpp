// SPDX-License-Identifier: MIT
// Device-change notifications and the plugs and unplugs a bench schedules over virtual time.
#include "sim/machine_state.h"

namespace quillon::sim {

// The last field of the queued item says whether the model hears of the change. A moment already
// past is raised to the current virtual time: with the clock at 5000, a change asked for at 2000
// is queued for 5000.
void Machine::ScheduleDeviceChange(const DeviceModel& model, std::uint64_t atMicros, DeviceChange change) {
    auto lk = state_->Lock();
    const auto kind = change == DeviceChange::Plug ? State::ItemKind::Replug : State::ItemKind::Unplug;
    // The model is told of a plug and of an unplug, not of a power cut.
    state_->Schedule(std::max(atMicros, state_->Now()), State::Item{kind, 0, &model, change != DeviceChange::PowerCut});
    // Wakes blocked waiters so that they look at the schedule again with the new item in it.
    state_->cv.notify_all();
}

void Machine::SetDeviceChangesEnd(bool ends) {
    auto lk = state_->Lock();
    state_->changesEnd = ends;
    // The schedule may already be empty, so the end is signalled here and not left to some later
    // change.
    state_->SignalEndOfChanges();
}

Handle Machine::RegisterDeviceInterfaceNotification(const os::Guid& classGuid, Handle event) {
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    if (state_->Injected(Call::RegisterDeviceInterfaceNotification, std::nullopt, &e)) return FailHandle(e);
    if (!(classGuid == kHidGuid)) return FailHandle(err::kNotSupported);
    if (state_->Find(event, HandleKind::Event) == nullptr) return FailHandle(err::kInvalidHandle);
    // What is already due happens before the notification exists, so it is not queued as news for
    // it.
    state_->Settle();
    State::Object n;
    n.kind = HandleKind::Notification;
    n.notifyEvent = event;
    const Handle h = state_->NewHandle(std::move(n));
    state_->SignalEndOfChanges();
    return h;
}

bool Machine::GetDeviceInterfaceChange(Handle notification, os::DeviceInterfaceChange* change) {
    auto lk = state_->Lock();
    State::Object* n = state_->Find(notification, HandleKind::Notification);
    if (n == nullptr) return Fail(err::kInvalidHandle);
    if (change == nullptr) return Fail(err::kInvalidParameter);
    state_->Settle();
    // Looked up again because settling ran in between, so the earlier pointer is not relied on.
    n = state_->Find(notification, HandleKind::Notification);
    // Queued changes are handed out first; the end is reported only once the queue is empty.
    if (n->changes.empty()) return Fail(state_->ChangesEnded() ? err::kHandleEof : err::kNoMoreItems);
    *change = std::move(n->changes.front());
    n->changes.pop_front();
    return true;
}

bool Machine::UnregisterDeviceInterfaceNotification(Handle notification) {
    auto lk = state_->Lock();
    if (state_->Find(notification, HandleKind::Notification) == nullptr) return Fail(err::kInvalidHandle);
    // Changes not yet fetched go with the object. The event given at registration is not closed
    // here.
    state_->objects.erase(notification);
    return true;
}

}  // namespace quillon::sim
