// SPDX-License-Identifier: MIT
// The memory-access engine against the simulated memory chip: the reports the chip received,
// the data that came back and the status record.
#include "hid/memory_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>
#include <vector>

#include "hid/signatures.h"
#include "os/trace_os.h"
#include "sim/machine.h"
#include "sim/models/memory_chip.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ChipSpace;

// One memory-access device of family `type` opened on the simulated machine, as a device
// object holds it: primary record with overlapped report handles, its event and the mutex.
class MemoryAccess : public ::testing::Test {
protected:
    // May run more than once in a test: `opened` gives each interface its own product id, 0x2070
    // and then 0x2071. The report lengths are copied from the interface, because the engine builds
    // its commands to the lengths in the record.
    void Open(DeviceType type) {
        deviceType = type;
        model = std::make_shared<sim::MemoryChipModel>(type);
        sim::MemoryChipIdentity identity;
        identity.productId = static_cast<std::uint16_t>(0x2070 + opened++);
        id = machine.AddInterface(sim::MemoryChipInterface(model, identity));
        const sim::SimHidInterface& hid = machine.Interface(id);
        HidInterfaceInfo& r = records[0];
        r.deviceType = type;
        r.vendorId = hid.attributes.vendorId;
        r.productId = hid.attributes.productId;
        r.inputReportLength = hid.caps.inputReportByteLength;
        r.outputReportLength = hid.caps.outputReportByteLength;
        const std::uint32_t share = os::kShareRead | os::kShareWrite;
        r.writeHandle = machine.CreateFile(hid.devicePath.c_str(), os::kGenericWrite, share, true);
        r.readHandle = machine.CreateFile(hid.devicePath.c_str(), os::kGenericRead, share, true);
        r.event = machine.CreateEvent(true, true);
        r.mutex = machine.CreateMutex(false);
        ASSERT_NE(r.writeHandle, os::kInvalidHandle);
        ASSERT_NE(r.readHandle, os::kInvalidHandle);
        signature = *FindSignature(type);
        // The map is copied so that a test can change entries without touching the table behind
        // the signature. A family without a map skips the copy.
        if (signature.memoryMap) std::memcpy(map, signature.memoryMap, sizeof map);
    }
    // Closes the handles but leaves their values in the record, so a test that calls this itself
    // must reset the record before the fixture calls it again.
    void TearDown() override {
        for (os::Handle h : {records[0].writeHandle, records[0].readHandle, records[0].event, records[0].mutex})
            if (h != os::kInvalidHandle) machine.CloseHandle(h);
    }
    // Built afresh for each access, so a change a test makes to `deviceType`, `map`, `callback` or
    // `context` takes effect with the next call. A signature without a map gives a null map here,
    // whatever the array holds.
    MemoryAccessDevice Device() {
        return MemoryAccessDevice{deviceType, signature, signature.memoryMap ? map : nullptr,
                                  TransportView{records, settings}, callback, context};
    }
    ResultCode Access(std::uint32_t op, std::uint32_t type, std::uint32_t flags, std::uint32_t address,
                      std::uint32_t count, void* buffer, std::uint32_t bufferSize, TransferStatus* status = nullptr) {
        return AccessMemory(Device(), op, type, flags, address, count, buffer, bufferSize, status);
    }
    // Needs a model, so it may be used just after Open or after a test has set `model` itself.
    sim::MemoryChip& chip() { return model->chip(); }
    const std::vector<Bytes>& received() { return chip().Received(); }

    sim::Machine machine;
    os::ScopedInstall installed{machine};
    std::shared_ptr<sim::MemoryChipModel> model;
    sim::InterfaceId id = 0;
    int opened = 0;
    DeviceType deviceType = 0;
    DeviceSignature signature;
    MemoryTypeDescriptor map[kMemoryTypeCount];
    HidInterfaceInfo records[kMaxInterfaces];
    TransportSettings settings;
    TransferCallback callback = nullptr;
    std::uintptr_t context = 0;
};

