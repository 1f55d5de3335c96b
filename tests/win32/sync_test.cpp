// SPDX-License-Identifier: MIT
// Events, the unnamed mutex with timed waits, threads and the thread's last error.
#include "win32_fixture.h"

#include <atomic>

namespace quillon::os::testing {
namespace {

// The first argument of CreateEvent picks manual reset, the second the initial state. Waits with a
// timeout of 0 only poll the state, so the test sees whether a successful wait leaves the event
// signalled or uses the signal up.
TEST(Win32Sync, ManualAndAutoResetEvents) {
    Os& os = Backend();
    const Handle manual = os.CreateEvent(true, true);
    ASSERT_NE(manual, kInvalidHandle);
    EXPECT_EQ(os.WaitForSingleObject(manual, 0), kWaitObject0);
    EXPECT_EQ(os.WaitForSingleObject(manual, 0), kWaitObject0);  // stays signalled
    EXPECT_TRUE(os.ResetEvent(manual));
    EXPECT_EQ(os.WaitForSingleObject(manual, 10), kWaitTimeout);
    EXPECT_TRUE(os.SetEvent(manual));
    EXPECT_EQ(os.WaitForSingleObject(manual, 0), kWaitObject0);
    EXPECT_TRUE(os.CloseHandle(manual));

    const Handle automatic = os.CreateEvent(false, false);
    ASSERT_NE(automatic, kInvalidHandle);
    EXPECT_EQ(os.WaitForSingleObject(automatic, 0), kWaitTimeout);
    EXPECT_TRUE(os.SetEvent(automatic));
    EXPECT_EQ(os.WaitForSingleObject(automatic, 0), kWaitObject0);
    EXPECT_EQ(os.WaitForSingleObject(automatic, 0), kWaitTimeout);  // consumed by the wait
    EXPECT_TRUE(os.CloseHandle(automatic));
}

// Carries a mutex to a second thread and that thread's findings back. The fields need no atomics
// because the test reads them only after waiting for the thread to end. The release fields start
// at values the test does not expect, so a thread that never wrote them would fail the checks.
struct MutexProbe {
    Handle mutex = kInvalidHandle;
    std::uint32_t firstWait = 0;
    std::uint32_t releaseByStranger = 1;
    std::uint32_t strangerError = 0;
};

// Another thread cannot take or release a mutex the test thread holds: its bounded wait ends
// with WAIT_TIMEOUT.
TEST(Win32Sync, MutexHeldElsewhereTimesOut) {
    Os& os = Backend();
    MutexProbe probe;
    // Created already owned by the calling thread, so the other thread cannot get in first.
    probe.mutex = os.CreateMutex(true);
    ASSERT_NE(probe.mutex, kInvalidHandle);
    const Handle thread = os.CreateThread(
        0,
        [](void* p) -> std::uint32_t {
            auto* probe = static_cast<MutexProbe*>(p);
            Os& os = Backend();
            probe->firstWait = os.WaitForSingleObject(probe->mutex, 50);
            probe->releaseByStranger = os.ReleaseMutex(probe->mutex) ? 1 : 0;
            // The last error belongs to the thread that made the call, so it has to be fetched
            // here and handed over through the probe.
            probe->strangerError = os.GetLastError();
            return 0;
        },
        &probe, nullptr);
    ASSERT_NE(thread, kInvalidHandle);
    ASSERT_EQ(os.WaitForSingleObject(thread, 10000), kWaitObject0);
    EXPECT_EQ(probe.firstWait, kWaitTimeout);
    EXPECT_EQ(probe.releaseByStranger, 0u);
    EXPECT_EQ(probe.strangerError, static_cast<std::uint32_t>(ERROR_NOT_OWNER));
    // The owner can still release it, so the stranger's failed attempt did not disturb the
    // ownership.
    EXPECT_TRUE(os.ReleaseMutex(probe.mutex));
    EXPECT_TRUE(os.CloseHandle(thread));
    EXPECT_TRUE(os.CloseHandle(probe.mutex));
}

TEST(Win32Sync, MutexLeftByAnEndedThreadIsAbandoned) {
    Os& os = Backend();
    MutexProbe probe;
    probe.mutex = os.CreateMutex(false);
    ASSERT_NE(probe.mutex, kInvalidHandle);
    const Handle thread = os.CreateThread(
        0,
        [](void* p) -> std::uint32_t {
            auto* probe = static_cast<MutexProbe*>(p);
            probe->firstWait = Backend().WaitForSingleObject(probe->mutex, 1000);
            return 0;  // ends holding it
        },
        &probe, nullptr);
    ASSERT_NE(thread, kInvalidHandle);
    // The thread must have ended before the mutex is waited on: a mutex becomes abandoned when its
    // owner ends without releasing it.
    ASSERT_EQ(os.WaitForSingleObject(thread, 10000), kWaitObject0);
    EXPECT_EQ(probe.firstWait, kWaitObject0);
    // An abandoned wait still hands over ownership, which is why this thread can, and must,
    // release the mutex afterwards.
    EXPECT_EQ(os.WaitForSingleObject(probe.mutex, 1000), kWaitAbandoned);
    EXPECT_TRUE(os.ReleaseMutex(probe.mutex));
    EXPECT_TRUE(os.CloseHandle(thread));
    EXPECT_TRUE(os.CloseHandle(probe.mutex));
}

TEST(Win32Threads, ThreadRunsWithItsArgumentAndStackSize) {
    Os& os = Backend();
    struct Start {
        std::atomic<std::uint32_t> seen{0};
        std::uint32_t value = 0x5A5A;
    } start;
    std::uint32_t id = 0;
    const Handle thread = os.CreateThread(
        0x40000,
        [](void* p) -> std::uint32_t {
            auto* s = static_cast<Start*>(p);
            // The array takes 0x20000 bytes, half of the 0x40000 requested. It is volatile so that
            // the compiler keeps its accesses.
            volatile char stack[0x20000] = {};  // well inside the stack asked for
            stack[0] = 1;
            s->seen = s->value + stack[0];
            return 42;
        },
        &start, &id);
    ASSERT_NE(thread, kInvalidHandle);
    EXPECT_NE(id, 0u);
    ASSERT_EQ(os.WaitForSingleObject(thread, 10000), kWaitObject0);
    // 0x5A5A from the argument plus the 1 read back from the stack array.
    EXPECT_EQ(start.seen.load(), 0x5A5Bu);
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeThread(reinterpret_cast<HANDLE>(thread), &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(os.CloseHandle(thread));
    // Without a function to run, the call must fail and not start a thread at a null address.
    EXPECT_EQ(os.CreateThread(0, nullptr, nullptr, nullptr), kInvalidHandle);
}

// The backend and the system must share one last error: a value set through either is read through
// the other. A new thread then sees its own, which starts at 0, although this thread's is
// ERROR_GEN_FAILURE at that moment.
TEST(Win32Threads, LastErrorIsTheThreadsOwn) {
    Os& os = Backend();
    os.SetLastError(err::kDeviceNotConnected);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    ::SetLastError(ERROR_GEN_FAILURE);
    EXPECT_EQ(os.GetLastError(), err::kGenFailure);
    // Starts at 1 so that the 0 expected below proves the thread wrote it.
    std::uint32_t other = 1;
    const Handle thread = os.CreateThread(
        0, [](void* p) -> std::uint32_t { *static_cast<std::uint32_t*>(p) = Backend().GetLastError(); return 0; },
        &other, nullptr);
    ASSERT_NE(thread, kInvalidHandle);
    ASSERT_EQ(os.WaitForSingleObject(thread, 10000), kWaitObject0);
    EXPECT_EQ(other, 0u);
    EXPECT_TRUE(os.CloseHandle(thread));
}

TEST(Win32Time, PerformanceCounterMovesForward) {
    Os& os = Backend();
    std::int64_t frequency = 0, before = 0, after = 0;
    ASSERT_TRUE(os.QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency, 0);
    ASSERT_TRUE(os.QueryPerformanceCounter(&before));
    // The pause makes a strict increase certain to show: at 10,000,000 ticks per second, for
    // example, 5 ms are about 50,000 ticks, while two readings in direct succession could be
    // equal.
    os.Sleep(5);
    ASSERT_TRUE(os.QueryPerformanceCounter(&after));
    EXPECT_GT(after, before);
}

}  // namespace
}  // namespace quillon::os::testing
