// SPDX-License-Identifier: MIT
// Files on paths, overlapped reads and writes with the caller's event, completion and cancel.
#include "win32_fixture.h"

#include <cstring>
#include <string>

namespace quillon::os::testing {
namespace {

// A byte pipe: the server end is a plain synchronous system handle, the client end is opened
// through the backend, overlapped, as the library opens a device's report handles.
class PipeIo : public ::testing::Test {
protected:
    Os& os = Backend();
    HANDLE server = INVALID_HANDLE_VALUE;
    Handle client = kInvalidHandle;
    Handle event = kInvalidHandle;

    void SetUp() override {
        const std::u16string name = Utf16("\\\\.\\pipe\\" + UniqueName("quillon-io"));
        server = ::CreateNamedPipeW(reinterpret_cast<const wchar_t*>(name.c_str()), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        client = os.CreateFile(name.c_str(), kGenericRead | kGenericWrite, kShareRead | kShareWrite, true);
        ASSERT_NE(client, kInvalidHandle) << os.GetLastError();
        if (!::ConnectNamedPipe(server, nullptr)) {
            ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
        }
        // As the library makes them: manual reset, initially signalled.
        event = os.CreateEvent(true, true);
        ASSERT_NE(event, kInvalidHandle);
    }
    void TearDown() override {
        if (client != kInvalidHandle) {
            EXPECT_TRUE(os.CloseHandle(client));
        }
        if (event != kInvalidHandle) {
            EXPECT_TRUE(os.CloseHandle(event));
        }
        if (server != INVALID_HANDLE_VALUE) ::CloseHandle(server);
    }

    void ServerWrite(const char* text) {
        DWORD n = 0;
        ASSERT_TRUE(::WriteFile(server, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr));
    }

    // Starts a read that has nothing to read yet.
    void StartPendingRead(Overlapped* ov, char* buffer, std::uint32_t bytes) {
        std::uint32_t n = 77;
        ASSERT_FALSE(os.ReadFile(client, buffer, bytes, &n, ov));
        ASSERT_EQ(os.GetLastError(), err::kIoPending);
        EXPECT_EQ(n, 0u);
        // The request took the event over: it is not signalled until the read completes.
        EXPECT_EQ(os.WaitForSingleObject(event, 0), kWaitTimeout);
    }
};

TEST_F(PipeIo, PendingReadCompletesIntoTheCallersBuffer) {
    Overlapped ov;
    ov.event = event;
    char buffer[16] = {};
    StartPendingRead(&ov, buffer, 8);
    std::uint32_t n = 0;
    EXPECT_FALSE(os.GetOverlappedResult(client, &ov, &n, false));
    EXPECT_EQ(os.GetLastError(), err::kIoIncomplete);

    ServerWrite("quillon!");
    ASSERT_EQ(os.WaitForSingleObject(event, 5000), kWaitObject0);
    ASSERT_TRUE(os.GetOverlappedResult(client, &ov, &n, false));
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(buffer, 8), "quillon!");
}

TEST_F(PipeIo, OverlappedWriteReachesTheOtherEnd) {
    Overlapped ov;
    ov.event = event;
    std::uint32_t written = 0;
    if (!os.WriteFile(client, "hello", 5, &written, &ov)) {
        ASSERT_EQ(os.GetLastError(), err::kIoPending);
    }
    ASSERT_EQ(os.WaitForSingleObject(event, 5000), kWaitObject0);
    ASSERT_TRUE(os.GetOverlappedResult(client, &ov, &written, false));
    EXPECT_EQ(written, 5u);
    char buffer[8] = {};
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(server, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "hello");
}

// A cancelled request is finished when CancelIoEx returns: its result is already the abort and
// data written afterwards goes to the next read, not into the cancelled one's buffer.
TEST_F(PipeIo, CancelledReadEndsAbortedAndReleasesTheBuffer) {
    Overlapped ov;
    ov.event = event;
    char cancelled[8] = {};
    StartPendingRead(&ov, cancelled, 4);
    EXPECT_EQ(os.WaitForSingleObject(event, 20), kWaitTimeout);
    ASSERT_TRUE(os.CancelIoEx(client, &ov));
    std::uint32_t n = 99;
    EXPECT_FALSE(os.GetOverlappedResult(client, &ov, &n, false));
    EXPECT_EQ(os.GetLastError(), err::kOperationAborted);
    EXPECT_EQ(n, 0u);

    ServerWrite("next");
    char buffer[8] = {};
    Overlapped again;
    again.event = event;
    if (!os.ReadFile(client, buffer, 4, &n, &again)) {
        ASSERT_EQ(os.GetLastError(), err::kIoPending);
    }
    ASSERT_EQ(os.WaitForSingleObject(event, 5000), kWaitObject0);
    ASSERT_TRUE(os.GetOverlappedResult(client, &again, &n, false));
    EXPECT_EQ(std::string(buffer, n), "next");
    EXPECT_EQ(std::string(cancelled, 4), std::string(4, '\0'));
}

// The transport cancels a timed-out request with CancelIo and issues the next one with the same
// os::Overlapped at once; the new request must see only its own completion.
TEST_F(PipeIo, RequestReusedAfterCancelIoCarriesOnlyItsOwnResult) {
    Overlapped ov;
    ov.event = event;
    char buffer[8] = {};
    StartPendingRead(&ov, buffer, 4);
    ASSERT_TRUE(os.CancelIo(client));
    StartPendingRead(&ov, buffer, 4);
    ServerWrite("abcd");
    ASSERT_EQ(os.WaitForSingleObject(event, 5000), kWaitObject0);
    std::uint32_t n = 0;
    ASSERT_TRUE(os.GetOverlappedResult(client, &ov, &n, false));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST_F(PipeIo, CancelWithNothingInFlightReportsNotFound) {
    Overlapped ov;
    ov.event = event;
    EXPECT_FALSE(os.CancelIoEx(client, &ov));
    EXPECT_EQ(os.GetLastError(), err::kNotFound);
}

TEST_F(PipeIo, ReadOfDataAlreadyThereSaysHowMuchItRead) {
    ServerWrite("sync");
    char buffer[4] = {};
    Overlapped ov;
    ov.event = event;
    std::uint32_t n = 0;
    if (os.ReadFile(client, buffer, 4, &n, &ov)) {
        EXPECT_EQ(n, 4u);
    } else {
        ASSERT_EQ(os.GetLastError(), err::kIoPending);
        ASSERT_EQ(os.WaitForSingleObject(event, 5000), kWaitObject0);
        ASSERT_TRUE(os.GetOverlappedResult(client, &ov, &n, false));
    }
    EXPECT_EQ(std::string(buffer, n), "sync");
}

TEST(Win32Files, OpenExistingOnlyAndClose) {
    Os& os = Backend();
    const std::u16string missing = Utf16(WindowsDirectory() + "\\" + UniqueName("quillon-missing") + ".bin");
    EXPECT_EQ(os.CreateFile(missing.c_str(), kGenericRead, kShareRead | kShareWrite, false), kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), err::kFileNotFound);

    // An existing file opens with no access rights, as discovery opens its query handles.
    const std::u16string notepad = Utf16(WindowsDirectory() + "\\system32\\kernel32.dll");
    const Handle query = os.CreateFile(notepad.c_str(), kAccessNone, kShareRead | kShareWrite, false);
    ASSERT_NE(query, kInvalidHandle) << os.GetLastError();
    // The HID class driver refuses a handle that is no HID collection.
    HidAttributes attributes;
    EXPECT_FALSE(os.HidD_GetAttributes(query, &attributes));
    Handle preparsed = kInvalidHandle;
    EXPECT_FALSE(os.HidD_GetPreparsedData(query, &preparsed));
    EXPECT_TRUE(os.CloseHandle(query));
}

// The invalid handle is also the system's current-process pseudo-handle; the backend must not
// hand it to the system (a wait on it would never return).
TEST(Win32Files, InvalidHandleIsRefusedEverywhere) {
    Os& os = Backend();
    char buffer[8] = {};
    std::uint32_t n = 0;
    Overlapped ov;
    HidAttributes attributes;
    Handle preparsed = kInvalidHandle;
    HidCaps caps;
    const struct {
        const char* call;
        bool ok;
    } cases[] = {
        {"CloseHandle", os.CloseHandle(kInvalidHandle)},
        {"ReadFile", os.ReadFile(kInvalidHandle, buffer, 8, &n, nullptr)},
        {"WriteFile", os.WriteFile(kInvalidHandle, buffer, 8, &n, &ov)},
        {"GetOverlappedResult", os.GetOverlappedResult(kInvalidHandle, &ov, &n, true)},
        {"CancelIo", os.CancelIo(kInvalidHandle)},
        {"CancelIoEx", os.CancelIoEx(kInvalidHandle, nullptr)},
        {"SetEvent", os.SetEvent(kInvalidHandle)},
        {"ResetEvent", os.ResetEvent(kInvalidHandle)},
        {"ReleaseMutex", os.ReleaseMutex(kInvalidHandle)},
        {"WaitForSingleObject", os.WaitForSingleObject(kInvalidHandle, kInfinite) != kWaitFailed},
        {"HidD_GetAttributes", os.HidD_GetAttributes(kInvalidHandle, &attributes)},
        {"HidD_GetPreparsedData", os.HidD_GetPreparsedData(kInvalidHandle, &preparsed)},
        {"HidP_GetCaps", os.HidP_GetCaps(kInvalidHandle, &caps)},
        {"HidD_FreePreparsedData", os.HidD_FreePreparsedData(kInvalidHandle)},
        {"HidD_GetManufacturerString", os.HidD_GetManufacturerString(kInvalidHandle, buffer, 8)},
        {"HidD_GetProductString", os.HidD_GetProductString(kInvalidHandle, buffer, 8)},
        {"HidD_GetSerialNumberString", os.HidD_GetSerialNumberString(kInvalidHandle, buffer, 8)},
        {"HidD_GetIndexedString", os.HidD_GetIndexedString(kInvalidHandle, 41, buffer, 8)},
        {"HidD_GetInputReport", os.HidD_GetInputReport(kInvalidHandle, buffer, 8)},
        {"HidD_SetFeature", os.HidD_SetFeature(kInvalidHandle, buffer, 8)},
        {"HidD_GetFeature", os.HidD_GetFeature(kInvalidHandle, buffer, 8)},
        {"HidD_FlushQueue", os.HidD_FlushQueue(kInvalidHandle)},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.call;
    os.SetLastError(0);
    EXPECT_FALSE(os.CloseHandle(kInvalidHandle));
    EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
}

}  // namespace
}  // namespace quillon::os::testing
