// SPDX-License-Identifier: MIT
// Discovery on the simulated machine: which interfaces become which device type, how further
// interfaces of the same device are gathered, and that every failure leaves no handle behind.
#include "api/device_factory.h"
#include "hid/discovery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hid/device.h"
#include "hid/device_base.h"
#include "hid/hid_log_capture.h"
#include "hid/transport.h"
#include "sim/machine.h"
#include "sim/models/scripted_device.h"

namespace quillon {
namespace {

using testing_support::LogCapture;

// One HID interface as the machine presents it.
struct Hid {
    // The defaults describe an interface that the signature table accepts as type 8: vendor page
    // 0xFF53, usage 1, 62-byte input and output reports, no feature reports and a name beginning
    // with CAPE. A test changes just the fields its case is about, so altering a default here
    // shifts the expected type in many tests.
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x0001;
    std::uint16_t usagePage = 0xFF53;
    std::uint16_t usage = 1;
    std::uint16_t input = 62;
    std::uint16_t output = 62;
    std::uint16_t feature = 0;
    // An empty optional means that the simulated interface gets no string at index 41, which is a
    // different case from a name the table does not know.
    std::optional<std::u16string> name = u"CAPE_0.5.17";
    std::uint16_t version = 0x0100;
};

// Usage page, usage and ids stay at their defaults, so the two report lengths and the name alone
// decide which row matches.
Hid Sized(std::uint16_t input, std::uint16_t output, std::optional<std::u16string> name) {
    Hid h;
    h.input = input;
    h.output = output;
    h.name = std::move(name);
    return h;
}

// The signature stays that of type 8. Two such interfaces therefore both match the table, and the
// ids tell a test which one was picked.
Hid FromVendor(std::uint16_t vendorId, std::uint16_t productId) {
    Hid h;
    h.vendorId = vendorId;
    h.productId = productId;
    return h;
}

// A collection of the same device that matches no signature (consumer control keys).
Hid Collection(std::uint16_t vendorId, std::uint16_t productId) {
    // The ids are what tie a collection to its primary. The 3/0 report lengths and the missing
    // name keep it from being taken for a device in its own right; the consumer page alone would
    // not, because a 62/62 CAPE interface on that page is accepted.
    Hid h = FromVendor(vendorId, productId);
    h.usagePage = 0x000C;
    h.input = 3;
    h.output = 0;
    h.name.reset();
    return h;
}

// The running number n appears twice in the path, so interfaces with identical ids still differ,
// and a test can tell from the path which of them a record describes.
std::u16string PathOf(std::uint32_t n, const Hid& h) {
    char text[96];
    // The text is 58 characters long for n below 100, and even a ten-digit n fits the 96 bytes.
    std::snprintf(text, sizeof text, "\\\\?\\hid#vid_%04x&pid_%04x&col%02u#8&2b3c4d&0&%04u#{4d1e55b2}", h.vendorId,
                  h.productId, n, n);
    // Each char is widened on its own, which is correct because the path is plain ASCII.
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// A machine of its own per scenario, the device that Connect returned, and the leak check.
class Bench {
public:
    Bench() = default;
    ~Bench() {
        // The device goes first, because the handles it holds would otherwise count as leaks. The
        // machine is a member and so still exists while this body runs.
        ReleaseDevice();
        // A release call made to fail still frees the simulated object, so nothing may remain.
        EXPECT_EQ(machine.OpenHandleCount(), 0u) << "handles left open";
    }

    // The path takes its number from the size of paths before the new entry is pushed, so paths[i]
    // belongs to the i-th interface added. The returned id lets a test aim a failure at this one
    // interface.
    sim::InterfaceId Add(const Hid& h) {
        sim::SimHidInterface s;
        s.devicePath = PathOf(static_cast<std::uint32_t>(paths.size()), h);
        s.attributes = {h.vendorId, h.productId, h.version};
        s.caps.usagePage = h.usagePage;
        s.caps.usage = h.usage;
        s.caps.inputReportByteLength = h.input;
        s.caps.outputReportByteLength = h.output;
        s.caps.featureReportByteLength = h.feature;
        // These two counts are fixed for every interface; the signature test expects 1 and 2 back
        // in the record.
        s.caps.numberLinkCollectionNodes = 1;
        s.caps.numberInputValueCaps = 2;
        // Index 41 is the string that discovery asks for when it wants the name.
        if (h.name) s.indexedStrings[41] = *h.name;
        // Each interface has a ScriptedDevice of its own. The overlapped test relies on this when
        // it casts the model back.
        s.model = std::make_shared<sim::ScriptedDevice>();
        paths.push_back(s.devicePath);
        return machine.AddInterface(s);
    }

    // The default arguments filter nothing. An id of 0 matches any value: filter 0x1234 with
    // product 0 accepts product 0x0007.
    ResultCode Connect(std::int32_t filter = kAnyDeviceType, std::uint16_t vendorId = 0, std::uint16_t productId = 0) {
        // The odd start value makes a Connect that leaves the code unwritten fail the comparison
        // in the test.
        ResultCode code = 0xDEAD;
        device = quillon::Connect(factory, filter, vendorId, productId, &code);
        return code;
    }

    // A test may replace the factory, but has to do so before it calls Connect.
    DeviceFactory factory = CreateDeviceObject;

    // Indexes are asked for from 0 until the first refusal, so the result has no gaps and holds at
    // most kMaxInterfaces records. Without a device it is empty. The records are copies whose
    // handles still belong to the device, so they must not be used after ReleaseDevice.
    std::vector<HidInterfaceInfo> Records() const {
        std::vector<HidInterfaceInfo> out;
        for (std::int32_t i = 0; device && i < kMaxInterfaces; ++i) {
            HidInterfaceInfo r;
            if (device->GetInterfaceInfo(i, &r) != kOk) break;
            out.push_back(r);
        }
        return out;
    }

    // Both references of Connect; the second destroys the object and closes its handles.
    void ReleaseDevice() {
        // Returning early on null lets the destructor call this after a failed Connect or after an
        // explicit release.
        if (!device) return;
        EXPECT_EQ(device->Release(), 1);
        EXPECT_EQ(device->Release(), 0);
        device = nullptr;
    }

    // The order of the members matters: install refers to machine and so must follow it.
    // Destruction runs in reverse, so the log callbacks are removed first and the machine goes
    // last.
    sim::Machine machine;
    os::ScopedInstall install{machine};
    LogCapture log;
    std::vector<std::u16string> paths;
    IDoDudurEreVoz* device = nullptr;
};

// A null path becomes empty text, since building a string from a null pointer is undefined.
std::u16string PathText(const HidInterfaceInfo& r) { return r.devicePath ? std::u16string(r.devicePath) : u""; }

// --- signature table -------------------------------------------------------------------------------

TEST(DiscoveryTest, SignatureRowsSelectTheDeviceType) {
    // Each of these variants departs from an accepted or near-accepted interface in the field
    // under test. The forced one has the 3/6 CAT_V033 shape, normally type 0, but ids 0572:1410
    // turn it into type 1 with a flag.
    Hid consumerCape;
    consumerCape.usagePage = 0x000C;
    Hid forced = Sized(3, 6, u"CAT_V033_1");
    forced.vendorId = 0x0572;
    forced.productId = 0x1410;
    Hid featureReports = Sized(62, 62, u"CAPE");
    featureReports.feature = 9;
    Hid otherUsage = Sized(62, 62, u"CAPE");
    otherUsage.usage = 2;

    // In filter, -1 leaves the type open; in type, it stands for no device. Type and flags are
    // compared just for rows that expect kOk.
    struct Case {
        const char* what;
        Hid hid;
        std::int32_t filter;
        ResultCode code;
        DeviceType type;
        std::uint32_t flags;
    };
    // The numbers in the labels are input/output report lengths. The lengths pick a group and the
    // name prefix picks the type within it: 35/39 gives 7 for FREEMAN_V04 and 5 for ANDRUS_. A
    // missing name has a type of its own (6 for 35/39, 1 for 33/37, 0 for 3/6), while an unknown
    // name is refused. The filter is compared with the type after forcing, so the forced device is
    // found with filter 1 and not with 0.
    const Case cases[] = {
        {"CAPE on the vendor page", Hid{}, -1, kOk, 8, 0},
        {"CAPE on the consumer page", consumerCape, -1, kOk, 8, 0},
        {"CAPE prefix only", Sized(62, 62, u"CAP"), -1, kDeviceNotFound, -1, 0},
        {"feature reports present", featureReports, -1, kDeviceNotFound, -1, 0},
        {"other usage", otherUsage, -1, kDeviceNotFound, -1, 0},
        {"35/39 without a name", Sized(35, 39, std::nullopt), -1, kOk, 6, 0},
        {"35/39 ZURARAZ_I03", Sized(35, 39, u"ZURARAZ_I03_B2"), -1, kOk, 6, 0},
        {"35/39 FREEMAN_V04", Sized(35, 39, u"FREEMAN_V04"), -1, kOk, 7, 0},
        {"35/39 ANDRUS_", Sized(35, 39, u"ANDRUS_3"), -1, kOk, 5, 0},
        {"35/39 unknown name", Sized(35, 39, u"OTHER"), -1, kDeviceNotFound, -1, 0},
        {"35/39 lowercase prefix", Sized(35, 39, u"freeman_V04"), -1, kDeviceNotFound, -1, 0},
        {"33/37 without a name", Sized(33, 37, std::nullopt), -1, kOk, 1, 0},
        {"33/37 CATP_", Sized(33, 37, u"CATP_1"), -1, kOk, 2, 0},
        {"33/37 SHERMAN_", Sized(33, 37, u"SHERMAN_1"), -1, kOk, 4, 0},
        {"3/6 TIKI_", Sized(3, 6, u"TIKI_2"), -1, kOk, 3, 0},
        {"3/6 CAT_V033", Sized(3, 6, u"CAT_V033"), -1, kOk, 0, 0},
        {"3/6 without a name", Sized(3, 6, std::nullopt), -1, kOk, 0, 0},
        {"3/6 CAT_V033 on 0572:1410", forced, -1, kOk, 1, kInterfaceFlagForcedRU2070v},
        {"filter selects the row", Sized(35, 39, std::nullopt), 6, kOk, 6, 0},
        {"filter excludes the row", Sized(35, 39, std::nullopt), 7, kDeviceNotFound, -1, 0},
        {"filter on the forced type", forced, 1, kOk, 1, kInterfaceFlagForcedRU2070v},
        {"filter on the row before forcing", forced, 0, kDeviceNotFound, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row gets a new machine, and the leak check runs at the end of each pass, on the
        // continue path too. The trace is declared before the bench, so a leak is still reported
        // under the row's label.
        Bench bench;
        bench.Add(c.hid);
        EXPECT_EQ(bench.Connect(c.filter), c.code);
        // A refused interface had already been opened for its queries; the bench's destructor
        // checks that this handle was closed again.
        if (c.code != kOk) {
            EXPECT_EQ(bench.device, nullptr);
            continue;
        }
        ASSERT_NE(bench.device, nullptr);
        std::vector<HidInterfaceInfo> records = bench.Records();
        ASSERT_EQ(records.size(), 1u);
        const HidInterfaceInfo& r = records[0];
        EXPECT_EQ(r.deviceType, c.type);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(PathText(r), bench.paths[0]);
        EXPECT_EQ(r.vendorId, c.hid.vendorId);
        EXPECT_EQ(r.productId, c.hid.productId);
        EXPECT_EQ(r.versionNumber, c.hid.version);
        EXPECT_EQ(r.usagePage, c.hid.usagePage);
        EXPECT_EQ(r.inputReportLength, c.hid.input);
        EXPECT_EQ(r.outputReportLength, c.hid.output);
        EXPECT_EQ(r.linkCollectionNodes, 1);
        EXPECT_EQ(r.inputValueCaps, 2);
        // A primary record carries all five handles; the records of further interfaces lack the
        // mutex.
        for (os::Handle h : {r.queryHandle, r.writeHandle, r.readHandle, r.event, r.mutex})
            EXPECT_NE(h, os::kInvalidHandle);
        EXPECT_EQ(bench.log.TraceCount("  Device type forced to VU20562-like RU2070v: 0x1 (1)"),
                  c.flags != 0 ? 1u : 0u);
    }
}

// Both interfaces match the signature table, so the vendor filter alone rejects the first. The
// second shows that a rejection continues the enumeration instead of ending it.
TEST(DiscoveryTest, VendorFilterMismatchGoesOnToTheNextInterface) {
    Bench bench;
    bench.Add(FromVendor(0x1111, 0x0001));
    bench.Add(FromVendor(0x1234, 0x0007));
    ASSERT_EQ(bench.Connect(kAnyDeviceType, 0x1234, 0), kOk);
    ASSERT_NE(bench.device, nullptr);
    std::vector<HidInterfaceInfo> records = bench.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].vendorId, 0x1234);
    EXPECT_EQ(PathText(records[0]), bench.paths[1]);
    EXPECT_EQ(bench.log.TraceCount("  VendorIDMatch: 0x0 (0)"), 1u);
    // One DeviceFound line is written per examined interface: 0 for the rejected one, then 1 for
    // the match.
    EXPECT_EQ(bench.log.TraceCount("  DeviceFound: 0x0 (0)"), 1u);
    EXPECT_EQ(bench.log.TraceCount("  DeviceFound: 0x1 (1)"), 1u);
    EXPECT_EQ(bench.log.TraceCount("CON:  CloseHandle(Device)"), 1u);  // the first one's query handle
}

// The vendor is the same on both, so the product id must decide, and one mismatch line is expected
// for the first interface.
TEST(DiscoveryTest, ProductFilterPicksTheProduct) {
    Bench bench;
    bench.Add(FromVendor(0x1209, 0x0001));
    bench.Add(FromVendor(0x1209, 0x0002));
    ASSERT_EQ(bench.Connect(kAnyDeviceType, 0x1209, 0x0002), kOk);
    std::vector<HidInterfaceInfo> records = bench.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].productId, 0x0002);
    EXPECT_EQ(bench.log.TraceCount("  ProductIDMatch: 0x0 (0)"), 1u);
}

