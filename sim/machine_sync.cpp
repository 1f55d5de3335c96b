// SPDX-License-Identifier: MIT
// Events, mutexes, waits, the clock's time services and threads.
#include "sim/machine_state.h"

namespace quillon::sim {
// --- synchronisation -------------------------------------------------------------------------------------------------
Handle Machine::CreateEvent(bool manualReset, bool initialState) {
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    // Asked before anything is created, so a faulted call leaves no handle behind. A matching
    // fault with skip 1 and count 1 lets the first call through and fails the second.
    if (state_->Injected(Call::CreateEvent, std::nullopt, &e)) return FailHandle(e);
    State::Object ev;
    ev.kind = HandleKind::Event;
    ev.manualReset = manualReset;
    ev.signalled = initialState;
    return state_->NewHandle(std::move(ev));
}

// The handle is checked before the fault list, so a call on a bad handle uses up no fault's skip
// or count.
bool Machine::SetEvent(Handle event) {
    auto lk = state_->Lock();
    State::Object* ev = state_->Find(event, HandleKind::Event);
    if (ev == nullptr) return Fail(err::kInvalidHandle);
    std::uint32_t e = 0;
    if (state_->Injected(Call::SetEvent, std::nullopt, &e)) return Fail(e);
    ev->signalled = true;
    // Wakes threads blocked in WaitForSingleObject. Each tries again under the lock, so an
    // auto-reset event still lets only one of them through.
    state_->cv.notify_all();
    return true;
}

// Nobody is woken here: clearing an event cannot end a wait.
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
    // Recursion 0 means free, whatever the owner field holds.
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
    // A free mutex is refused as well as one held by another thread.
    if (m->recursion == 0 || m->owner != std::this_thread::get_id()) return Fail(err::kNotOwner);
    // Only the outermost release frees the mutex: taken twice, it goes 2, 1, 0 and wakes waiters
    // at 0.
    if (--m->recursion == 0) {
        m->owner = std::thread::id();
        state_->cv.notify_all();
    }
    return true;
}

// Waits in virtual time: when the schedule can signal the object, the clock jumps there instead of
// the thread sleeping. The thread blocks for real only on an infinite wait that nothing scheduled
// can end.
std::uint32_t Machine::WaitForSingleObject(Handle object, std::uint32_t timeoutMs) {
    auto g = state_->Lock();
    auto& lk = g.lock();
    State& s = *state_;
    s.Settle();
    // The clock counts microseconds: a 5 ms wait begun at 2000 ends at 7000. Widening first keeps
    // long timeouts from wrapping in 32 bits. An infinite wait does not use the value.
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
        // Looked up afresh on each try, because the handle may be closed while a blocked wait has
        // released the lock.
        auto it = s.objects.find(object);
        if (it == s.objects.end()) {
            t_lastError = err::kInvalidHandle;
            return os::kWaitFailed;
        }
        State::Object& o = it->second;
        switch (o.kind) {
        case HandleKind::Event:
            if (!o.signalled) return std::nullopt;
            // An auto-reset event is consumed by the wait that takes it; a manual-reset one stays
            // set until ResetEvent.
            if (!o.manualReset) o.signalled = false;
            return os::kWaitObject0;
        case HandleKind::Mutex:
            // The owner may take it again without blocking, and each take needs its own
            // ReleaseMutex.
            if (o.recursion != 0 && o.owner != self) return std::nullopt;
            o.owner = self;
            ++o.recursion;
            if (o.abandoned) {
                o.abandoned = false;
                return os::kWaitAbandoned;
            }
            return os::kWaitObject0;
        case HandleKind::Thread:
            // Nothing is consumed, so every later wait on an ended thread succeeds too.
            if (!o.thread->done) return std::nullopt;
            return os::kWaitObject0;
        default:
            t_lastError = err::kInvalidHandle;
            return os::kWaitFailed;
        }
    };
    for (;;) {
        // Set again on each pass, since an earlier wait may have consumed an auto-reset event.
        if (s.TellsEndOfChanges(object)) s.SignalEvent(object);
        // Tried before the shutdown check, so an object that is already signalled is still taken.
        if (auto r = tryTake()) return *r;
        if (s.shuttingDown) {
            t_lastError = err::kOperationAborted;
            return os::kWaitFailed;
        }
        auto t = s.NextTimeForEvent(object);
        if (timeoutMs != os::kInfinite) {
            // An item due exactly at the deadline still counts. With a deadline of 7000 and an
            // item at 3000, the clock moves to 3000 and the object is tried again.
            if (t && *t <= deadline) {
                s.AdvanceTo(*t);
                continue;
            }
            // A timeout of 0 comes here with the deadline at the present time and so acts as a
            // poll. Items run on the way may signal the object, hence one more try before
            // reporting a timeout.
            s.AdvanceTo(deadline);
            if (auto r = tryTake()) return *r;
            return os::kWaitTimeout;
        }
        if (t) {
            s.AdvanceTo(*t);
        } else {
            s.cv.wait(lk);
            // Other threads may have moved the clock meanwhile, so items now due run before the
            // next try.
            s.Settle();
        }
    }
}

// --- time --------------------------------------------------------------------------------------------------------------
void Machine::Sleep(std::uint32_t ms) {
    auto lk = state_->Lock();
    // No real time passes: Sleep(2) moves the clock on by 2000 and runs what falls due on the way.
    state_->AdvanceTo(state_->Now() + static_cast<std::uint64_t>(ms) * 1000);
    state_->cv.notify_all();
}

bool Machine::QueryPerformanceCounter(std::int64_t* count) {
    if (count == nullptr) return Fail(err::kInvalidParameter);
    const std::uint64_t step = state_->counterStep.load(std::memory_order_relaxed);
    // Takes no lock. Each reading moves the clock by the step, so a loop polling the counter sees
    // time pass. fetch_add returns the old value, hence the added step: 1000 with step 1 reads
    // 1001. Items this makes due wait for the next Settle or AdvanceTo.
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
    State* s = state_.get();
    // Detached, and counted until its last step: a machine that runs threads for a long time (a
    // fuzz run) keeps none of them once they have ended, and its destructor waits for the count.
    ++s->liveThreads;
    // The lambda shares ownership of the record, so closing the thread's handle early does not
    // destroy it. The creator still holds the lock, so the new thread cannot mark itself done
    // before the lines below have finished.
    std::thread thread([s, rec, proc, argument] {
        const std::uint32_t code = proc(argument);
        {
            // This Guard must end before the count drops: its destructor may run deferred model
            // notifications and lock the machine again.
            auto g = s->Lock();
            rec->done = true;
            rec->exitCode = code;
            // Mutexes the thread still owns are abandoned: the next waiter gets them with WAIT_ABANDONED.
            const auto self = std::this_thread::get_id();
            for (auto& [handle, o] : s->objects) {
                if (o.kind == HandleKind::Mutex && o.recursion != 0 && o.owner == self) {
                    // Freed at once, however deeply the thread had taken it.
                    o.recursion = 0;
                    o.owner = std::thread::id();
                    o.abandoned = true;
                }
            }
            s->cv.notify_all();
        }
        // A plain lock, not a Guard, whose destructor would look at the deferred list.
        std::lock_guard last(s->mu);  // nothing of the machine is touched after this
        --s->liveThreads;
        // Notified with the lock held, so a thread waiting for the count cannot go on until this
        // call is over.
        s->cv.notify_all();
    });
    // Read before detach, which clears the thread object's id.
    rec->nativeId = thread.get_id();
    thread.detach();
    if (threadId != nullptr) *threadId = rec->id;
    return h;
}

}  // namespace quillon::sim
