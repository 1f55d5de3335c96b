// SPDX-License-Identifier: MIT
// Discovery over the real SetupAPI and HID class driver. The machine has HID interfaces (Wine
// exposes a virtual mouse and keyboard) but none of the headset's families.
// hid/device.h is not included: its operation names collide with SDK macros (RtlFillMemory).
#include "base/log.h"
#include "api/device_factory.h"
#include "hid/discovery.h"
#include "win32_fixture.h"

#include <string>
#include <vector>

namespace quillon::os::testing {
namespace {

// Fixture that gathers the log lines the library writes during a test, so a test can judge
// discovery by what it logged as well as by its result code. The log takes a plain function and an
// integer context, so the fixture passes its own address as that context and Collect turns it
// back.
class NativeDiscovery : public ::testing::Test {
protected:
    std::vector<std::string> lines;

    static void Collect(std::uintptr_t context, const char* line) {
        reinterpret_cast<NativeDiscovery*>(context)->lines.emplace_back(line);
    }
    void SetUp() override {
        const auto self = reinterpret_cast<std::uintptr_t>(this);
        SetLogCallbacks(&Collect, self, &Collect, self);
    }
    // The callbacks hold the address of this fixture, so they must be removed before it is
    // destroyed; a later log line would otherwise write into a dead object.
    void TearDown() override { SetLogCallbacks(nullptr, 0, nullptr, 0); }

    // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
    int Count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // HID interfaces whose attributes and capabilities the class driver delivers.
    static int AnsweringHidInterfaces() {
        Os& os = Backend();
        const Handle set = os.SetupDiGetClassDevs(os.HidD_GetHidGuid());
        int answering = 0;
        for (std::uint32_t index = 0; set != kInvalidHandle && index < 256; ++index) {
            DeviceInterfaceData data;
            if (!os.SetupDiEnumDeviceInterfaces(set, data.interfaceClass = os.HidD_GetHidGuid(), index, &data)) break;
            std::uint32_t required = 0;
            os.SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required);
            // The size comes back in bytes and the buffer holds two-byte units, so 100 bytes give
            // 51 units: 50 for the path and one spare, which keeps the vector from being empty if
            // the size stayed 0.
            std::vector<char16_t> path(required / 2 + 1);
            if (!os.SetupDiGetDeviceInterfaceDetail(set, data, path.data(), required, nullptr)) continue;
            const Handle query = os.CreateFile(path.data(), kAccessNone, kShareRead | kShareWrite, false);
            if (query == kInvalidHandle) continue;
            HidAttributes attributes;
            Handle preparsed = kInvalidHandle;
            HidCaps caps;
            if (os.HidD_GetAttributes(query, &attributes) && os.HidD_GetPreparsedData(query, &preparsed)) {
                // The preparsed data exists only when both calls before it succeeded, so it is
                // freed in here, whether or not the capabilities could be read.
                answering += os.HidP_GetCaps(preparsed, &caps) ? 1 : 0;
                os.HidD_FreePreparsedData(preparsed);
            }
            os.CloseHandle(query);
        }
        if (set != kInvalidHandle) os.SetupDiDestroyDeviceInfoList(set);
        return answering;
    }
};

TEST_F(NativeDiscovery, NoHeadsetGivesThreeAfterLookingAtEveryInterface) {
    ASSERT_EQ(&Current(), &Native());
    const int answering = AnsweringHidInterfaces();
    EXPECT_GT(answering, 0) << "Wine's virtual mouse and keyboard should be there to be passed over";
    ResultCode code = 0;
    IDoDudurEreVoz* device = Connect(CreateDeviceObject, -1, 0, 0, &code);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(Count("Requested Divovare HID Audio device is not found"), 1);
    EXPECT_EQ(Count("SetupDiEnumDeviceInterfaces: last device"), 1);
    EXPECT_EQ(Count("Found HID device"), answering);
    EXPECT_EQ(Count("SetupDiDestroyDeviceInfoList()"), 1);
    // The longer text contains the shorter one, so the difference counts the lines that name the
    // call without "()" behind it. One plain "SetupDiGetClassDevs()" line gives 1 - 1 = 0; a
    // further line in another form would give 2 - 1 = 1.
    EXPECT_EQ(Count("SetupDiGetClassDevs") - Count("SetupDiGetClassDevs()"), 0) << "enumeration failed";
}

TEST_F(NativeDiscovery, VendorFilterFindsNothingEither) {
    ResultCode code = 0;
    EXPECT_EQ(Connect(CreateDeviceObject, -1, 0x1209, 0x0001, &code), nullptr);
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(Count("Requested Divovare HID Audio device is not found"), 1);
}

}  // namespace
}  // namespace quillon::os::testing
