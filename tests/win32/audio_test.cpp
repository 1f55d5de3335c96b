// SPDX-License-Identifier: MIT
// Render endpoints through Core Audio, with COM initialised for the call only.
#include "win32_fixture.h"

#include <vector>

namespace quillon::os::testing {
namespace {

// The enumeration answers (a list, or false when the machine has no audio service) and leaves
// the calling thread's COM state as it found it.
TEST(Win32Audio, RenderEndpointsAnswerAndLeaveComAlone) {
    Os& os = Backend();
    std::vector<AudioEndpoint> first(1);
    first[0].hasFormFactor = true;
    os.SetLastError(0);
    const bool listed = os.EnumerateRenderEndpoints(&first);
    std::printf("render endpoints: %s, %zu (last error %u)\n", listed ? "listed" : "not available",
                listed ? first.size() : 0, static_cast<unsigned>(os.GetLastError()));
    if (!listed) {
        EXPECT_NE(os.GetLastError(), 0u);  // a failure names its error, as every call of the layer does
    }
    if (listed) {
        for (const AudioEndpoint& e : first) {
            if (e.hasDeviceIdText) {
                EXPECT_FALSE(e.deviceIdText.empty());
            }
            if (e.hasFormFactor) {
                EXPECT_LE(e.formFactor, 16u);
            }
        }
        std::vector<AudioEndpoint> second;
        ASSERT_TRUE(os.EnumerateRenderEndpoints(&second));
        EXPECT_EQ(second.size(), first.size());
    }
    // Not initialised before the call, so not after it: this initialisation is the first.
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(hr, S_OK);
    if (SUCCEEDED(hr)) ::CoUninitialize();
    EXPECT_FALSE(os.EnumerateRenderEndpoints(nullptr));
}

// A host thread whose COM runs single-threaded keeps it: the call works within it and does not
// uninitialise it.
TEST(Win32Audio, HostApartmentSurvivesTheCall) {
    Os& os = Backend();
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    std::vector<AudioEndpoint> endpoints;
    const bool listed = os.EnumerateRenderEndpoints(&endpoints);
    std::vector<AudioEndpoint> outside;
    const Handle thread = os.CreateThread(
        0,
        [](void* p) -> std::uint32_t {
            return Backend().EnumerateRenderEndpoints(static_cast<std::vector<AudioEndpoint>*>(p)) ? 1 : 0;
        },
        &outside, nullptr);
    ASSERT_NE(thread, kInvalidHandle);
    ASSERT_EQ(os.WaitForSingleObject(thread, 30000), kWaitObject0);
    DWORD code = 0;
    ::GetExitCodeThread(reinterpret_cast<HANDLE>(thread), &code);
    os.CloseHandle(thread);
    EXPECT_EQ(code == 1, listed);
    if (listed) {
        EXPECT_EQ(outside.size(), endpoints.size());
    }
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);  // still initialised
    ::CoUninitialize();
    ::CoUninitialize();
}

}  // namespace
}  // namespace quillon::os::testing