TEST(DiscoveryTest, NoDeviceAtAll) {
    Bench bench;
    EXPECT_EQ(bench.Connect(), kDeviceNotFound);
    EXPECT_EQ(bench.device, nullptr);
    const std::vector<std::string>& t = bench.log.trace();
    // This has to be an ASSERT, because the lines below index the first three entries.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "CON:  ====== Lib Version: 1.0.60.63");
    EXPECT_EQ(t[1], "CON:  Connect()");
    EXPECT_EQ(t[2], "CON:  CreateMutex()");
    // Reaching the end of the list is the normal way out of the enumeration, so it is traced and
    // the error list stays empty.
    EXPECT_TRUE(bench.log.HasLine("CON:  SetupDiEnumDeviceInterfaces: last device"));
    EXPECT_TRUE(bench.log.HasLine("CON:  SetupDiDestroyDeviceInfoList()"));
    // Being the last line shows that the device list was destroyed before the result was reported.
    EXPECT_EQ(t.back(), "CON:  Requested Divovare HID Audio device is not found");
    EXPECT_TRUE(bench.log.errors().empty());
}

// --- further interfaces ----------------------------------------------------------------------------

TEST(DiscoveryTest, PrimaryAndTwoFurtherInterfacesGiveThreeRecords) {
    // Interfaces are gathered when vendor and product both equal the primary's. Of the five,
    // numbers 0, 2 and 4 qualify and become records 0, 1 and 2 in enumeration order. Number 3
    // would match the signature table itself, yet it neither joins the device nor replaces the
    // primary.
    Bench bench;
    bench.Add(Hid{});                          // primary
    bench.Add(Collection(0x046D, 0xC52B));     // another USB device: ignored
    bench.Add(Collection(0x1209, 0x0001));     // further
    bench.Add(FromVendor(0x1209, 0x0002));     // same vendor, other product: ignored
    bench.Add(Collection(0x1209, 0x0001));     // further
    ASSERT_EQ(bench.Connect(), kOk);
    std::vector<HidInterfaceInfo> records = bench.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(PathText(records[0]), bench.paths[0]);
    EXPECT_EQ(PathText(records[1]), bench.paths[2]);
    EXPECT_EQ(PathText(records[2]), bench.paths[4]);
    for (const HidInterfaceInfo& r : records) {
        // Further records take over the primary's type, although their own shape matches no
        // signature.
        EXPECT_EQ(r.deviceType, 8);
        EXPECT_NE(r.queryHandle, os::kInvalidHandle);
        EXPECT_NE(r.writeHandle, os::kInvalidHandle);
        EXPECT_NE(r.readHandle, os::kInvalidHandle);
        EXPECT_NE(r.event, os::kInvalidHandle);
    }
    // Page and lengths, by contrast, are those of the collection itself.
    EXPECT_EQ(records[1].usagePage, 0x000C);
    EXPECT_EQ(records[1].inputReportLength, 3);
    // One mutex for the whole device, on the primary record.
    EXPECT_NE(records[0].mutex, os::kInvalidHandle);
    EXPECT_EQ(records[1].mutex, os::kInvalidHandle);
    EXPECT_EQ(records[2].mutex, os::kInvalidHandle);
    EXPECT_EQ(bench.machine.OpenHandleCount(sim::HandleKind::Mutex), 1u);
    // Three records have indexes 0 to 2, so 3 is the first index to be refused.
    HidInterfaceInfo none;
    EXPECT_EQ(bench.device->GetInterfaceInfo(3, &none), kInvalidOperation);
    // The mutex works as the device lock.
    EXPECT_EQ(LockDevice(records[0]), kOk);
    EXPECT_EQ(UnlockDevice(records[0]), kOk);
}