TEST_F(MemoryAccess, NarrowFamilyReadSendsOneChecksummedCommandPerByte) {
    Open(0);
    // The address 0x0100 + i reaches the chip high byte first, as bytes 1 and 2 of each command:
    // 0x01, then i.
    for (int i = 0; i < 4; ++i) chip().Memory(ChipSpace::Data)[0x0100 + i] = static_cast<std::uint8_t>(0xA0 + i);
    std::uint8_t data[4] = {};
    ASSERT_EQ(Access(kMemoryRead, 1, 0, 0x0100, 4, data, sizeof data), kOk);
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
    ASSERT_EQ(received().size(), 4u);
    // The checksum byte is the low byte of the sum of 0xFF - b over bytes 1..4:
    // 0xFE + (0xFF - i) + 0xFF + 0xFF = 0x3FB - i.
    const std::uint8_t checksums[4] = {0xFB, 0xFA, 0xF9, 0xF8};
    for (std::uint8_t i = 0; i < 4; ++i)
        EXPECT_EQ(received()[i], (Bytes{8, 0x01, i, 0, 0, checksums[i]})) << int(i);
    // The chip verifies the checksums on its own side too, so the expected bytes above are not the
    // sole check of the formula.
    EXPECT_EQ(chip().ChecksumFailures(), 0u);
}

TEST_F(MemoryAccess, WideFamilyReadAboveSixtyFourKilobytesInTwoChunks) {
    Open(1);
    // The address needs 17 bits, one more than the two address bytes of a command can hold.
    for (int i = 0; i < 40; ++i) chip().Memory(ChipSpace::Eeprom)[0x10020 + i] = static_cast<std::uint8_t>(i * 3);
    std::uint8_t data[40] = {};
    TransferStatus status;
    status.size = sizeof status;
    ASSERT_EQ(Access(kMemoryRead, 0, 0, 0x10020, 40, data, sizeof data, &status), kOk);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(data[i], i * 3) << i;
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[0].size(), 37u);
    // Byte 1 joins 0x20, which reads of this space below 64 KB carry as well, with 0x10 for
    // address bit 16. The chunk length 32 and the low 16 address bits follow, high byte first.
    EXPECT_EQ(Bytes(received()[0].begin(), received()[0].begin() + 5), (Bytes{4, 0x30, 32, 0x00, 0x20}));
    // The second chunk starts at 0x10020 + 32 = 0x10040 and holds the remaining 40 - 32 = 8 bytes.
    EXPECT_EQ(Bytes(received()[1].begin(), received()[1].begin() + 5), (Bytes{4, 0x30, 8, 0x00, 0x40}));
    EXPECT_EQ(status.size, sizeof(TransferStatus));
    EXPECT_EQ(status.total, 40u);
    EXPECT_EQ(status.done, 40u);
    EXPECT_EQ(status.remaining, 0u);
    EXPECT_EQ(status.chunkLength, 8u);
    EXPECT_EQ(status.firstAddress, 0x10020u);
    // The last address is inclusive: 0x10020 + 40 - 1 = 0x10047.
    EXPECT_EQ(status.lastAddress, 0x10047u);
    EXPECT_EQ(status.data[0], 32 * 3);  // the latest chunk's first byte
}

TEST_F(MemoryAccess, ShortPatternFillsALongWrite) {
    Open(1);
    const std::uint8_t pattern[2] = {0x5A, 0xC3};
    // The count is 10 but the buffer holds 2 bytes, so the write repeats the buffer. The cast is
    // needed because reads and writes share one non-const buffer parameter.
    ASSERT_EQ(Access(kMemoryWrite, 0, 0, 0x0200, 10, const_cast<std::uint8_t*>(pattern), 2), kOk);
    const Bytes& eeprom = chip().Memory(ChipSpace::Eeprom);
    EXPECT_EQ(Bytes(eeprom.begin() + 0x200, eeprom.begin() + 0x20A),
              (Bytes{0x5A, 0xC3, 0x5A, 0xC3, 0x5A, 0xC3, 0x5A, 0xC3, 0x5A, 0xC3}));
    // The byte just past the range keeps its old 0xFF, so the fill stopped after exactly 10 bytes.
    EXPECT_EQ(eeprom[0x20A], 0xFF);
    ASSERT_EQ(received().size(), 1u);  // one chunk, no answer asked for
    EXPECT_EQ(Bytes(received()[0].begin(), received()[0].begin() + 5), (Bytes{4, 0x40 | 0x20, 10, 0x02, 0x00}));
}

