// SPDX-License-Identifier: MIT
// The base device class on a simulated memory chip: lifetime, interface records, the operations a
// family lacks, storage bounds, layout values and image slots.
#include <functional>
#include <string>

#include "api/device_factory.h"
#include "hid/device_fixture.h"

namespace quillon::testing {
namespace {

using BaseDevice = DeviceOnChip;

// One row of the refusal table: the operation's name for the failure message, the result code it
// must give, and the call itself. The call takes the interface type, so it goes through the same
// entry points as an outside caller and reaches whatever the object's class provides.
struct Refusal {
    const char* name;
    ResultCode code;
    std::function<ResultCode(IDoDudurEreVoz&)> call;
};

// Every operation whose base behaviour is a refusal, called with harmless arguments.
std::vector<Refusal> Refusals() {
    // These are static because the lambdas use them without capturing them and run after this
    // function has returned; ordinary locals would be gone by then.
    static std::int32_t i32;
    static std::uint32_t u32[8];
    static std::uint8_t u8[2];
    static char text[64];
    using D = IDoDudurEreVoz&;
    // The codes are plain numbers, so a change to the value of a named result constant shows up
    // here. An operation that gains a real implementation in the base class has to leave this
    // list.
    return {
        {"ResetDevice", 6, [](D d) { return d.ResetDevice(); }},
        {"ReadSerialNumberDescriptor", 11, [](D d) { return d.ReadSerialNumberDescriptor(nullptr, &u8[0]); }},
        {"StoreControl", 11, [](D d) { return d.StoreControl(); }},
        {"ReadSystemWord", 11, [](D d) { return d.ReadSystemWord(u32); }},
        {"SendLockSequence", 11, [](D d) { return d.SendLockSequence(); }},
        {"EepromPatch", 6, [](D d) { return d.EepromPatch(3, u"patch.ptc", nullptr); }},
        {"EepromPatchFile", 6, [](D d) { return d.EepromPatchFile(1, u"patch.ptc", nullptr); }},
        {"StartInputReportReader", 9, [](D d) { return d.StartInputReportReader(1, 2, nullptr); }},
        {"StartDefaultInputReportReader", 9, [](D d) { return d.StartDefaultInputReportReader(nullptr); }},
        {"StopInputReportReader", 9, [](D d) { return d.StopInputReportReader(); }},
        {"SetVendorMode", 11, [](D d) { return d.SetVendorMode(1); }},
        {"InitStringPointers", 11, [](D d) { return d.InitStringPointers(nullptr, 0); }},
        {"ReadIndexedWords", 11, [](D d) { return d.ReadIndexedWords(&i32, &i32); }},
        {"ReadBytePair", 11, [](D d) { return d.ReadBytePair(&u8[0], &u8[1]); }},
        {"WriteWordPair", 11, [](D d) { return d.WriteWordPair(1, 2); }},
        {"WriteFixedPointSet0", 11, [](D d) { return d.WriteFixedPointSet0(1, 1, 1, 1, 1, 1); }},
        {"WriteFixedPointSet1", 11, [](D d) { return d.WriteFixedPointSet1(1, 1, 1, 1, 1, 1); }},
        {"RunFixedCode", 11, [](D d) { return d.RunFixedCode(); }},
        {"SetANCStatus", 11, [](D d) { return d.SetANCStatus(1); }},
        {"SetAFStatus", 11, [](D d) { return d.SetAFStatus(1); }},
        {"RunCodeSequence", 11, [](D d) { return d.RunCodeSequence(1, 0, 1); }},
        {"WriteFixedPointSet2", 11, [](D d) { return d.WriteFixedPointSet2(1, 1, 1, 1, 1, 1); }},
        {"SwitchCode", 11, [](D d) { return d.SwitchCode(1); }},
        {"SendVendorReport", 11, [](D d) { return d.SendVendorReport(1, 2); }},
        {"WriteSystemValue", 11, [](D d) { return d.WriteSystemValue(1); }},
        {"WriteByteSetting", 9, [](D d) { return d.WriteByteSetting(1); }},
        {"WriteWordSetting", 9, [](D d) { return d.WriteWordSetting(1); }},
        {"ReadSettingRecord", 9, [](D d) { return d.ReadSettingRecord(u32); }},
        {"WriteSwitch", 11, [](D d) { return d.WriteSwitch(1); }},
        {"SelectMode", 11, [](D d) { return d.SelectMode(1); }},
        {"SelectModeFlag", 11, [](D d) { return d.SelectModeFlag(1); }},
        {"WriteModeParameters", 11, [](D d) { return d.WriteModeParameters(1, 2, 3, 4, 5); }},
        {"SetEQProfile", 11, [](D d) { return d.SetEQProfile(1); }},
        {"SetVoicePrompt", 11, [](D d) { return d.SetVoicePrompt(1); }},
        {"SetANC", 11, [](D d) { return d.SetANC(1); }},
        {"GetANC", 11, [](D d) { return d.GetANC(&i32); }},
        {"SetSideTone", 11, [](D d) { return d.SetSideTone(1); }},
        {"GetSideTone", 11, [](D d) { return d.GetSideTone(&i32); }},
        {"GetVoicePrompt", 11, [](D d) { return d.GetVoicePrompt(&i32); }},
        {"GetEQProfile", 11, [](D d) { return d.GetEQProfile(&i32); }},
        {"SetParameter31", 11, [](D d) { return d.SetParameter31(1); }},
        {"GetParameter31", 11, [](D d) { return d.GetParameter31(&i32); }},
        {"SetInvertedFeature", 11, [](D d) { return d.SetInvertedFeature(1); }},
        {"GetInvertedFeature", 11, [](D d) { return d.GetInvertedFeature(&i32); }},
        {"EepromPatchI2C", 11, [](D d) { return d.EepromPatchI2C(u"boot.bin", u"image.bin", 0, 0); }},
        {"DeviceGetTahitiFirmwareVersionString", 11,
         [](D d) { return d.DeviceGetTahitiFirmwareVersionString(text, sizeof text); }},
        {"DeviceGetTahitiBuildString", 11, [](D d) { return d.DeviceGetTahitiBuildString(text, sizeof text); }},
    };
}

TEST_F(BaseDevice, OperationsTheFamilyLacksAnswerWithoutTraffic) {
    OpenWithEeprom(1);
    // Opening the device may itself cause exchanges, so the count is taken afterwards. It is
    // compared again after each call, which lets a failure name the operation that caused traffic.
    const std::uint64_t exchanges = machine.ExchangeCount();
    for (const Refusal& r : Refusals()) {
        EXPECT_EQ(r.call(*device), r.code) << r.name;
        EXPECT_EQ(machine.ExchangeCount(), exchanges) << r.name;
    }
    EXPECT_EQ(reportsReceived(), 0u);
}

TEST_F(BaseDevice, QueryInterfaceIgnoresCaseAndCountsOnlyAnswers) {
    Open(1);
    ICxAudioBase* found = device->QueryInterface("idodudurerevoz");
    // The lookup hands out a counted reference, so each successful answer needs a Release of its
    // own.
    EXPECT_EQ(found, static_cast<ICxAudioBase*>(device));
    EXPECT_EQ(device->AddRef(), 3);  // born with 1, the lookup added one
    EXPECT_EQ(device->Release(), 2);

    EXPECT_EQ(device->QueryInterface("IDoDudurEreVozSpimem"), nullptr);
    EXPECT_EQ(device->QueryInterface("ICxAudioBase"), nullptr);
    EXPECT_EQ(device->QueryInterface(nullptr), nullptr);
    // The three failed lookups must leave the count at 2. AddRef reports 3 and the releases bring
    // it down to 1, the reference that TearDown's Destroy then ends.
    EXPECT_EQ(device->AddRef(), 3);
    EXPECT_EQ(device->Release(), 2);
    EXPECT_EQ(device->Release(), 1);
}

TEST_F(BaseDevice, LastReleaseDestroysTheObjectAndClosesItsHandles) {
    Open(1);
    // The five are the query, write and read handles, the event and the mutex, which the object
    // owns once it is initialised. The baseline was taken after plugging in the interface and
    // before opening them.
    EXPECT_EQ(machine.OpenHandleCount(), baselineHandles + 5);
    device->AddRef();
    EXPECT_EQ(device->Release(), 1);
    EXPECT_EQ(machine.OpenHandleCount(), baselineHandles + 5);
    EXPECT_EQ(device->Release(), 0);
    // Without this TearDown would call Destroy on freed memory.
    device = nullptr;  // gone
    EXPECT_EQ(machine.OpenHandleCount(), baselineHandles);
}

TEST_F(BaseDevice, FactoryMakesAnObjectForEveryFamilyAndNoneOutside) {
    for (DeviceType type = 0; type <= 8; ++type) {
        // The empty record carries no handles or path, so making and releasing the object needs no
        // plugged device. The new object holds a single reference, hence one Release brings it to
        // 0 and frees it.
        IDoDudurEreVoz* made = CreateDeviceObject(type, 0, HidInterfaceInfo{});
        ASSERT_NE(made, nullptr) << type;
        EXPECT_EQ(made->Release(), 0);
    }
    EXPECT_EQ(CreateDeviceObject(9, 0, HidInterfaceInfo{}), nullptr);
    EXPECT_EQ(CreateDeviceObject(-1, 0, HidInterfaceInfo{}), nullptr);
}

TEST_F(BaseDevice, InterfaceRecordsAreBoundedAndChecked) {
    Open(1);
    HidInterfaceInfo out;
    EXPECT_EQ(device->GetInterfaceInfo(1, &out), kInvalidOperation);
    EXPECT_EQ(device->GetInterfaceInfo(-1, &out), kInvalidOperation);
    // Index 0 is valid here, so the answer can come from nothing but the null pointer.
    EXPECT_EQ(device->GetInterfaceInfo(0, nullptr), kNullPointer);
    ASSERT_EQ(device->GetPrimaryInterfaceInfo(&out), kOk);
    EXPECT_EQ(out.versionNumber, machine.Interface(id).attributes.versionNumber);
    EXPECT_EQ(std::u16string(device->GetDevicePath()), machine.Interface(id).devicePath);

    HidInterfaceInfo extra;  // no handles of its own
    // The loop starts at 1 because initialisation has already stored record 0. The addition after
    // the loop must fail and leave interfaceCount at the limit.
    for (int i = 1; i < kMaxInterfaces; ++i) EXPECT_EQ(device->AddInterfaceInfo(extra), kOk) << i;
    EXPECT_EQ(device->AddInterfaceInfo(extra), kInsufficientMemory);
    EXPECT_EQ(device->interfaceCount, kMaxInterfaces);
    EXPECT_EQ(device->GetInterfaceInfo(5, &out), kOk);
}

TEST_F(BaseDevice, StorageChecksComeBeforeAnyTraffic) {
    OpenWithEeprom(1);
    std::uint8_t data[0x20] = {};
    struct Case {
        std::int32_t size;
        std::uint32_t offset, count;
        ResultCode code;
    } cases[] = {
        {-1, 0, 1, kEepromSizeUnknown},      {0, 0, 1, kStorageNotSupported},
        {0x100, 0x100, 1, kInvalidMemoryAddress}, {0x100, 0xF0, 0x20, kInvalidMemoryAccess},
        {0x100, 0xFFFFFFF0u, 0x20, kInvalidMemoryAddress},
    };
    for (const Case& c : cases) {
        device->storageSize = c.size;
        device->storageOffset = 0x400;
        EXPECT_EQ(device->ReadStorage(c.offset, c.count, data, sizeof data, nullptr), c.code) << c.size;
        EXPECT_EQ(device->WriteStorage(c.offset, c.count, data, sizeof data, nullptr), c.code) << c.size;
    }
    EXPECT_EQ(reportsReceived(), 0u);

    // Within the area, the access lands at storageOffset + offset.
    device->storageSize = 0x100;
    Put(0x4F0, {0x11, 0x22});
    ASSERT_EQ(device->ReadStorage(0xF0, 2, data, 2, nullptr), kOk);
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(data[1], 0x22);
    // Its last bytes are inside it too.
    const std::uint8_t last[2] = {0x5A, 0xA5};
    ASSERT_EQ(device->WriteStorage(0xFE, 2, last, 2, nullptr), kOk);
    EXPECT_EQ(eeprom()[0x4FE], 0x5A);
    EXPECT_EQ(eeprom()[0x4FF], 0xA5);
    ASSERT_EQ(device->ReadStorage(0xFE, 2, data, 2, nullptr), kOk);
    EXPECT_EQ(data[1], 0xA5);
}

TEST_F(BaseDevice, LayoutValuesOutsideTheTableAndOfTheHeadsetFamily) {
    Open(1);
    // Index 42 is the last in the table and 43 the first outside it. The largest unsigned value
    // must be refused too, not taken for index -1.
    EXPECT_EQ(device->GetLayoutValue(43), -1);
    EXPECT_EQ(device->GetLayoutValue(0xFFFFFFFFu), -1);
    EXPECT_EQ(device->SetLayoutValue(43, 5), -1);
    EXPECT_EQ(device->GetLayoutValue(41), 1);
    EXPECT_EQ(device->GetLayoutValue(26), 0x1293);
    EXPECT_EQ(device->SetLayoutValue(39, 1), 0);
    EXPECT_EQ(device->GetLayoutValue(39), 1);

    // The fixture opens families 0 to 7, so this family 8 object is built by hand, with no handles
    // and no chip behind it.
    TestDevice headset;
    ASSERT_EQ(headset.InitFromInterfaceInfo(8, 0, HidInterfaceInfo{}), kOk);
    EXPECT_EQ(headset.GetLayoutValue(41), 0);
    EXPECT_EQ(headset.GetLayoutValue(1), 0);
    EXPECT_EQ(headset.IsMemoryWritable(0), 0);  // no memory map
    // The object lives on the stack, so Destroy is called without kDestroyDelete; deleting it
    // would be undefined behaviour.
    headset.Destroy(0);
}

TEST_F(BaseDevice, ChipInfoAddressIsFoundAfterSlotOneNameOnceFlagsAllowIt) {
    OpenWithEeprom(1);
    // Slot 1's name pointer (layout value 1 = 0x20) points at "ABC"; "CX" follows the name.
    Put(0x20, {0x80, 0x00});
    // The pointer bytes 80 00 are low byte first and give 0x80. The name with its terminator fills
    // 0x80 to 0x83, the marker CX sits at 0x84 and 0x85, and the address found is the byte after
    // it, 0x86.
    Put(0x80, {'A', 'B', 'C', 0, 'C', 'X', 0x05});

    // This -1 is a passing answer: it is given without a search and is not kept, or the same query
    // could not succeed once values 40 and 42 are set.
    EXPECT_EQ(device->GetLayoutValue(19), -1);  // EEPROM not yet known valid: nothing stored
    EXPECT_EQ(reportsReceived(), 0u);
    device->SetLayoutValue(40, 1);
    device->SetLayoutValue(42, 1);
    EXPECT_EQ(device->GetLayoutValue(19), 0x86);
    const std::size_t afterFirst = reportsReceived();
    EXPECT_GT(afterFirst, 0u);
    EXPECT_EQ(device->GetLayoutValue(19), 0x86);
    EXPECT_EQ(reportsReceived(), afterFirst);  // kept, not searched again
}

TEST_F(BaseDevice, ChipInfoSearchThatFailsIsRememberedAsMissing) {
    OpenWithEeprom(1);
    Put(0x20, {0x80, 0x00});
    Put(0x80, {'A', 0, 'C', 'Y'});
    device->SetLayoutValue(40, 1);
    device->SetLayoutValue(42, 1);
    EXPECT_EQ(device->GetLayoutValue(19), -1);
    // The getter returns -1 for a refused search as well as a failed one, so the stored entry is
    // read directly to show that the failure was recorded.
    EXPECT_EQ(device->layoutValues[19], -1);
}

TEST_F(BaseDevice, PatchCountCountsMarkedSlots) {
    OpenWithEeprom(6);  // the family with three image slots: markers at 0x14, 0x171, 0x180
    eeprom()[0x14] = 'P';
    // A byte other than P in the middle slot does not end the count, so the third slot is still
    // seen. The markers are read again on each call, as the second count shows.
    eeprom()[0x171] = 'x';
    eeprom()[0x180] = 'P';
    EXPECT_EQ(device->GetPatchCount(), 2);
    eeprom()[0x171] = 'P';
    EXPECT_EQ(device->GetPatchCount(), 3);
}

TEST_F(BaseDevice, ActiveSlotDecidesWherePatchVersionAndNameAreRead) {
    OpenWithEeprom(6);
    eeprom()[0x14] = 0xFF;  // slot 1 not patched
    eeprom()[0x171] = 'P';  // slot 2 is
    // Slot 2 keeps its name pointer at 0x174 and its version right behind it at 0x176. The pointer
    // bytes 00 02 give 0x200, where the name text is placed.
    Put(0x176, {0x10, 0x02, 0x03});
    Put(0x174, {0x00, 0x02});
    Put(0x200, {'S', 'l', 'o', 't', '2', 0});
    EXPECT_EQ(device->ResolveLayoutAddress(2), 0x176);
    EXPECT_EQ(device->ResolveLayoutAddress(1), 0x174);
    std::uint32_t version[4] = {};
    ASSERT_EQ(device->GetPatchVersion(version), kOk);
    EXPECT_EQ(version[0], 0x10u);
    EXPECT_EQ(version[1], 0x02u);
    EXPECT_EQ(version[2], 0x03u);
    char text[32] = {};
    ASSERT_EQ(device->DeviceGetCurrentPatchVersionString(text, sizeof text), kOk);
    // The version bytes are printed as two hexadecimal digits each, so 0x10 appears as 10 and not
    // as 16.
    EXPECT_STREQ(text, "10-02-03");
    ASSERT_EQ(device->DeviceGetImageNameString(2, text, sizeof text), kOk);
    EXPECT_STREQ(text, "Slot2");

    // Slot 2 is still marked, so this shows that slot 1 takes precedence when both are patched.
    eeprom()[0x14] = 'P';  // slot 1 patched: the table's own addresses
    EXPECT_EQ(device->ResolveLayoutAddress(2), 0x22);
}

TEST_F(BaseDevice, FirmwareVersionComesFromTheVersionRegistersPairwiseSwapped) {
    Open(1);
    // The registers hold 1, 2, 3, 4 and so on from 0x1001. Within each pair the higher address
    // comes first: version[0] is taken from 0x1002 and version[1] from 0x1001.
    for (int i = 0; i < 16; ++i) registers()[0x1001 + i] = static_cast<std::uint8_t>(i + 1);
    std::uint32_t version[4] = {};
    ASSERT_EQ(device->GetFirmwareVersion(version), kOk);
    EXPECT_EQ(version[0], 2u);
    EXPECT_EQ(version[1], 1u);
    EXPECT_EQ(version[2], 4u);
    EXPECT_EQ(version[3], 3u);
    char text[28] = {};
    ASSERT_EQ(device->DeviceGetFirmwareVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "02.01.04.03");
    EXPECT_EQ(device->GetFirmwareVersion(nullptr), kNullBuffer);
}

TEST_F(BaseDevice, ChipRevisionReadsItsRegisterAndFallsBackToZero) {
    Open(1);
    registers()[0x4C] = 0xB2;
    std::uint8_t revision = 0xEE;
    ASSERT_EQ(device->GetChipRevision(&revision), kOk);
    EXPECT_EQ(revision, 0xB2);
    model->chip().SilenceAfter(0);
    revision = 0xEE;
    // A failed read still answers kOk and stores 0, so a caller cannot tell it from a real
    // revision of 0. The preset 0xEE proves that the output is overwritten.
    EXPECT_EQ(device->GetChipRevision(&revision), kOk);
    EXPECT_EQ(revision, 0);
}

TEST_F(BaseDevice, CallbacksReturnThePreviousOneAndKeepTheContextForZero) {
    Open(1);
    // The plus sign turns each lambda into a plain function pointer that can be compared. The
    // different return values keep the two functions from being identical, so a linker that merges
    // equal code cannot give them one address.
    auto a = +[](std::uintptr_t, std::uint32_t, TransferStatus*) -> std::int32_t { return 0; };
    auto b = +[](std::uintptr_t, std::uint32_t, TransferStatus*) -> std::int32_t { return 1; };
    EXPECT_EQ(device->SetProgressCallback(7, a), nullptr);
    EXPECT_EQ(device->SetProgressCallback(0, b), a);
    // The first transfer callback finds no predecessor although a progress callback is set, so the
    // two are kept apart.
    EXPECT_EQ(device->SetTransferCallback(0, a), nullptr);
    EXPECT_EQ(device->SetTransferCallback(0, nullptr), a);
}

TEST(EepromSizeCode, ConvertsBothWays) {
    // The size is 256 << code. Code 23 gives 0x80000000, the largest power of two in 32 bits, and
    // code 24 would overflow, so it yields 0. In the other direction sizes below 256 share code 0
    // with 256 itself.
    EXPECT_EQ(EepromSizeFromCode(0), 256u);
    EXPECT_EQ(EepromSizeFromCode(7), 32768u);
    EXPECT_EQ(EepromSizeFromCode(23), 0x80000000u);
    EXPECT_EQ(EepromSizeFromCode(24), 0u);
    EXPECT_EQ(EepromCodeFromSize(255), 0);
    EXPECT_EQ(EepromCodeFromSize(256), 0);
    EXPECT_EQ(EepromCodeFromSize(32768), 7);
    EXPECT_EQ(EepromCodeFromSize(0x80000000u), 23);
}

}  // namespace
}  // namespace quillon::testing