TEST(DiscoveryTest, SixInterfacesAtMostAndTheDeviceIsKept) {
    struct Case {
        int further;
        ResultCode code;
    };
    for (const Case c : {Case{5, kOk}, Case{6, kInsufficientMemory}}) {
        SCOPED_TRACE(c.further);
        Bench bench;
        bench.Add(Hid{});
        for (int i = 0; i < c.further; ++i) bench.Add(Collection(0x1209, 0x0001));
        EXPECT_EQ(bench.Connect(), c.code);
        ASSERT_NE(bench.device, nullptr);
        std::vector<HidInterfaceInfo> records = bench.Records();
        ASSERT_EQ(records.size(), 6u);
        EXPECT_EQ(PathText(records[5]), bench.paths[5]);
        // Files: query, write and read of each of the six records; nothing of the seventh. Events:
        // one per record, and the one the transport keeps for the requests of one thread.
        EXPECT_EQ(bench.machine.OpenHandleCount(sim::HandleKind::File), 18u);
        EXPECT_EQ(bench.machine.OpenHandleCount(sim::HandleKind::Event), 6u + 1u);
    }
}

// --- failures --------------------------------------------------------------------------------------

// A failing query on the first of two matching interfaces skips it; the second becomes the device.
TEST(DiscoveryTest, FailedQuerySkipsTheInterface) {
    // The skip field is the number of calls let through before the failing one: 0 fails the first
    // call and 1 the second.
    struct Case {
        sim::Call call;
        std::uint32_t skip;
        const char* line;
    };
    // The detail query appears twice because discovery calls it twice per interface, and the log
    // line says which call failed.
    const Case cases[] = {
        {sim::Call::SetupDiGetDeviceInterfaceDetail, 0, "SetupDiGetDeviceInterfaceDetail (1st call)"},
        {sim::Call::SetupDiGetDeviceInterfaceDetail, 1, "SetupDiGetDeviceInterfaceDetail (2nd call)"},
        {sim::Call::CreateFile, 0, "CreateFile(Device)"},
        {sim::Call::HidD_GetAttributes, 0, "HidD_GetAttributes"},
        {sim::Call::HidD_GetPreparsedData, 0, "HidD_GetPreparsedData"},
        {sim::Call::HidP_GetCaps, 0, "HidP_GetCaps"},
        {sim::Call::HidD_FreePreparsedData, 0, "HidD_FreePreparsedData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Bench bench;
        sim::InterfaceId first = bench.Add(FromVendor(0x1111, 0x0001));
        bench.Add(FromVendor(0x2222, 0x0001));
        // The failure happens once and is bound to the first interface, so the same call succeeds
        // on the second. Both match the table; the vendor id in the record shows which one was
        // taken.
        bench.machine.FailCall(c.call, os::err::kGenFailure, c.skip, 1, first);
        ASSERT_EQ(bench.Connect(), kOk);
        std::vector<HidInterfaceInfo> records = bench.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].vendorId, 0x2222);
        EXPECT_EQ(bench.log.ErrorCount(std::string("CON:  ERROR(0000001F): ") + c.line), 1u);
        // Only discovery's own line: the VA20805's start-up commands to this silent device add IO lines.
        std::size_t discoveryErrors = 0;
        // Finding the text with rfind at position 0 is a test for the beginning of the line.
        for (const std::string& l : bench.log.errors()) discoveryErrors += l.rfind("CON:", 0) == 0 ? 1 : 0;
        EXPECT_EQ(discoveryErrors, 1u);
    }
}