// A pattern whose length does not divide the chunk goes on where the last chunk left it.
TEST_F(MemoryAccess, PatternContinuesAcrossChunks) {
    Open(1);
    const std::uint8_t pattern[3] = {0x11, 0x22, 0x33};
    // The second chunk starts at offset 32, and 32 % 3 = 2, so its first byte must be 0x33; the
    // third starts at 64, and 64 % 3 = 1 gives 0x22. Restarting the pattern in each chunk would
    // put 0x11 in both places.
    ASSERT_EQ(Access(kMemoryWrite, 0, 0, 0x0300, 70, const_cast<std::uint8_t*>(pattern), 3), kOk);
    const Bytes& eeprom = chip().Memory(ChipSpace::Eeprom);
    for (std::uint32_t i = 0; i < 70; ++i) ASSERT_EQ(eeprom[0x300 + i], pattern[i % 3]) << i;
    EXPECT_EQ(eeprom[0x300 + 70], 0xFF);
    EXPECT_EQ(received().size(), 3u);  // 32 + 32 + 6
}

// The status of a verified write shows the last chunk: its data and comparisons, nothing left
// of the longer chunk before it.
TEST_F(MemoryAccess, VerifiedWriteStatusShowsTheLastChunk) {
    Open(1);
    // A stuck byte reads back 0x00 whatever is written. One lies in the first chunk and one at
    // index 1 of the second, so the total of 2 covers the whole transfer while the compare entries
    // show just the second.
    chip().StickByte(ChipSpace::Eeprom, 0x0402, 0x00);
    chip().StickByte(ChipSpace::Eeprom, 0x0421, 0x00);
    Bytes bytes(40);
    for (std::uint8_t i = 0; i < 40; ++i) bytes[i] = static_cast<std::uint8_t>(0x80 + i);
    TransferStatus status;
    status.size = sizeof status;
    ASSERT_EQ(Access(kMemoryWrite, 0, kAccessVerify, 0x0400, 40, bytes.data(), 40, &status), kOk);
    EXPECT_EQ(status.mismatches, 2u);
    EXPECT_EQ(status.chunkLength, 8u);
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(status.data[i], 0x80 + 32 + i) << i;
        EXPECT_EQ(status.compare[i].address, 0x420 + i) << i;
        EXPECT_EQ(status.compare[i].expected, 0x80 + 32 + i) << i;
        EXPECT_EQ(status.compare[i].mismatch, i == 1 ? 1u : 0u) << i;
    }
    // The first chunk used 32 entries and the last one 8, so entries 8 to 31 would still show old
    // data if the record were not cleared between chunks.
    for (std::uint32_t i = 8; i < 60; ++i) {
        EXPECT_EQ(status.data[i], 0) << i;
        EXPECT_EQ(status.compare[i].address, 0u) << i;
    }
}

// An interface whose reports are longer than the engine's own buffers: the same commands,
// padded with zeros to the report length, and the answers taken from the long reports.
TEST_F(MemoryAccess, LongReportsAreBuiltOnTheHeap) {
    // The setup of Open is repeated by hand because the report lengths must be changed before the
    // interface is added to the machine.
    deviceType = 1;
    model = std::make_shared<sim::MemoryChipModel>(deviceType);
    sim::SimHidInterface hid = sim::MemoryChipInterface(model, sim::MemoryChipIdentity{});
    hid.caps.inputReportByteLength = 700;
    hid.caps.outputReportByteLength = 600;
    id = machine.AddInterface(hid);
    HidInterfaceInfo& r = records[0];
    r.deviceType = deviceType;
    r.inputReportLength = 700;
    r.outputReportLength = 600;
    const std::uint32_t share = os::kShareRead | os::kShareWrite;
    r.writeHandle = machine.CreateFile(machine.Interface(id).devicePath.c_str(), os::kGenericWrite, share, true);
    r.readHandle = machine.CreateFile(machine.Interface(id).devicePath.c_str(), os::kGenericRead, share, true);
    r.mutex = machine.CreateMutex(false);
    signature = *FindSignature(deviceType);
    std::memcpy(map, signature.memoryMap, sizeof map);
    for (int i = 0; i < 40; ++i) chip().Memory(ChipSpace::Eeprom)[0x500 + i] = static_cast<std::uint8_t>(i + 1);
    std::uint8_t data[40] = {};
    ASSERT_EQ(Access(kMemoryRead, 0, 0, 0x500, 40, data, sizeof data), kOk);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(data[i], i + 1) << i;
    // The chunk size still comes from the map: 40 bytes go as 32 + 8 although a 700-byte answer
    // could carry them all at once.
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[0].size(), 600u);
    EXPECT_EQ(Bytes(received()[0].begin(), received()[0].begin() + 5), (Bytes{4, 0x20, 32, 0x05, 0x00}));
    // A read command has 5 meaningful bytes, so the other 600 - 5 = 595 must be zero.
    EXPECT_EQ(std::count(received()[0].begin() + 5, received()[0].end(), 0), 595);
}

