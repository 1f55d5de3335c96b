// SPDX-License-Identifier: MIT
// The RU2070v family member by member: what each reports of itself from its registers and
// firmware, how it configures its EEPROM access, its reset and the checks of its patch operation.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "chips/family_fixture.h"
#include "chips/ru2070v.h"
#include "hid/patch_state.h"

namespace quillon::testing {
namespace {

using Ru2070vFamily = FamilyDevice;

// One row of the identity table: the first four fields are put into the simulated member before it
// is opened, the last four are what the device object must then report and what its reset must
// write.
struct IdentityCase {
    const char* profile;
    std::uint8_t revision;  // register 0x04B8
    std::uint8_t variant;   // register 0x1005
    const char* firmware;   // version text the registers hold
    std::uint32_t chipCode;
    const char* chipCodeText;
    std::uint8_t chipVersion;
    std::uint8_t resetByte;
};

void SetFirmware(sim::MemberSpec& s, const char* text) {
    unsigned v[4] = {};
    std::sscanf(text, "%x.%x.%x.%x", &v[0], &v[1], &v[2], &v[3]);
    for (int i = 0; i < 4; ++i) s.firmware[i] = static_cast<std::uint8_t>(v[i]);
}

TEST_F(Ru2070vFamily, IdentityAndResetByteOfEachMember) {
    const IdentityCase cases[] = {
        {"ru2070v", 2, 0, "00.15.00.01", 20700, "CX20700", 0xA1, 0x42},
        {"ru2070v", 5, 0, "00.15.00.01", 20700, "CX20700-21Z", 0xB2, 0x40},
        {"ru2070v", 5, 3, "00.15.00.01", 20703, "CX20703-21Z", 0xB2, 0x40},
        {"ru2070v", 3, 0, "00.15.00.01", 20700, "CX20700-21Z", 0xB0, 0x40},  // the first B revision
        {"ru2070v", 0x20, 12, "00.15.00.01", 20700, "CX20700-21Z", 0x20, 0x40},
        {"ru2077z", 5, 7, "00.10.00.00", 31022, "CX31022", 0xA1, 0x40},
        {"ru2077z", 5, 0, "00.15.00.01", 31021, "CX31021", 0xB0, 0x40},
        {"ru2077z", 5, 12, "00.06.99.99", 20770, "CX20770", 0x00, 0x40},
        {"ru2077z", 2, 4, "00.15.00.00", 20774, "CX20774", 0xB0, 0x40},  // an A silicon code changes nothing
        {"ve2085z", 5, 3, "00.15.00.01", 20853, "CX20853", 0x00, 0x40},
        {"ve2085z", 1, 3, "00.15.00.01", 20853, "CX20853", 0x00, 0x40},  // no RU2070v revision rules
        {"de2089z", 5, 0x93, "00.15.00.01", 20893, "CX20893", 0x00, 0x40},
        {"de2089z", 5, 20, "00.15.00.01", 20614, "CX20614", 0x00, 0x40},
        {"de2089z", 5, 3, "00.15.00.01", 20003, "CX20003", 0x00, 0x40},
        {"ri2098d", 5, 2, "00.15.00.01", 20982, "CX20982", 0x00, 0x40},
        {"de2198z", 5, 1, "00.15.00.01", 21981, "CX21981", 0x00, 0x40},
        {"de2198z", 2, 1, "00.15.00.01", 21981, "CX21981", 0x00, 0x40},
        {"vu20562-forced", 2, 0, "00.15.00.01", 20700, "CX20700", 0xA1, 0x42},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " revision " + std::to_string(c.revision) + " variant " +
                     std::to_string(c.variant) + " firmware " + c.firmware);
        Open(c.profile, [&](sim::MemberSpec& s) {
            s.siliconRevision = c.revision;
            s.chipVariant = c.variant;
            SetFirmware(s, c.firmware);
        });
        std::uint32_t code = 0;
        EXPECT_EQ(device->GetChipCode(&code), kOk);
        EXPECT_EQ(code, c.chipCode);
        char text[32] = {};
        EXPECT_EQ(device->DeviceGetChipCodeString(text, sizeof text), kOk);
        EXPECT_STREQ(text, c.chipCodeText);
        std::uint8_t version = 0xEE;
        EXPECT_EQ(device->GetChipVersion(&version), kOk);
        EXPECT_EQ(version, c.chipVersion);
        EXPECT_EQ(device->GetChipCode(nullptr), kNullBuffer);
        EXPECT_EQ(device->GetChipVersion(nullptr), kNullBuffer);

        EXPECT_EQ(ResetDevice(), 0u);
        ASSERT_EQ(model->ResetWrites().size(), 1u);
        EXPECT_EQ(model->ResetWrites()[0], c.resetByte);
        EXPECT_EQ(model->Restarts(), 1u);
        Close();
    }
}

// One memory-access request of the wide report format as the chip received it.
struct Access {
    bool write;
    bool eeprom;
    std::uint32_t address;
    std::uint32_t length;
};

std::vector<Access> Accesses(const std::vector<std::vector<std::uint8_t>>& received) {
    std::vector<Access> out;
    for (const auto& r : received)
        if (r.size() > 4 && r[0] == 4 && r[2] != 0)
            out.push_back({(r[1] & 0x40) != 0, (r[1] & 0x20) != 0,
                           static_cast<std::uint32_t>((r[1] & 0x10 ? 0x10000 : 0) | r[3] << 8 | r[4]), r[2]});
    return out;
}

// Requests (reads, or writes of `value`) touching `address` of the EEPROM or of the registers.
std::size_t Touching(const std::vector<Access>& accesses, bool eeprom, bool write, std::uint32_t address) {
    return static_cast<std::size_t>(std::count_if(accesses.begin(), accesses.end(), [&](const Access& a) {
        return a.eeprom == eeprom && a.write == write && address >= a.address && address < a.address + a.length;
    }));
}

// Each member runs only its own construction row: the RU2070v alone reads its silicon revision
// and probes a 64 KiB EEPROM for a second half, the RU2077z alone reads its firmware version, and
// every member runs the base auto-configuration once (one read of its size-code register, a
// second one for a blank EEPROM's size, one write test on a blank EEPROM), whatever its
// revision or layout version.
TEST_F(Ru2070vFamily, EachMemberConstructsByItsOwnRow) {
    for (const char* profile : {"ru2070v", "ru2077z", "ve2085z", "de2089z", "ri2098d", "de2198z"}) {
        const std::string name = profile;
        const bool ru2070v = name == "ru2070v";
        for (const std::uint8_t revision : {std::uint8_t{2}, std::uint8_t{5}}) {
            for (const bool blank : {false, true}) {
                SCOPED_TRACE(name + " revision " + std::to_string(revision) + (blank ? " blank" : " with layout"));
                const sim::MemberSpec& spec = Member(profile);
                Open(
                    profile,
                    [&](sim::MemberSpec& s) {
                        s.siliconRevision = revision;
                        s.layoutVersion = 2;
                    },
                    [&](sim::Ru2070vFamilyModel& m) {
                        if (blank) std::fill(m.eeprom().begin(), m.eeprom().end(), 0xFF);
                    });
                const std::vector<Access> seen = Accesses(model->chip().Received());
                // Only an RU2070v of an A revision lacks the size-code register (and takes
                // 128 KiB without a probe).
                const bool revisionA = ru2070v && revision < 3;
                EXPECT_EQ(Touching(seen, false, false, 0x04B8), ru2070v ? 1u : 0u);
                EXPECT_EQ(Touching(seen, true, false, 0x10000), ru2070v && !revisionA && !blank ? 1u : 0u);
                EXPECT_EQ(Touching(seen, false, false, 0x1001), name == "ru2077z" ? 1u : 0u);
                EXPECT_EQ(Touching(seen, false, false, spec.sizeCodeRegister), revisionA ? 0u : blank ? 2u : 1u);
                std::size_t testWrites = 0;
                for (const std::vector<std::uint8_t>& r : model->chip().Received())
                    if (r.size() > 5 && r[0] == 4 && (r[1] & 0x60) == 0x60 && r[3] == 0 && r[4] == 43 && r[5] == 0x54)
                        ++testWrites;
                EXPECT_EQ(testWrites, blank ? 1u : 0u);
                Close();
            }
        }
    }
}

// Only the RU2070v slows its EEPROM access down for an older layout: a DE2198z with layout
// version 2 blanks and saves its 128 KiB at the bus's own pace.
TEST_F(Ru2070vFamily, OnlyTheRU2070vSlowsItsEepromForAnOlderLayout) {
    struct Case {
        const char* profile;
        std::uint64_t atLeastMicros, belowMicros;  // virtual time of one 32-byte write
    };
    for (const Case& c : {Case{"ru2070v", 100000, 200000}, Case{"de2198z", 0, 14000}, Case{"ve2085z", 0, 14000}}) {
        SCOPED_TRACE(c.profile);
        Open(c.profile, [](sim::MemberSpec& s) { s.layoutVersion = 2; });
        const std::vector<std::uint8_t> bytes(32, 0x5A);
        const std::uint64_t start = machine->NowMicros();
        ASSERT_EQ(device->WriteMemory(0x1000, 32, bytes.data(), 32, nullptr), kOk);
        const std::uint64_t took = machine->NowMicros() - start;
        EXPECT_GE(took, c.atLeastMicros);
        EXPECT_LT(took, c.belowMicros);
        EXPECT_EQ(eeprom()[0x1000], 0x5A);
        Close();
    }
}

TEST_F(Ru2070vFamily, RevisionRulesOfTheRU2077z) {
    struct Case {
        const char* firmware;
        std::int32_t entry27;
        std::int32_t maxChunkShown;  // in the log line
    };
    const std::int32_t tableEntry27 = 0x155F;  // the RU2077z's own value
    for (const Case& c : {Case{"00.10.00.00", 5434, 1}, Case{"00.15.00.01", tableEntry27, 32},
                          Case{"00.06.99.99", tableEntry27, 1}}) {
        SCOPED_TRACE(c.firmware);
        // The log is emptied each round because the count of 1 below must come from this opening
        // alone.
        log.Clear();
        Open("ru2077z", [&](sim::MemberSpec& s) { SetFirmware(s, c.firmware); });
        EXPECT_EQ(device->GetLayoutValue(27), c.entry27);
        EXPECT_EQ(log.TraceCount("RU2077z: EEPROM I/O maximal payload size: 0x" +
                                 std::string(c.maxChunkShown == 32 ? "20 (32)" : "1 (1)")),
                  1u);
        Close();
    }
    // An A1 part with a RAM patch of its firmware installed ("P" and a word at 20) takes 32.
    log.Clear();
    // The first callback changes the member's description, the second the contents of the
    // simulated chip. The mark has to be in the EEPROM before the device is opened, since the
    // payload size is settled and logged during opening.
    Open(
        "ru2077z", [](sim::MemberSpec& s) { SetFirmware(s, "00.10.00.00"); },
        [](sim::Ru2070vFamilyModel& m) {
            m.eeprom()[20] = 'P';
            m.eeprom()[21] = 1;
        });
    EXPECT_EQ(log.TraceCount("RU2077z: EEPROM I/O maximal payload size: 0x20 (32)"), 1u);
}

// The size is found by comparing the halves. Content above 0x10000 that mirrors the lower half or
// is blank counts as 64 KiB, so a part that really holds 128 KiB with an unused upper half is
// reported as 0x10000 too.
TEST_F(Ru2070vFamily, SixtyFourKibibyteProbe) {
    struct Case {
        const char* what;
        std::size_t bytes;        // what the chip really holds (64 KiB: address 0x10000 wraps to 0)
        bool upperHalfDiffers;
        std::int32_t size;
    };
    for (const Case& c : {Case{"mirrored", 0x10000, false, 0x10000}, Case{"blank upper half", 0x20000, false, 0x10000},
                          Case{"differing upper half", 0x20000, true, 0x20000}}) {
        SCOPED_TRACE(c.what);
        Open("ru2070v", [&](sim::MemberSpec& s) { s.eepromBytes = c.bytes; },
             [&](sim::Ru2070vFamilyModel& m) {
                 // One differing byte at 0x10007 is enough to make the probe report 0x20000.
                 if (c.upperHalfDiffers) m.eeprom()[0x10000 + 7] = 0x5A;
             });
        EXPECT_EQ(device->GetEepromSize(), c.size);
        Close();
    }
    // An A-revision part takes 128 KiB without asking.
    Open("ru2070v", [](sim::MemberSpec& s) { s.siliconRevision = 1; });
    EXPECT_EQ(device->GetEepromSize(), 0x20000);
    EXPECT_EQ(device->GetLayoutValue(38), 1);
    EXPECT_EQ(device->GetLayoutValue(26), -1);
}

// The forced profile mixes two families: the device type and the 8 KiB EEPROM size are those of
// the VU20562 layout, while the reports keep id 4.
TEST_F(Ru2070vFamily, ForcedRU2070vSpeaksTheVU20562Layout) {
    Open("vu20562-forced");
    const std::string discovery = "Device type (final): 0x1 (1)";
    EXPECT_EQ(log.TraceCount(discovery), 1u);
    // Every request is a 6-byte report with the RU2070v's own id.
    ASSERT_FALSE(model->chip().Received().empty());
    for (const auto& report : model->chip().Received()) {
        EXPECT_EQ(report.size(), 6u);
        EXPECT_EQ(report[0], 4);
    }
    EXPECT_EQ(device->IsMemoryWritable(0), 1);
    EXPECT_EQ(device->GetEepromSize(), 0x2000);
}

// Interface names are matched without regard to case. Each successful query hands out a reference
// that the caller must release; an unknown name or a null one gives a null pointer.
TEST_F(Ru2070vFamily, QueryInterfaceNamesOfTheFamily) {
    Open("ru2070v");
    for (const char* name : {"IDoDudurEreVoz", "idodudurerevoz", "IDoDudurEreVozI2C", "IDODUDUREREVOZI2C"}) {
        SCOPED_TRACE(name);
        ICxAudioBase* found = device->QueryInterface(name);
        ASSERT_NE(found, nullptr);
        found->Release();
    }
    EXPECT_EQ(device->QueryInterface("IDoDudurEreVozSpimem"), nullptr);
    EXPECT_EQ(device->QueryInterface(nullptr), nullptr);
}

TEST_F(Ru2070vFamily, ObjectWithoutADeviceHasItsI2cInterfaceOnly) {
    Open("ru2070v");
    const std::size_t before = model->chip().Received().size();
    auto* engine = new DoDudurEreVoz2070x();
    EXPECT_EQ(model->chip().Received().size(), before);  // no record: nothing is asked
    ICxAudioBase* i2c = engine->QueryInterface("IDoDudurEreVozI2C");
    ASSERT_NE(i2c, nullptr);
    EXPECT_EQ(static_cast<IDoDudurEreVozI2C*>(i2c)->I2cSetup(1, 0), kOk);
    EXPECT_EQ(i2c->Release(), 1);
    EXPECT_EQ(engine->GetEepromSize(), -1);
    EXPECT_EQ(engine->IsDeviceReady(), 0);
    EXPECT_EQ(engine->Release(), 0);
}

TEST_F(Ru2070vFamily, ResetOnlyWhenReady) {
    // Layout version 1: the RU2070v is not ready, and sends nothing.
    Open("ru2070v", [](sim::MemberSpec& s) { s.layoutVersion = 1; });
    EXPECT_EQ(device->IsDeviceReady(), 0);
    EXPECT_EQ(ResetDevice(), 6u);
    EXPECT_TRUE(model->ResetWrites().empty());
    Close();
    // The DE2089z and later are ready whatever their layout or string 50 says.
    Open("de2089z", [](sim::MemberSpec& s) {
        s.layoutVersion = 1;
        s.features.clear();
    });
    EXPECT_EQ(device->IsDeviceReady(), 1);
    EXPECT_EQ(ResetDevice(), 0u);
    EXPECT_EQ(model->ResetWrites().size(), 1u);
    Close();
    // The RU2077z and VE2085z only when string 50 lists the reset, whatever their layout says.
    for (const char* profile : {"ru2077z", "ve2085z"}) {
        for (const char16_t* features : {u"", u"EQ;reset", u"RESETS"}) {
            const bool ready = std::u16string(features) == u"EQ;reset";
            SCOPED_TRACE(std::string(profile) + (ready ? " listing the reset" : " without the reset"));
            Open(profile, [&](sim::MemberSpec& s) { s.features = features; });
            EXPECT_EQ(ResetDevice(), ready ? 0u : 6u);
            EXPECT_EQ(model->ResetWrites().size(), ready ? 1u : 0u);
            Close();
        }
    }
}

// The image is built for the RU2077z itself and only the signature character '2' is foreign, so
// that character alone causes the refusal. It must come before anything is written: the EEPROM is
// unchanged and the write enable is off.
TEST_F(Ru2070vFamily, PatchMadeForAnotherMemberIsRefused) {
    Open("ru2077z");
    const sim::MemberSpec& spec = Member("ru2077z");
    const std::string foreign = WriteFile("ru2070v.ptc", PatchText(PatchImage(spec, 1), '2'));
    const std::vector<std::uint8_t> before = eeprom();
    TransferStatus status;
    status.size = sizeof status;
    EXPECT_EQ(device->EepromPatch(kPatchWrite | kPatchVerify, Wide(foreign).c_str(), &status), kPatchWrongDevice);
    EXPECT_EQ(log.TraceCount("EepromPatch(RU2077z): Incompatible patch file type: 0x2 (2)"), 1u);
    EXPECT_EQ(eeprom(), before);
    EXPECT_FALSE(WriteEnabled());

    const std::vector<std::uint8_t> image = PatchImage(spec, 2);
    const std::string own = WriteFile("ru2077z.ptc", PatchText(image, '3'));
    EXPECT_EQ(device->EepromPatch(kPatchWrite | kPatchVerify, Wide(own).c_str(), &status), kOk);
    // The comparison starts at 0x200, above the header, because a patch can leave header bytes of
    // the device in place.
    EXPECT_TRUE(std::equal(image.begin() + 0x200, image.begin() + kSignatureAt, eeprom().begin() + 0x200));
    EXPECT_FALSE(WriteEnabled());
}

TEST_F(Ru2070vFamily, PatchLargerThanTheEepromIsRefused) {
    Open("vu20562-forced");
    std::string text = PatchText(PatchImage(Member("vu20562-forced"), 1), '2');
    text.insert(0, testing_support::S3Record(0x2000, {1, 2}) + "\n");  // beyond the 8 KiB EEPROM
    const std::string patch = WriteFile("big.ptc", text);
    EXPECT_EQ(device->EepromPatch(kPatchWrite, Wide(patch).c_str(), nullptr), kPatchConflictsEepromSize);
    // A record beyond 0xFFFFFFFF after the others: nothing of them is written either.
    const std::vector<std::uint8_t> before = eeprom();
    std::string wrapping = PatchText(PatchImage(Member("vu20562-forced"), 1), '2');
    wrapping.insert(wrapping.rfind("S7"), testing_support::S3Record(0xFFFFFFFE, {1, 2, 3, 4}) + "\n");
    EXPECT_EQ(device->EepromPatch(kPatchWrite | kPatchVerify, Wide(WriteFile("wrap.ptc", wrapping)).c_str(), nullptr),
              kPatchConflictsEepromSize);
    EXPECT_EQ(eeprom(), before);
    // A RAM patch ending beyond the firmware's limit at EEPROM 15..16.
    eeprom()[15] = 0x00;
    eeprom()[16] = 0x04;
    const std::string ram = WriteFile("ram.ptc", PatchText(PatchImage(Member("vu20562-forced"), 1), '2'));
    EXPECT_EQ(device->EepromPatch(kPatchWrite, Wide(ram).c_str(), nullptr), kPatchConflictsEepromSize);
    // A RAM patch on a device whose layout is too old for it.
    eeprom()[16] = 0x1F;
    eeprom()[42] = 1;
    EXPECT_EQ(device->EepromPatch(kPatchWrite, Wide(ram).c_str(), nullptr), kPatchWrongFirmware);
    EXPECT_FALSE(WriteEnabled());
    Close();

    // On the 64 KiB EEPROM of a B part (whose map reaches 128 KiB): a patch whose last byte is
    // the EEPROM's size itself is refused, one byte less passes; byte 0 is not touched either way.
    struct Case {
        std::uint32_t at;
        ResultCode code;
    };
    for (const Case& c : {Case{0xFFFF, kPatchConflictsEepromSize}, Case{0xFFFE, kOk}}) {
        SCOPED_TRACE(c.at);
        Open("ru2070v");
        ASSERT_EQ(device->GetEepromSize(), 0x10000);
        std::string edge = PatchText(PatchImage(Member("ru2070v"), 1), '2');
        edge.insert(0, testing_support::S3Record(c.at, {1, 2}) + "\n");
        const std::size_t from = model->chip().Received().size();
        EXPECT_EQ(device->EepromPatch(kPatchWrite, Wide(WriteFile("edge.ptc", edge)).c_str(), nullptr), c.code);
        std::size_t headerWrites = 0;
        for (std::size_t i = from; i < model->chip().Received().size(); ++i) {
            const auto& r = model->chip().Received()[i];
            headerWrites += (r[1] & 0x70) == 0x60 && r[3] == 0 && r[4] == 0;
        }
        EXPECT_EQ(headerWrites, c.code == kOk ? 2u : 0u);  // 0xFF first and the byte back last
        EXPECT_EQ(eeprom()[0], 0x4C);
        Close();
    }
}

// A firmware image replaces the code that an installed RAM patch was made for, so the patch mark
// 'P' and the two version bytes at 20 to 22 must end up zero.
TEST_F(Ru2070vFamily, FirmwareImageInvalidatesTheOldRamPatch) {
    // An A-revision RU2070v takes a firmware image (file type 1) too.
    Open("vu20562-forced", {}, [](sim::Ru2070vFamilyModel& m) {
        m.eeprom()[20] = 'P';
        m.eeprom()[21] = 0x12;
        m.eeprom()[22] = 0x34;
    });
    const char copyright[] = "(C) DIVOVARE";
    // sizeof counts the terminating zero, so the record holds 13 bytes and covers addresses 2 to
    // 14. It stays below the patch mark at 20, which shows that the zeros found there later come
    // from the device code and not from the image.
    std::string text = testing_support::S3Record(2, std::vector<std::uint8_t>(copyright, copyright + sizeof copyright)) + "\n";
    text += testing_support::S3Record(0x200, std::vector<std::uint8_t>(32, 0x77)) + "\nS70500000000FA\n";
    const std::string image = WriteFile("fw.ptc", text);
    EXPECT_EQ(device->EepromPatch(kPatchWrite | kPatchVerify, Wide(image).c_str(), nullptr), kOk);
    EXPECT_EQ(log.TraceCount("Invalidated old FW patch for RU2070v (RAM) device"), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(eeprom().begin() + 20, eeprom().begin() + 23), std::vector<std::uint8_t>(3, 0));
    // The image has no layout of its own: the device's layout signature is cleared for it.
    EXPECT_EQ(eeprom()[41], 0);
    EXPECT_EQ(eeprom()[42], 0);
    EXPECT_EQ(eeprom()[0x200], 0x77);
    EXPECT_FALSE(WriteEnabled());
    // The B-revision part takes no firmware image.
    Open("ru2070v");
    EXPECT_EQ(device->EepromPatch(kPatchWrite, Wide(image).c_str(), nullptr), kPatchWrongDevice);
    EXPECT_EQ(log.TraceCount("EepromPatch(RU2070v-21Z): Incompatible patch file type: 0x1 (1)"), 1u);
}

// Both profiles get the same change, and only the rule of the member differs. With lengths 18 and
// 22 the RI2098d drops the protection and byte 66 becomes 18; the DE2089z keeps protecting and
// byte 66 stays 22.
TEST_F(Ru2070vFamily, SerialNumberProtectionOfTheRI2098dNeedsTheSameLength) {
    // The patch's serial-number descriptor is shorter than the device's: the RI2098d takes the
    // patch's, the DE2089z keeps its own.
    for (const char* profile : {"ri2098d", "de2089z"}) {
        SCOPED_TRACE(profile);
        Open(profile);
        std::vector<std::uint8_t> image = PatchImage(Member(profile), 5);
        image[66] = 18;
        const std::string patch = WriteFile("p.ptc", PatchText(image, OwnSignature(profile)));
        EXPECT_EQ(UpgradeFirmware(patch.c_str()), 0u);
        EXPECT_EQ(log.TraceCount("EepromPatch::shouldProtectSerialNumber: 0x" +
                                 std::string(std::string(profile) == "ri2098d" ? "0 (0)" : "1 (1)")),
                  1u);
        EXPECT_EQ(eeprom()[66], std::string(profile) == "ri2098d" ? 18 : 22);
        log.Clear();
    }
}

// A container is patched through a temporary S37 file split out of it, which goes when the
// patch ends, whatever the patch did.
TEST_F(Ru2070vFamily, ContainerPatchLeavesNoTemporaryFile) {
    Open("ru2077z");
    const std::vector<std::uint8_t> image = PatchImage(Member("ru2077z"), 6);
    const std::string container =
        WriteFile("p.xptc", "<Partition1>\n<PTC>\n" + PatchText(image, '3') + "</PTC>\n");
    const std::filesystem::path temp = machine->WindowsDirectory() / "TEMP";
    auto filesInTemp = [&] {
        std::error_code ec;
        return std::distance(std::filesystem::directory_iterator(temp, ec), std::filesystem::directory_iterator());
    };
    S37FileStats stats;
    TransferStatus status;
    status.size = sizeof status;
    EXPECT_EQ(device->EepromPatch(0, Wide(container).c_str(), &stats), kOk);
    EXPECT_EQ(filesInTemp(), 0);
    EXPECT_EQ(device->EepromPatch(kPatchVerify, Wide(container).c_str(), &status), kOk);
    EXPECT_NE(status.mismatches, 0u);
    EXPECT_EQ(filesInTemp(), 0);
    EXPECT_EQ(device->EepromPatch(kPatchWrite | kPatchVerify, Wide(container).c_str(), &status), kOk);
    EXPECT_TRUE(std::equal(image.begin() + 0x200, image.begin() + kSignatureAt, eeprom().begin() + 0x200));
    EXPECT_EQ(filesInTemp(), 0);
    // A refused patch too.
    EXPECT_EQ(device->EepromPatch(kPatchWrite, Wide(WriteFile("other.xptc", "<Partition1>\n<PTC>\n" +
                                                                           PatchText(image, '2') + "</PTC>\n"))
                                                   .c_str(),
                                  nullptr),
              kPatchWrongDevice);
    EXPECT_EQ(filesInTemp(), 0);
}

// The passes of one operation (the caller's analysis, the device's own and the write) read the
// file once: what was analysed is what is written, even if the file changes or goes meanwhile.
TEST_F(Ru2070vFamily, OneOperationReadsThePatchFileOnce) {
    Open("ru2070v");
    const std::vector<std::uint8_t> image = PatchImage(Member("ru2070v"), 3);
    const std::string path = WriteFile("once.ptc", PatchText(image, '2'));
    TransferStatus status;
    status.size = sizeof status;
    {
        ScopedPatchRecords records;  // as the upgrade and the tool's patch command hold one
        S37FileStats stats;
        ASSERT_EQ(device->ReadPatchFileInfo(Wide(path).c_str(), &stats, 0, nullptr), kOk);
        WriteFile("once.ptc", PatchText(PatchImage(Member("ru2070v"), 9), '2'));
        ASSERT_EQ(device->EepromPatch(kPatchWrite | kPatchVerify, Wide(path).c_str(), &status), kOk);
        EXPECT_TRUE(std::equal(image.begin() + 0x200, image.begin() + kSignatureAt, eeprom().begin() + 0x200));
        std::filesystem::remove(path);
        EXPECT_EQ(device->EepromPatch(kPatchVerify, Wide(path).c_str(), &status), kOk);
        EXPECT_EQ(status.mismatches, 0u);
    }
    // Each operation of its own reads the file.
    EXPECT_EQ(device->EepromPatch(kPatchVerify, Wide(path).c_str(), &status), kFileOpenError);
}

TEST_F(Ru2070vFamily, PatchWithoutDataIsRefused) {
    Open("de2198z");
    const std::vector<std::uint8_t> before = eeprom();
    for (const char* text : {"", "S70500000000FA\n", "S30500001000EA\n"}) {
        SCOPED_TRACE(text);
        const std::size_t from = model->chip().Received().size();
        for (const std::uint32_t options : {0x01u, 0x03u, 0x02u})
            EXPECT_EQ(device->EepromPatch(options, Wide(WriteFile("e.ptc", text)).c_str(), nullptr), kInvalidPatchFile)
                << options;
        for (std::size_t i = from; i < model->chip().Received().size(); ++i)
            EXPECT_EQ(model->chip().Received()[i][1] & 0x40, 0) << i;  // nothing written, not even a register
        EXPECT_EQ(eeprom(), before);
        EXPECT_FALSE(WriteEnabled());
    }
}

// Options 0 neither writes nor verifies: it only fills in the file statistics. It still touches
// the chip, clearing bit 0x80 of register 0x1000 and leaving the other bits alone, so 0x81 becomes
// 0x01.
TEST_F(Ru2070vFamily, AnalysisOnlyStillClearsTheWriteEnable) {
    Open("ru2077z");
    model->registers()[0x1000] = 0x81;
    const std::string patch = WriteFile("p.ptc", PatchText(PatchImage(Member("ru2077z"), 1), '3'));
    const std::vector<std::uint8_t> before = eeprom();
    S37FileStats stats;
    EXPECT_EQ(device->EepromPatch(0, Wide(patch).c_str(), &stats), kOk);
    EXPECT_EQ(stats.fileType, 3u);
    EXPECT_EQ(stats.highestAddress, kSignatureAt + 2);
    EXPECT_EQ(Register(0x1000), 0x01);
    EXPECT_EQ(eeprom(), before);
}

// Protection needs both a Revuru name and version 68.136.38 or later. 69.0.0 passes although its
// last two numbers are smaller, so the version is compared as a whole and not number by number. An
// analysis without writing is enough to set the flag.
TEST_F(Ru2070vFamily, RevuruPatchVersionSetsTheTestMarkProtection) {
    const std::string patch = WriteFile("p.ptc", PatchText(PatchImage(Member("ru2077z"), 1), '3'));
    struct Case {
        std::uint8_t version[3];
        const char* name;
        std::uint32_t expected;
    };
    for (const Case& c : {Case{{68, 136, 38}, "Revuru 7", 1}, Case{{68, 136, 37}, "Revuru 7", 0},
                          Case{{69, 0, 0}, "Revuru 7", 1}, Case{{68, 136, 38}, "Divovare", 0}}) {
        SCOPED_TRACE(std::to_string(c.version[0]) + "." + std::to_string(c.version[1]) + "." +
                     std::to_string(c.version[2]) + " " + c.name);
        Open("ru2077z", [&](sim::MemberSpec& s) {
            std::memcpy(s.patchVersion, c.version, 3);
            s.name = c.name;
        });
        // The flag belongs to the process and not to the device, so a 1 left by the previous case
        // would hide a case that fails to set it. It is cleared again after the loop for the tests
        // that follow.
        ProcessPatchState().testMarkProtection = 0;
        S37FileStats stats;
        EXPECT_EQ(device->EepromPatch(0, Wide(patch).c_str(), &stats), kOk);
        EXPECT_EQ(ProcessPatchState().testMarkProtection, c.expected);
        Close();
    }
    ProcessPatchState().testMarkProtection = 0;
}

// Save, restore and blank set the EEPROM write enable for their work and clear it at the end,
// as a patch does: a save leaves no writable chip behind.
TEST_F(Ru2070vFamily, EepromContentsLeaveTheWriteEnableClear) {
    Open("de2198z");
    model->SetWriteEnableEnforced(true);  // the chip takes EEPROM writes only while it is set
    const std::vector<std::uint8_t> original = eeprom();
    const std::u16string file = Wide((dir / "eeprom.bin").string());
    ASSERT_EQ(device->EepromContentsOperation(1, file.c_str()), kOk);
    EXPECT_FALSE(WriteEnabled());
    ASSERT_EQ(device->EepromContentsOperation(3, nullptr), kOk);
    EXPECT_EQ(eeprom(), std::vector<std::uint8_t>(original.size(), 0xFF));
    EXPECT_FALSE(WriteEnabled());
    ASSERT_EQ(device->EepromContentsOperation(2, file.c_str()), kOk);
    EXPECT_EQ(eeprom(), original);
    EXPECT_FALSE(WriteEnabled());
    // Refused without a file: the chip is not touched.
    const std::size_t before = model->chip().Received().size();
    EXPECT_EQ(device->EepromContentsOperation(1, nullptr), kInvalidParameter);
    EXPECT_EQ(model->chip().Received().size(), before);
}

// The refused writes surface as a verification failure, because the data read back does not match
// the patch. The write enable is then still on, unlike after a successful patch or a refused file.
TEST_F(Ru2070vFamily, RefusedWriteLeavesTheWriteEnableSet) {
    Open("de2089z");
    model->SetWriteEnableEnforced(true);
    const sim::MemberSpec& spec = Member("de2089z");
    const std::vector<std::uint8_t> image = PatchImage(spec, 3);
    const std::string patch = WriteFile("p.ptc", PatchText(image, '8'));
    const std::vector<std::uint8_t> before = eeprom();
    // False makes the EEPROM refuse further writes while the chip stays powered, in contrast to
    // the power cut in the next test.
    model->FailEepromWritesAfter(600, false);
    TransferStatus status;
    status.size = sizeof status;
    const ResultCode rc = device->EepromPatch(kPatchWrite | kPatchVerify, Wide(patch).c_str(), &status);
    EXPECT_NE(rc, kOk);
    EXPECT_EQ(rc, kPatchVerifyFailed);
    EXPECT_TRUE(WriteEnabled());
    EXPECT_TRUE(std::equal(before.begin() + kPatchEnd, before.end(), eeprom().begin() + kPatchEnd));
}

// The header's first byte reads 0xFF from the patch's first write on and is written back last
// (after the whole patch is written and verified): as the patch has it, or as the EEPROM had it
// where the patch leaves it alone.
TEST_F(Ru2070vFamily, PatchWritesTheHeadersFirstByteFirstAsFFAndLastAsItShouldEnd) {
    struct Case {
        const char* name;
        std::uint16_t vendorId;  // another vendor's patch: the serial number and boot bytes are not kept
        std::uint8_t deviceByte;  // 0xFF: left by an interrupted patch, nothing to keep
        std::uint8_t finalByte;
    };
    for (const Case& c : {Case{"protected", 0x1209, 0x4C, 0x4C}, Case{"unprotected", 0x1234, 0x4C, 0x4D},
                          Case{"protected after an interrupted patch", 0x1209, 0xFF, 0x4D}}) {
        SCOPED_TRACE(c.name);
        Open("ve2085z", {}, [&](sim::Ru2070vFamilyModel& m) { m.eeprom()[0] = c.deviceByte; });
        std::vector<std::uint8_t> image = PatchImage(Member("ve2085z"), 7);
        image[0] = 0x4D;
        image[44] = static_cast<std::uint8_t>(c.vendorId);
        image[45] = static_cast<std::uint8_t>(c.vendorId >> 8);
        const std::string patch = WriteFile("p.ptc", PatchText(image, '7'));
        const std::size_t from = model->chip().Received().size();
        ASSERT_EQ(device->EepromPatch(kPatchWrite | kPatchVerify, Wide(patch).c_str(), nullptr), kOk);
        std::vector<std::vector<std::uint8_t>> writes;  // EEPROM write commands, in order
        std::size_t lastWrite = 0;
        const auto& received = model->chip().Received();
        for (std::size_t i = from; i < received.size(); ++i)
            if ((received[i][1] & 0x60) == 0x60) {
                writes.push_back(received[i]);
                lastWrite = i;
            }
        ASSERT_GE(writes.size(), 3u);
        auto startsAt0 = [](const std::vector<std::uint8_t>& r) { return r[3] == 0 && r[4] == 0; };
        EXPECT_TRUE(startsAt0(writes.front()));
        EXPECT_EQ(writes.front()[2], 1);
        EXPECT_EQ(writes.front()[5], 0xFF);
        EXPECT_TRUE(startsAt0(writes.back()));
        EXPECT_EQ(writes.back()[2], 1);
        EXPECT_EQ(writes.back()[5], c.finalByte);
        for (std::size_t i = 1; i + 1 < writes.size(); ++i) EXPECT_FALSE(startsAt0(writes[i])) << i;  // held back
        // Read back (verify asked), then the write enable cleared.
        ASSERT_GT(received.size(), lastWrite + 1);
        EXPECT_EQ(received[lastWrite + 1][1] & 0x60, 0x20);
        EXPECT_EQ(eeprom()[0], c.finalByte);
        EXPECT_EQ(eeprom()[1], image[1]);
        EXPECT_FALSE(WriteEnabled());
        Close();
    }
}

// Power lost at any report of a patch: afterwards the EEPROM either reads a valid header over
// the old contents or over the complete new ones, or it reads invalid (and the patch run again
// completes it).
TEST_F(Ru2070vFamily, PowerCutAtAnyReportOfThePatchLeavesNoHalfPatchReadingValid) {
    for (const char* profile : {"ru2070v", "ru2077z", "ve2085z", "de2089z", "ri2098d", "de2198z"}) {
        SCOPED_TRACE(profile);
        std::vector<std::uint8_t> image = PatchImage(Member(profile), 9);
        image[44] = 0x34;  // another vendor: nothing protected, the patch's own header goes in too
        const std::string patch = WriteFile("p.ptc", PatchText(image, OwnSignature(profile)));
        Open(profile);
        const std::vector<std::uint8_t> old = eeprom();
        const std::uint64_t start = machine->ExchangeCount();
        ASSERT_EQ(device->EepromPatch(kPatchWrite | kPatchVerify, Wide(patch).c_str(), nullptr), kOk);
        const std::uint64_t total = machine->ExchangeCount() - start;
        const std::vector<std::uint8_t> complete = eeprom();
        ASSERT_NE(complete, old);
        ASSERT_GT(total, 100u);

        // Every report near both ends, every eleventh in between.
        std::size_t valid = 0;
        for (std::uint64_t n = 1; n <= total; n += (n < 40 || n + 40 > total) ? 1 : 11) {
            SCOPED_TRACE(n);
            Open(profile);
            machine->PowerCutAfterReports(n);
            device->EepromPatch(kPatchWrite | kPatchVerify, Wide(patch).c_str(), nullptr);
            Close();
            machine->ReplugDevice(*model);
            Reopen();
            const bool layoutValid = device->GetLayoutValue(40) == 1;
            EXPECT_EQ(layoutValid, eeprom()[0] == 0x4C);
            if (layoutValid) {
                ++valid;
                EXPECT_TRUE(eeprom() == old || eeprom() == complete);
            } else {
                ASSERT_EQ(device->EepromPatch(kPatchWrite | kPatchVerify, Wide(patch).c_str(), nullptr), kOk);
                EXPECT_EQ(eeprom(), complete);
            }
        }
        EXPECT_GT(valid, 0u);
        Close();
    }
}

TEST_F(Ru2070vFamily, PowerCutDuringThePatchThenPatchAgain) {
    Open("ve2085z");
    model->SetWriteEnableEnforced(true);
    const sim::MemberSpec& spec = Member("ve2085z");
    const std::vector<std::uint8_t> image = PatchImage(spec, 4);
    const std::string patch = WriteFile("p.ptc", PatchText(image, '7'));
    const std::vector<std::uint8_t> before = eeprom();
    model->FailEepromWritesAfter(900, true);
    EXPECT_NE(UpgradeFirmware(patch.c_str()), 0u);
    EXPECT_EQ(model->Restarts(), 1u);
    EXPECT_FALSE(WriteEnabled());  // lost with the power
    // Nothing outside the patch changed; inside it every byte is the old or the new one.
    EXPECT_TRUE(std::equal(before.begin() + kPatchEnd, before.end(), eeprom().begin() + kPatchEnd));
    for (std::uint32_t a = 0x200; a < kSignatureAt; ++a)
        ASSERT_TRUE(eeprom()[a] == before[a] || eeprom()[a] == image[a]) << a;

    EXPECT_EQ(eeprom()[0], 0xFF);  // the layout reads invalid

    Close();
    Reopen();
    EXPECT_EQ(UpgradeFirmware(patch.c_str()), 0u);
    EXPECT_TRUE(std::equal(image.begin() + 0x200, image.begin() + kSignatureAt, eeprom().begin() + 0x200));
    EXPECT_FALSE(WriteEnabled());
    Close();
    Reopen();
    EXPECT_EQ(device->GetLayoutValue(40), 1);  // valid again
}

}  // namespace
}  // namespace quillon::testing