// With its name FREEMAN_V04 this interface would be type 7. When the string query fails it is
// handled like a 35/39 interface without a name and becomes type 6; the failure goes to the trace
// and does not stop discovery.
TEST(DiscoveryTest, MissingNameStringCountsAsNoName) {
    Bench bench;
    sim::InterfaceId id = bench.Add(Sized(35, 39, u"FREEMAN_V04"));
    bench.machine.FailCall(sim::Call::HidD_GetIndexedString, os::err::kGenFailure, 0, 1, id);
    ASSERT_EQ(bench.Connect(), kOk);
    EXPECT_EQ(bench.Records().at(0).deviceType, 6);
    EXPECT_EQ(bench.log.TraceCount("  HidD_GetIndexedString(41) is undefined"), 1u);
}

// A failure while opening the matched interface ends the search without a device, although a
// second matching interface follows.
TEST(DiscoveryTest, FailureOnTheMatchedInterfaceEndsTheSearch) {
    struct Case {
        sim::Call call;
        std::uint32_t skip;
        bool onFirst;
        const char* line;
    };
    // Discovery opens an interface three times, in the order query, write, read. Skips 1 and 2
    // therefore hit the write and read handles, which are opened after the match. A failure of the
    // query open, skip 0, merely passes the interface over.
    const Case cases[] = {
        {sim::Call::CreateMutex, 0, false, "CreateMutex"},
        {sim::Call::SetupDiGetClassDevs, 0, false, "SetupDiGetClassDevs"},
        {sim::Call::SetupDiEnumDeviceInterfaces, 0, false, "SetupDiEnumDeviceInterfaces"},
        {sim::Call::CreateEvent, 0, false, "CreateEvent"},
        {sim::Call::CreateFile, 1, true, "CreateFile(WriteReport)"},
        {sim::Call::CreateFile, 2, true, "CreateFile(ReadReport)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Bench bench;
        sim::InterfaceId first = bench.Add(Hid{});
        bench.Add(Hid{});
        // The first four calls are failed at their first use anywhere on the machine; the two file
        // opens are counted on the first interface alone.
        if (c.onFirst)
            bench.machine.FailCall(c.call, os::err::kAccessDenied, c.skip, 1, first);
        else
            bench.machine.FailCall(c.call, os::err::kAccessDenied, c.skip, 1);
        EXPECT_EQ(bench.Connect(), kSystemError);
        EXPECT_EQ(bench.device, nullptr);
        EXPECT_EQ(bench.log.ErrorCount(std::string("CON:  ERROR(00000005): ") + c.line), 1u);
        // A system error must stay distinguishable from an unsuccessful search, so the not-found
        // line may not appear.
        EXPECT_FALSE(bench.log.HasLine("CON:  Requested Divovare HID Audio device is not found"));
    }
}

// A device object that sends nothing at construction, so that the events made by discovery are
// the only ones counted.
IDoDudurEreVoz* SilentDevice(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record) {
    // The same class is built whatever type is given. The object must start with the two
    // references that ReleaseDevice gives back.
    auto* device = new DoDudurEreVozice;
    device->InitFromInterfaceInfo(type, flags, record);
    return device;
}

TEST(DiscoveryTest, FailureOnAFurtherInterfaceSkipsIt) {
    struct Case {
        sim::Call call;
        std::uint32_t skip;
        const char* line;
    };
    // These are the steps that end the search when they fail on the primary. On a further
    // interface they cost just that interface, and Connect still returns kOk.
    const Case cases[] = {
        {sim::Call::CreateEvent, 0, "CreateEvent"},
        {sim::Call::CreateFile, 1, "CreateFile(WriteReport)"},
        {sim::Call::CreateFile, 2, "CreateFile(ReadReport)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Bench bench;
        bench.Add(Hid{});
        sim::InterfaceId broken = bench.Add(Collection(0x1209, 0x0001));
        bench.Add(Collection(0x1209, 0x0001));
        // Event creation is counted across the whole machine, so a device that made events at
        // start-up could take the failure meant for the further interface.
        bench.factory = SilentDevice;
        if (c.call == sim::Call::CreateEvent)
            bench.machine.FailCall(c.call, os::err::kAccessDenied, 1, 1);  // the primary's event comes first
        else
            bench.machine.FailCall(c.call, os::err::kAccessDenied, c.skip, 1, broken);
        EXPECT_EQ(bench.Connect(), kOk);
        std::vector<HidInterfaceInfo> records = bench.Records();
        ASSERT_EQ(records.size(), 2u);
        // The list closes up after the skipped interface: record 1 is the third one added.
        EXPECT_EQ(PathText(records[1]), bench.paths[2]);
        EXPECT_EQ(bench.log.ErrorCount(std::string("CON:  ERROR(00000005): ") + c.line), 1u);
    }
}

// The clean-up runs after the device has been built. Its failure sets the result to kSystemError,
// but the device is still handed over with its record and must be released.
TEST(DiscoveryTest, FailedEnumerationCleanUpKeepsTheDevice) {
    Bench bench;
    bench.Add(Hid{});
    bench.machine.FailCall(sim::Call::SetupDiDestroyDeviceInfoList, os::err::kInvalidHandle);
    EXPECT_EQ(bench.Connect(), kSystemError);
    ASSERT_NE(bench.device, nullptr);
    EXPECT_EQ(bench.Records().size(), 1u);
    EXPECT_EQ(bench.log.ErrorCount("SetupDiDestroyDeviceInfoList"), 1u);
}

// Every report handle is overlapped, the further interfaces' too (a synchronous read could
// neither time out nor be cancelled): a request without a request record is refused on each.
TEST(DiscoveryTest, EveryInterfaceIsOpenedOverlapped) {
    Bench bench;
    bench.Add(Hid{});
    bench.Add(Collection(0x1209, 0x0001));
    ASSERT_EQ(bench.Connect(), kOk);
    std::vector<HidInterfaceInfo> records = bench.Records();
    ASSERT_EQ(records.size(), 2u);
    // A report waits on each collection, so that a synchronous read would return it at once.
    for (sim::InterfaceId id : bench.machine.Interfaces()) {
        // The cast holds because Bench::Add gives every interface a ScriptedDevice.
        auto* model = static_cast<sim::ScriptedDevice*>(bench.machine.Interface(id).model.get());
        model->Send(sim::Report(62, 0x02));
    }
    for (const HidInterfaceInfo& record : records) {
        std::uint8_t report[62] = {};
        std::uint32_t got = 0;
        // The null last argument is the missing request record. An overlapped handle refuses such
        // a call with an invalid parameter error, whereas a synchronous handle would carry it out.
        EXPECT_FALSE(bench.machine.WriteFile(record.writeHandle, report, sizeof report, &got, nullptr));
        // The last error is read straight after each call, before another call can replace it.
        EXPECT_EQ(bench.machine.GetLastError(), os::err::kInvalidParameter);
        EXPECT_FALSE(bench.machine.ReadFile(record.readHandle, report, sizeof report, &got, nullptr));
        EXPECT_EQ(bench.machine.GetLastError(), os::err::kInvalidParameter);
    }
}

}  // namespace
}  // namespace quillon