TEST_F(MemoryAccess, ReadStopsAtTheBufferSize) {
    Open(1);
    std::uint8_t data[10] = {};
    TransferStatus status;
    status.size = sizeof status;
    // A read is cut to the buffer size before it is split into chunks, so the one command asks for
    // 10 bytes and not 32. A write with a short buffer repeats it instead.
    ASSERT_EQ(Access(kMemoryRead, 1, 0, 0x0000, 100, data, sizeof data, &status), kOk);
    EXPECT_EQ(status.total, 10u);
    EXPECT_EQ(status.done, 10u);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0][2], 10);
}

TEST_F(MemoryAccess, ValidationOrderWithoutDeviceTraffic) {
    Open(0);
    std::uint8_t data[4] = {};
    // In the row without wrap-around, 0x1BFF + 0xFFFFFFFF in 32 bits gives 0x1BFE, which would
    // look like a valid end, so the range check must not rely on that sum. Both rows that run past
    // the end pass a 4-byte buffer, yet the requested count decides.
    const struct { std::uint32_t op, type, address, count; void* buffer; std::uint32_t size; ResultCode code; } cases[] = {
        {kMemoryWrite, 2, 0x1C00, 1, data, 4, kInvalidMemoryAccess},   // read-only type
        {kMemoryRead, 5, 0, 1, data, 4, kInvalidMemoryAccess},         // type without access
        {kMemoryRead, 6, 0, 1, data, 4, kInvalidMemoryType},
        {2, 1, 0, 1, data, 4, kInvalidOperation},
        {kMemoryRead, 1, 0x1C00, 1, data, 4, kInvalidMemoryAddress},   // beyond lastStartAddress
        {kMemoryRead, 1, 0x0000, 0, data, 4, kInvalidMemoryAccess},    // count 0
        {kMemoryRead, 1, 0x1BFF, 0x402, data, 4, kInvalidMemoryAddress},  // runs past lastAddress
        {kMemoryRead, 1, 0x1BFF, 0xFFFFFFFFu, data, 4, kInvalidMemoryAddress},  // no wrap-around
        {kMemoryRead, 1, 0, 1, nullptr, 4, kNullBuffer},
        {kMemoryRead, 1, 0, 1, data, 0, kZeroBufferSize},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Access(c.op, c.type, 0, c.address, c.count, c.buffer, c.size), c.code)
            << c.op << " " << c.type << " " << c.address;
    // The map and signature are still those of the opened device, so the type number alone causes
    // the refusal.
    deviceType = 9;
    EXPECT_EQ(Access(kMemoryRead, 1, 0, 0, 1, data, 4), kInvalidDeviceType);
    // Covers the table above as well: no refused access may have sent a report.
    EXPECT_TRUE(received().empty());
}

// Type 0 of map A ends at 0x1FFF, which is both its last start address and its last address.
TEST_F(MemoryAccess, LastStartAddressIsTheLastByteThatMayBeRead) {
    Open(0);
    chip().Memory(ChipSpace::Eeprom)[0x1FFF] = 0x5A;
    std::uint8_t data[4] = {};
    ASSERT_EQ(Access(kMemoryRead, 0, 0, 0x1FFF, 1, data, sizeof data), kOk);
    EXPECT_EQ(data[0], 0x5A);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(Access(kMemoryRead, 0, 0, 0x2000, 1, data, sizeof data), kInvalidMemoryAddress);
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(MemoryAccess, MapThatDoesNotFitTheReportsIsRefusedBeforeAnyTraffic) {
    Open(1);
    std::uint8_t data[64] = {};
    map[0].maxChunk = 0;  // would never make progress
    EXPECT_EQ(Access(kMemoryRead, 0, 0, 0, 4, data, 64), kInvalidConfiguration);
    map[0].maxChunk = 33;  // one byte more than a 33-byte answer carries after its id
    EXPECT_EQ(Access(kMemoryRead, 0, 0, 0, 64, data, 64), kInvalidConfiguration);
    // A write of the same size needs no answer but does not fit the 37-byte command either.
    map[0].maxChunk = 33;
    // A command has 5 bytes before its data, so a 33-byte chunk would need 38. The 32-byte write
    // below makes a single chunk of 32, and 5 + 32 = 37 fits exactly.
    EXPECT_EQ(Access(kMemoryWrite, 0, 0, 0, 64, data, 64), kInvalidConfiguration);
    // A short last chunk that fits is fine.
    EXPECT_EQ(Access(kMemoryWrite, 0, 0, 0, 32, data, 64), kOk);
    // This one report belongs to the write that succeeded; the three refused accesses sent none.
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(MemoryAccess, FamilyWithoutMemoryMapRefuses) {
    Open(kDeviceTypeVA20805);
    std::uint8_t data[4] = {};
    EXPECT_EQ(Access(kMemoryRead, 0, 0, 0, 1, data, 4), kInvalidOperation);
    EXPECT_TRUE(received().empty());
}

TEST_F(MemoryAccess, ReadBackCountsDifferencesButKeepsTheCode) {
    for (DeviceType type : {DeviceType{0}, DeviceType{1}}) {
        SCOPED_TRACE(type);
        // Closes the handles of the pass before. The record is then reset, so that a handle
        // already closed cannot be closed a second time.
        TearDown();
        records[0] = HidInterfaceInfo{};
        Open(type);
        // Type 1 on both maps; on the narrow family every write is answered anyway, on the wide one
        // the engine asks for the chunk again without the write bit.
        chip().StickByte(ChipSpace::Data, 0x0101, 0x00);
        const std::uint8_t bytes[2] = {0x11, 0x22};
        TransferStatus status;
        status.size = sizeof status;
        // A difference found by the verification is counted in the status and does not turn the
        // result into an error, so a caller has to look at `mismatches`.
        ASSERT_EQ(Access(kMemoryWrite, 1, kAccessVerify, 0x0100, 2, const_cast<std::uint8_t*>(bytes), 2, &status),
                  kOk);
        EXPECT_EQ(status.mismatches, 1u);
        EXPECT_EQ(status.mismatches2, 1u);
        EXPECT_EQ(status.verified, 1u);
        // The compare entries describe the last chunk. The narrow family sends one byte per chunk,
        // so the bad byte is entry 0 of the second chunk; the wide family sends both bytes
        // together, which makes it entry 1.
        const TransferCompareEntry& entry = status.compare[type == 0 ? 0 : 1];
        EXPECT_EQ(entry.mismatch, 1u);
        EXPECT_EQ(entry.address, 0x0101u);
        EXPECT_EQ(entry.expected, 0x22);
        EXPECT_EQ(entry.actual, 0x00);
        if (type == 1) {
            ASSERT_EQ(received().size(), 2u);
            EXPECT_EQ(received()[0][1], 0x40);  // write
            EXPECT_EQ(received()[1][1], 0x00);  // the same command as a read
        } else {
            EXPECT_EQ(received().size(), 2u);  // one write per byte, each answered
        }
    }
}

TEST_F(MemoryAccess, CallbackStopsTheTransferWithCodeOne) {
    Open(1);
    struct Seen { int calls = 0; std::uint32_t done = 0; } seen;
    // The lambda captures nothing and reaches its state through the context value. A nonzero
    // return stops the transfer, and the first chunk already has 32 bytes, so it stops at once.
    callback = [](std::uintptr_t ctx, std::uint32_t done, TransferStatus* status) -> std::int32_t {
        auto* s = reinterpret_cast<Seen*>(ctx);
        ++s->calls;
        s->done = done;
        return status->chunkLength == 32 ? 1 : 0;
    };
    context = reinterpret_cast<std::uintptr_t>(&seen);
    std::vector<std::uint8_t> data(100);
    TransferStatus status;
    status.size = sizeof status;
    EXPECT_EQ(Access(kMemoryRead, 0, 0, 0, 100, data.data(), 100, &status), kAborted);
    EXPECT_EQ(seen.calls, 1);
    // The callback runs after its chunk has been counted: it sees 32 and not 0, and those bytes
    // stay reported as done although the transfer is aborted.
    EXPECT_EQ(seen.done, 32u);
    EXPECT_EQ(status.done, 32u);
    EXPECT_EQ(status.lastAddress, 31u);
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(MemoryAccess, StatusRecordCopiedBackOnlyUpToTheCallersSize) {
    Open(1);
    std::uint8_t data[4] = {};
    // Has the same first five fields as the status record, with the guard directly after them at
    // offset 20, where a copy of the full record would overwrite it.
    struct Small { std::uint32_t size, operation, memoryType, total, done; std::uint32_t guard; } small{};
    small.size = 5 * sizeof(std::uint32_t);
    small.guard = 0xDEADBEEF;
    ASSERT_EQ(Access(kMemoryRead, 1, 0, 0x10, 4, data, 4, reinterpret_cast<TransferStatus*>(&small)), kOk);
    // The size field comes back as the full record size and not as the 20 bytes the caller gave,
    // although just 20 bytes were copied.
    EXPECT_EQ(small.size, sizeof(TransferStatus));
    EXPECT_EQ(small.total, 4u);
    EXPECT_EQ(small.done, 4u);
    EXPECT_EQ(small.guard, 0xDEADBEEFu);
}

TEST_F(MemoryAccess, SilentDeviceEndsWithReadErrorAndChunkLengthZero) {
    Open(1);
    // The chip answers one command and then goes quiet. The 64 bytes need two chunks, so the first
    // 32 count as done, and the failed second chunk resets the chunk length to 0.
    chip().SilenceAfter(1);
    std::uint8_t data[64] = {};
    TransferStatus status;
    status.size = sizeof status;
    EXPECT_EQ(Access(kMemoryRead, 0, 0, 0, 64, data, 64, &status), kDeviceReadError);
    EXPECT_EQ(status.done, 32u);
    EXPECT_EQ(status.chunkLength, 0u);
}

TEST_F(MemoryAccess, RefusedWriteEndsWithWriteError) {
    Open(1);
    machine.FailWriteCompletion(1, os::err::kInvalidParameter);
    std::uint8_t data[4] = {1, 2, 3, 4};
    TransferStatus status;
    status.size = sizeof status;
    // Without the verify flag a write asks for no answer, so the failure has to come from
    // completing the write report itself. Nothing counts as done.
    EXPECT_EQ(Access(kMemoryWrite, 0, 0, 0, 4, data, 4, &status), kDeviceWriteError);
    EXPECT_EQ(status.done, 0u);
    EXPECT_EQ(status.chunkLength, 0u);
    EXPECT_EQ(status.data[3], 4);  // the chunk's data bytes
}

// A chip still busy when the host's read of its answer times out sends the answer late; the
// next transfer drops it before its first command instead of taking it for that command's
// answer, and every later transfer gets its own.
TEST_F(MemoryAccess, LateAnswerOfATimedOutReadIsDroppedBeforeTheNextTransfer) {
    Open(1);
    std::vector<std::uint8_t>& eeprom = chip().Memory(ChipSpace::Eeprom);
    for (std::uint8_t i = 0; i < 4; ++i) {
        eeprom[0x100 + i] = static_cast<std::uint8_t>(0x10 + i);
        eeprom[0x200 + i] = static_cast<std::uint8_t>(0x20 + i);
        eeprom[0x300 + i] = static_cast<std::uint8_t>(0x30 + i);
    }
    constexpr std::uint64_t kMs = 1000;
    // The delay is in microseconds and ends 50 ms after the read timeout. The read therefore gives
    // up first, and advancing the clock by another 100 ms is enough for the answer to arrive
    // before the next transfer.
    chip().AnswerLate(1, (settings.readTimeoutMs + 50) * kMs);
    std::uint8_t data[4] = {};
    EXPECT_EQ(Access(kMemoryRead, 0, 0, 0x100, 4, data, sizeof data), kDeviceReadError);
    machine.AdvanceMicros(100 * kMs);  // the late answer reaches the host meanwhile
    ASSERT_EQ(Access(kMemoryRead, 0, 0, 0x200, 4, data, sizeof data), kOk);
    // The three areas hold different values, so taking the late answer would show as 0x10 to 0x13
    // here.
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{0x20, 0x21, 0x22, 0x23}));
    ASSERT_EQ(Access(kMemoryRead, 0, 0, 0x300, 4, data, sizeof data), kOk);
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{0x30, 0x31, 0x32, 0x33}));
    // One command per transfer: dropping the late answer costs no extra report, and the timed-out
    // command is not sent again.
    EXPECT_EQ(received().size(), 3u);
}

TEST_F(MemoryAccess, LockIsHeldAcrossTheWholeTransfer) {
    Open(0);
    struct Probe { sim::Machine* machine; os::Handle mutex; int locked = 0; } probe{&machine, records[0].mutex};
    // From another thread the mutex cannot be taken while chunks are still going.
    callback = [](std::uintptr_t ctx, std::uint32_t, TransferStatus*) -> std::int32_t {
        auto* p = reinterpret_cast<Probe*>(ctx);
        // The probe needs a thread of its own because a mutex can be taken again by the thread
        // that already owns it. The wait of 0 returns at once when the mutex is held, so the probe
        // cannot deadlock with the transfer.
        os::Handle thread = p->machine->CreateThread(
            0,
            [](void* arg) -> std::uint32_t {
                auto* q = static_cast<Probe*>(arg);
                if (q->machine->WaitForSingleObject(q->mutex, 0) == os::kWaitObject0) {
                    ++q->locked;
                    q->machine->ReleaseMutex(q->mutex);
                }
                return 0;
            },
            p, nullptr);
        // Waits for the thread to end, so its result is in `locked` before the transfer goes on.
        p->machine->WaitForSingleObject(thread, os::kInfinite);
        p->machine->CloseHandle(thread);
        return 0;
    };
    context = reinterpret_cast<std::uintptr_t>(&probe);
    std::uint8_t data[3] = {};
    // The narrow family reads byte by byte, so three bytes give several chunks between which the
    // lock could have been let go.
    ASSERT_EQ(Access(kMemoryRead, 1, 0, 0, 3, data, 3), kOk);
    EXPECT_EQ(probe.locked, 0);
    EXPECT_EQ(machine.WaitForSingleObject(records[0].mutex, 0), os::kWaitObject0);  // released at the end
    machine.ReleaseMutex(records[0].mutex);
}

TEST_F(MemoryAccess, TraceShowsEachCommandFollowedByItsAnswer) {
    Open(3);
    std::ostringstream trace;
    os::TraceOs tracing(machine, trace, [this] { return machine.NowMicros(); });
    // Declared after `tracing`, so the decorator is uninstalled before it is destroyed. TearDown
    // runs later and closes the new handles directly on the machine.
    os::ScopedInstall traced(tracing);
    // Handles must come through the decorator to be numbered.
    HidInterfaceInfo& r = records[0];
    machine.CloseHandle(r.writeHandle);
    machine.CloseHandle(r.readHandle);
    const std::u16string& path = machine.Interface(id).devicePath;
    r.writeHandle = tracing.CreateFile(path.c_str(), os::kGenericWrite, os::kShareRead | os::kShareWrite, true);
    r.readHandle = tracing.CreateFile(path.c_str(), os::kGenericRead, os::kShareRead | os::kShareWrite, true);
    chip().Memory(ChipSpace::Registers)[0x20] = 0x12;
    chip().Memory(ChipSpace::Registers)[0x21] = 0x34;
    std::uint8_t data[2] = {};
    ASSERT_EQ(Access(kMemoryRead, 3, 0, 0x0020, 2, data, 2), kOk);
    EXPECT_EQ(data[0], 0x12);
    EXPECT_EQ(data[1], 0x34);
    const Bytes command{8, 0x40, 0x20, 0, 0, 0x9C};  // 0xBF + 0xDF + 0xFF + 0xFF = 0x39C
    std::string text = trace.str();
    // The trace prints each report as lower-case hexadecimal without gaps. The single answer 09 12
    // 34 carries both registers after its first byte, unlike the byte-by-byte reads of type 1 on
    // family 0.
    EXPECT_NE(text.find(" 0 OUT 08402000009c"), std::string::npos) << text;
    EXPECT_NE(text.find(" 0 IN 091234"), std::string::npos) << text;
    EXPECT_EQ(received().at(0), command);
}

}  // namespace
}  // namespace quillon
