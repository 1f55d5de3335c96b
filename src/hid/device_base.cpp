// SPDX-License-Identifier: MIT
#include "hid/device_base.h"

#include <cstring>

#include "base/bytes.h"
#include "hid/identity.h"
#include "hid/signatures.h"

namespace quillon {

namespace {

// A slot counts as holding a patched image when its marker byte equals this value; a different
// byte, a failed read or a missing slot all count as unmarked in SlotMarked.
constexpr std::uint32_t kPatchedMarker = 'P';
// Memory type numbers as AccessMemory takes them. Type 0 is what the plain ReadMemory and
// WriteMemory pass, so these two name the other spaces this class addresses directly.
constexpr std::uint32_t kRegisterMemory = 1;
constexpr std::uint32_t kRomMemory = 5;

// Memory addresses the family uses for "no string here".
bool IsUnsetStringAddress(std::uint32_t address) { return address == 0 || address == 0xFF || address == 0xFFFF; }

}  // namespace

// Code 0 means 256 bytes and each step doubles it: code 5 gives 1 << 13, or 8192. The limit of 23
// keeps the shift at 31 or below, since shifting a 32-bit value by 32 or more is undefined. Larger
// codes give 0.
std::uint32_t EepromSizeFromCode(std::uint32_t code) { return code <= 23 ? 1u << (code + 8) : 0; }

// The inverse of EepromSizeFromCode for exact powers of two, rounding down for other sizes. For
// 8192, n starts at 32 and is halved five times, giving code 5. For 1000, n starts at 3 and is
// halved once, giving code 1, which stands for 512 bytes. Sizes below 256 share code 0 with 256
// itself.
std::uint8_t EepromCodeFromSize(std::uint32_t size) {
    if (size < 256) return 0;
    std::uint32_t n = size / 256;
    std::uint8_t code = 0;
    while (n > 1) {
        n /= 2;
        ++code;
    }
    return code;
}

// --- construction and lifetime -------------------------------------------------------------------

DoDudurEreVozice::DoDudurEreVozice() {
    // -1 means that the device has no such address or register. Zero would not do as the initial
    // value, because a zero in the chip-information entry makes GetLayoutValue search for the
    // record.
    for (std::int32_t& v : layoutValues) v = -1;
}

// After Destroy this finds interfaceCount already 0 and closes nothing, so no handle is closed
// twice. It does the work when an object is deleted without going through Destroy.
DoDudurEreVozice::~DoDudurEreVozice() { CloseInterfaces(); }

// Adds the record first, so a device of unknown type still has a usable interface 0. An
// out-of-range type or one with no signature row still returns kOk, leaving the layout values and
// memory map as they were. The type is stored even when it is out of range, so code that uses
// deviceType as an index must check it first.
ResultCode DoDudurEreVozice::InitFromInterfaceInfo(DeviceType type, std::uint32_t flags,
                                                   const HidInterfaceInfo& record) {
    (void)flags;  // for the chip classes
    if (ResultCode rc = AddInterfaceInfo(record); rc != kOk) return rc;
    deviceType = type;
    if (type < 0 || static_cast<std::uint32_t>(type) >= kDeviceTypeCount) return kOk;

    const DeviceSignature* row = FindSignature(type);
    if (!row) return kOk;
    // Copies the map into the object, so later accesses use this instance's own copy. The length
    // is that of the member array, which means a signature's map must be at least that long.
    if (row->memoryMap) std::memcpy(memoryMap, row->memoryMap, sizeof(memoryMap));
    signature = *row;
    // The table is arranged by layout value first and device type second, so this loop picks out
    // one column. The range check on type above is what keeps the second index inside the table.
    for (std::uint32_t i = 0; i < kLayoutValueCount; ++i) layoutValues[i] = kLayoutTable[i][type];
    return kOk;
}

void DoDudurEreVozice::CloseInterfaces() {
    for (std::int32_t i = 0; i < interfaceCount && i < kMaxInterfaces; ++i) CloseInterfaceInfo(interfaces[i]);
    interfaceCount = 0;
    requestEvents.Close();
}

// Compares without regard to ASCII case; other characters must match exactly. If one name is a
// prefix of the other, the terminator differs from the next letter and the loop ends with false,
// so neither string is read past its end. Both pointers must be non-null.
bool SameInterfaceName(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
        if (x == 0) return true;
    }
}

// A successful query takes a reference on behalf of the caller, who must give it back with
// Release. A null or unknown name returns nullptr and leaves the count alone.
ICxAudioBase* DoDudurEreVozice::QueryInterface(const char* name) {
    if (!name || !SameInterfaceName(name, "IDoDudurEreVoz")) return nullptr;
    AddRef();
    return static_cast<IDoDudurEreVoz*>(this);
}

std::int32_t DoDudurEreVozice::AddRef() { return refCount.fetch_add(1, std::memory_order_acq_rel) + 1; }

// Returns the new count, worked out from the local copy because the object may already be gone by
// then. A failed exchange reloads count, so the loop retries with the current value. Only the
// caller that moves the count from 1 to 0 goes on to Destroy, so concurrent releases cannot delete
// the object twice.
std::int32_t DoDudurEreVozice::Release() {
    std::int32_t count = refCount.load(std::memory_order_acquire);
    // Never below zero: a release of a dead count changes nothing.
    while (count != 0 && !refCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
    if (count == 0) return 0;
    if (count - 1 == 0) Destroy(kDestroyDelete);
    return count - 1;
}

// Does not look at the reference count; Release calls it once the count has reached zero. Without
// kDestroyDelete the object survives with its interfaces closed. With the flag, the object must
// have been allocated with new, and the caller must not touch it afterwards.
ResultCode DoDudurEreVozice::Destroy(std::uint32_t flags) {
    // The reader thread reads through our handles: it goes first.
    if (readerThread != os::kInvalidHandle) StopInputReportReader();
    CloseInterfaces();
    if (flags & kDestroyDelete) delete this;
    return kOk;
}

// --- interface records and state --------------------------------------------------------------------

ResultCode DoDudurEreVozice::GetPrimaryInterfaceInfo(HidInterfaceInfo* out) { return GetInterfaceInfo(0, out); }

// The index is checked before the pointer, so a bad index with a null out reports
// kInvalidOperation. An object with no records refuses index 0 as well, which is how callers of
// GetPrimaryInterfaceInfo learn that nothing has been added.
ResultCode DoDudurEreVozice::GetInterfaceInfo(std::int32_t index, HidInterfaceInfo* out) {
    if (index < 0 || index >= interfaceCount) return kInvalidOperation;
    if (!out) return kNullPointer;
    *out = interfaces[index];
    return kOk;
}

// Records are kept in the order they are added, and the first one becomes interface 0, the primary
// used for strings, locking and the device path. A full table refuses the record and stays
// unchanged.
ResultCode DoDudurEreVozice::AddInterfaceInfo(const HidInterfaceInfo& record) {
    if (interfaceCount >= kMaxInterfaces) return kInsufficientMemory;
    interfaces[interfaceCount++] = record;
    return kOk;
}

// Copies a fixed kDeviceInfoSize bytes, so the caller's buffer must be at least that large; there
// is no length argument to check it against.
ResultCode DoDudurEreVozice::GetDeviceInfo(std::uint8_t* out) {
    if (!out) return kNullBuffer;
    std::memcpy(out, eepromHeader, kDeviceInfoSize);
    return kOk;
}

const char16_t* DoDudurEreVozice::GetDevicePath() { return interfaces[0].devicePath; }

ResultCode DoDudurEreVozice::ResetDevice() { return kNotImplemented; }

// Returns the callback it replaces so that the caller can restore it. The context is a single
// field shared with SetTransferCallback: a non-zero context given to either setter applies to both
// callbacks, and zero keeps the current one. Clearing a callback with a null pointer and context 0
// therefore leaves the other callback's context intact.
ProgressCallback DoDudurEreVozice::SetProgressCallback(std::uintptr_t context, ProgressCallback callback) {
    ProgressCallback previous = progressCallback;
    progressCallback = callback;
    if (context != 0) callbackContext = context;
    return previous;
}

TransferCallback DoDudurEreVozice::SetTransferCallback(std::uintptr_t context, TransferCallback callback) {
    TransferCallback previous = transferCallback;
    transferCallback = callback;
    if (context != 0) callbackContext = context;
    return previous;
}

std::int32_t DoDudurEreVozice::GetEepromSize() { return eepromSize; }
ResultCode DoDudurEreVozice::EepromPrepareForPatch() { return kOk; }
std::int32_t DoDudurEreVozice::GetStorageSize() { return storageSize; }
std::int32_t DoDudurEreVozice::GetStorageOffset() { return storageOffset; }
std::int32_t DoDudurEreVozice::IsI2cMemoryPresent() { return 0; }
std::int32_t DoDudurEreVozice::IsDeviceReady() { return deviceReady; }

// The unsigned cast turns a negative device type into a huge number, so one comparison rejects
// both ends of the range. An unknown device or memory type is reported as not writable.
std::int32_t DoDudurEreVozice::IsMemoryWritable(std::uint32_t memoryType) {
    if (static_cast<std::uint32_t>(deviceType) > 8 || memoryType >= kMemoryTypeCount) return 0;
    return (memoryMap[memoryType].access & kMemoryWritable) ? 1 : 0;
}

// --- memory ------------------------------------------------------------------------------------------

MemoryAccessDevice DoDudurEreVozice::MemoryDevice() const {
    return MemoryAccessDevice{deviceType, signature, signature.memoryMap ? memoryMap : nullptr, Transport(),
                              transferCallback, callbackContext};
}

ResultCode DoDudurEreVozice::AccessMemory(std::uint32_t operation, std::uint32_t memoryType, std::uint32_t flags,
                                          std::uint32_t address, std::uint32_t count, void* buffer,
                                          std::uint32_t bufferSize, TransferStatus* status) {
    // The namespace qualifier is needed because the member of the same name hides the free
    // function.
    return quillon::AccessMemory(MemoryDevice(), operation, memoryType, flags, address, count, buffer, bufferSize,
                                 status);
}

ResultCode DoDudurEreVozice::ReadMemoryOfType(std::uint32_t memoryType, std::uint32_t flags, std::uint32_t address,
                                              std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                                              TransferStatus* status) {
    return AccessMemory(kMemoryRead, memoryType, flags, address, count, buffer, bufferSize, status);
}

ResultCode DoDudurEreVozice::WriteMemoryOfType(std::uint32_t memoryType, std::uint32_t flags, std::uint32_t address,
                                               std::uint32_t count, const void* buffer, std::uint32_t bufferSize,
                                               TransferStatus* status) {
    // The engine only reads a write's source.
    return AccessMemory(kMemoryWrite, memoryType, flags, address, count, const_cast<void*>(buffer), bufferSize,
                        status);
}

ResultCode DoDudurEreVozice::ReadMemory(std::uint32_t address, std::uint32_t count, void* buffer,
                                        std::uint32_t bufferSize, TransferStatus* status) {
    return AccessMemory(kMemoryRead, 0, 0, address, count, buffer, bufferSize, status);
}

ResultCode DoDudurEreVozice::WriteMemory(std::uint32_t address, std::uint32_t count, const void* buffer,
                                         std::uint32_t bufferSize, TransferStatus* status) {
    return AccessMemory(kMemoryWrite, 0, 0, address, count, const_cast<void*>(buffer), bufferSize, status);
}

ResultCode DoDudurEreVozice::ReadRegisters(std::uint32_t address, std::uint32_t count, void* buffer,
                                           std::uint32_t bufferSize, TransferStatus* status) {
    return AccessMemory(kMemoryRead, kRegisterMemory, 0, address, count, buffer, bufferSize, status);
}

ResultCode DoDudurEreVozice::WriteRegisters(std::uint32_t address, std::uint32_t count, const void* buffer,
                                            std::uint32_t bufferSize, TransferStatus* status) {
    return AccessMemory(kMemoryWrite, kRegisterMemory, 0, address, count, const_cast<void*>(buffer), bufferSize,
                        status);
}

// Only the low 8 bits of value are used, so 0x1FF fills with 0xFF. The source is a single byte
// while count covers the whole area, hence a bufferSize of 1 beside a larger count.
ResultCode DoDudurEreVozice::FillMemory(std::uint32_t memoryType, std::uint32_t address, std::uint32_t count,
                                        std::uint32_t value) {
    const std::uint8_t pattern = static_cast<std::uint8_t>(value);
    return WriteMemoryOfType(memoryType, 0, address, count, &pattern, 1, nullptr);
}

// Reads into a local pair of bytes first, so a failed read leaves the caller's value untouched.
ResultCode DoDudurEreVozice::ReadMemoryWord(std::uint32_t address, std::uint16_t* out) {
    if (!out) return kNullBuffer;
    std::uint8_t bytes[2] = {};
    if (ResultCode rc = ReadMemory(address, 2, bytes, 2, nullptr); rc != kOk) return rc;
    *out = Load16(bytes);
    return kOk;
}

ResultCode DoDudurEreVozice::ReadRegisterByte(std::uint32_t address, std::uint8_t* out) {
    return ReadRegisters(address, 1, out, 1, nullptr);
}

ResultCode DoDudurEreVozice::WriteRegisterByte(std::uint32_t address, std::uint8_t value) {
    return WriteRegisters(address, 1, &value, 1, nullptr);
}

ResultCode DoDudurEreVozice::ReadRegisterWord(std::uint32_t address, std::uint16_t* out) {
    if (!out) return kNullBuffer;
    std::uint8_t bytes[2] = {};
    if (ResultCode rc = ReadRegisters(address, 2, bytes, 2, nullptr); rc != kOk) return rc;
    *out = Load16(bytes);
    return kOk;
}

ResultCode DoDudurEreVozice::WriteRegisterWord(std::uint32_t address, std::uint16_t value) {
    // The low byte goes to the lower address: 0x1234 is sent as 0x34, 0x12. Building the bytes by
    // hand keeps this order independent of the host's own byte order.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    return WriteRegisters(address, 2, bytes, 2, nullptr);
}

// Reads one byte at a time so that nothing beyond the terminator is requested from the device. An
// address that means no string gives an empty text and kOk. Text longer than count - 1 characters
// is cut off and still returns kOk, so callers cannot tell a truncated string from a full one by
// the result.
ResultCode DoDudurEreVozice::ReadMemoryString(std::uint32_t address, char* buffer, std::uint32_t count) {
    if (ResultCode rc = FirstFailure({{buffer == nullptr, kNullBuffer},
                                      {count == 0, kZeroBufferSize},
                                      {eepromSize == -1, kEepromSizeUnknown}});
        rc != kOk)
        return rc;
    buffer[0] = 0;
    if (IsUnsetStringAddress(address)) return kOk;
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
        std::uint8_t byte = 0;
        if (ResultCode rc = ReadMemory(address + i, 1, &byte, 1, nullptr); rc != kOk) {
            // Ends the text after the bytes that did arrive, so the buffer holds a valid string
            // even when an error is returned.
            buffer[i] = 0;
            return rc;
        }
        buffer[i] = static_cast<char>(byte);
        if (byte == 0) return kOk;
    }
    // Reached when no terminator came within count - 1 bytes. With a count of 1 the loop never
    // runs and this leaves an empty string.
    buffer[count - 1] = 0;
    return kOk;
}

// The storage area: unknown (−1), absent (0), or `storageSize` bytes from `storageOffset` on.
static ResultCode CheckStorageRange(std::int32_t storageSize, std::uint32_t offset, std::uint32_t count) {
    // The sum is taken in 64 bits so that a huge count cannot wrap. With a storageSize of 0x200,
    // offset 0x100 and count 0xFFFFFF80 end at 0x100000080 and are refused; a 32-bit sum would be
    // 0x80 and would pass.
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + count;
    // An unknown size of -1 needs its own row, because cast to unsigned it becomes 0xFFFFFFFF and
    // nearly any range would fit. An offset equal to the size is refused even when count is 0.
    return FirstFailure({{storageSize == -1, kEepromSizeUnknown},
                         {storageSize == 0, kStorageNotSupported},
                         {offset >= static_cast<std::uint32_t>(storageSize), kInvalidMemoryAddress},
                         {end > static_cast<std::uint32_t>(storageSize), kInvalidMemoryAccess}});
}

ResultCode DoDudurEreVozice::ReadStorage(std::uint32_t offset, std::uint32_t count, void* buffer,
                                         std::uint32_t bufferSize, TransferStatus* status) {
    if (ResultCode rc = CheckStorageRange(storageSize, offset, count); rc != kOk) return rc;
    // Offsets are relative to the storage area, so storageOffset is added only after the range
    // check. The check also ensures that a storage size is known before the offset is used.
    return ReadMemory(static_cast<std::uint32_t>(storageOffset) + offset, count, buffer, bufferSize, status);
}

ResultCode DoDudurEreVozice::WriteStorage(std::uint32_t offset, std::uint32_t count, const void* buffer,
                                          std::uint32_t bufferSize, TransferStatus* status) {
    if (ResultCode rc = CheckStorageRange(storageSize, offset, count); rc != kOk) return rc;
    return WriteMemory(static_cast<std::uint32_t>(storageOffset) + offset, count, buffer, bufferSize, status);
}

// --- layout values and image slots ---------------------------------------------------------------------

std::int32_t DoDudurEreVozice::SetLayoutValue(std::uint32_t index, std::int32_t value) {
    if (index >= kLayoutValueCount) return -1;
    std::int32_t previous = layoutValues[index];
    layoutValues[index] = value;
    return previous;
}

// Most entries are plain lookups, but a chip-information entry of 0 means not searched yet and
// triggers device reads. The calls to itself below ask for other entries, so they return from the
// lookup and the recursion ends there.
std::int32_t DoDudurEreVozice::GetLayoutValue(std::uint32_t index) {
    if (index >= kLayoutValueCount) return -1;
    if (index != kLayoutChipInfoAddress || layoutValues[index] != 0) return layoutValues[index];

    // The chip-information record follows the name string of image slot 1: "CX" and the chip
    // data. Located once, and only once auto-configuration found a valid patched EEPROM.
    if (GetLayoutValue(kLayoutPatchPresent) != 1 || GetLayoutValue(kLayoutEepromValid) != 1) return -1;
    std::int32_t found = -1;
    std::int32_t a = GetLayoutValue(kLayoutSlot1NamePointer);
    std::uint16_t p = 0;
    if (a != -1 && ReadMemoryWord(static_cast<std::uint32_t>(a), &p) == kOk && p != 0) {
        char name[100] = {};
        if (ReadMemoryString(p, name, sizeof(name)) == kOk) {
            // Skips the name and its terminator. With the name "ABC" at p = 0x40, q is 0x44; if
            // 'C' and 'X' are found at 0x44 and 0x45, the record address becomes 0x46. Three bytes
            // are read, so the first byte of the record must be readable too.
            std::uint32_t q = p + static_cast<std::uint32_t>(std::strlen(name)) + 1;
            std::uint8_t bytes[3] = {};
            if (ReadMemory(q, 3, bytes, 3, nullptr) == kOk && bytes[0] == 'C' && bytes[1] == 'X')
                found = static_cast<std::int32_t>(q + 2);
        }
    }
    // Failure is stored as well: -1 replaces the 0, so later calls answer at once instead of
    // repeating the reads.
    layoutValues[kLayoutChipInfoAddress] = found;
    return found;
}

// Reads the marker byte of an image slot; false when the slot does not exist or the read fails.
static bool ReadMarker(DoDudurEreVozice& device, std::int32_t address, std::uint8_t* marker) {
    if (address == -1) return false;  // no such slot in this family
    return device.ReadMemory(static_cast<std::uint32_t>(address), 1, marker, 1, nullptr) == kOk;
}

// Merges a missing slot, a failed read and a different marker into false. Code that has to treat a
// read failure differently uses ReadMarker directly, as ResolveLayoutAddress does.
bool DoDudurEreVozice::SlotMarked(std::uint32_t index) {
    std::uint8_t marker = 0;
    return ReadMarker(*this, GetLayoutValue(index), &marker) && marker == kPatchedMarker;
}

// Finds the address that belongs to the active image. Slots 2 and 3 are considered only when slot
// 1's marker was read and is not 'P', and slot 3 only when the same holds for slot 2. If slot 1 is
// unmarked and slot 2 is marked, the slot 2 address is returned. A failed read on the way, no
// marked slot, or a chosen address of -1 falls back to the entry asked for. Index 1 selects name
// pointers, other indexes patch versions.
std::int32_t DoDudurEreVozice::ResolveLayoutAddress(std::uint32_t index) {
    std::int32_t chosen = -1;
    std::uint8_t marker = 0;
    if (ReadMarker(*this, GetLayoutValue(kLayoutSlot1Marker), &marker) && marker != kPatchedMarker) {
        if (ReadMarker(*this, GetLayoutValue(kLayoutSlot2Marker), &marker)) {
            if (marker == kPatchedMarker) {
                chosen = GetLayoutValue(index == 1 ? kLayoutSlot2NamePointer : kLayoutSlot2PatchVersion);
            } else if (ReadMarker(*this, GetLayoutValue(kLayoutSlot3Marker), &marker) && marker == kPatchedMarker) {
                chosen = GetLayoutValue(index == 1 ? kLayoutSlot3NamePointer : kLayoutSlot3PatchVersion);
            }
        }
    }
    return chosen != -1 ? chosen : GetLayoutValue(index);
}

// Gives 0 to 3. Each call reads the markers from the device again, so the count follows changes to
// the EEPROM.
std::int32_t DoDudurEreVozice::GetPatchCount() {
    std::int32_t count = 0;
    for (std::uint32_t index : {kLayoutSlot1Marker, kLayoutSlot2Marker, kLayoutSlot3Marker})
        if (SlotMarked(index)) ++count;
    return count;
}

// --- versions and chip identity -------------------------------------------------------------------------

ResultCode DoDudurEreVozice::GetFirmwareVersion(std::uint32_t* out) {
    if (ResultCode rc = CheckBuffer(out, 16, 16); rc != kOk) return rc;
    std::int32_t address = GetLayoutValue(kLayoutFirmwareVersionRegister);
    if (address == -1) return kOk;
    std::uint8_t bytes[16] = {};
    if (ResultCode rc = ReadRegisters(static_cast<std::uint32_t>(address), 16, bytes, 16, nullptr); rc != kOk)
        return rc;
    // The device holds the bytes swapped within each pair. Register bytes 02 01 00 1A become 1, 2,
    // 0x1A, 0, which reads as 01.02.1A.00. All 16 bytes are read, but only the first four are
    // used.
    out[0] = bytes[1];
    out[1] = bytes[0];
    out[2] = bytes[3];
    out[3] = bytes[2];
    return kOk;
}

// Reports the version of the active image, as chosen by ResolveLayoutAddress. Only three bytes are
// stored on the device, so the fourth word is filled with 0 to match the record that the string
// conversion takes.
ResultCode DoDudurEreVozice::GetPatchVersion(std::uint32_t* out) {
    if (ResultCode rc = CheckBuffer(out, 16, 16); rc != kOk) return rc;
    std::uint8_t bytes[3] = {};
    std::int32_t address = ResolveLayoutAddress(kLayoutSlot1PatchVersion);
    if (ResultCode rc = ReadMemory(static_cast<std::uint32_t>(address), 3, bytes, 3, nullptr); rc != kOk) return rc;
    out[0] = bytes[0];
    out[1] = bytes[1];
    out[2] = bytes[2];
    out[3] = 0;
    return kOk;
}

// The base answer is 0 with success, so DeviceGetChipVersionString converts a 0 rather than
// failing. GetChipCode follows the same pattern.
ResultCode DoDudurEreVozice::GetChipVersion(std::uint8_t* out) {
    if (!out) return kNullBuffer;
    *out = 0;
    return kOk;
}

ResultCode DoDudurEreVozice::GetChipCode(std::uint32_t* out) {
    if (!out) return kNullBuffer;
    *out = 0;
    return kOk;
}

// The output is written only after a successful read, and a missing register or failed read still
// returns kOk. A caller that wants a definite value in those cases must set it beforehand.
ResultCode DoDudurEreVozice::GetChipRevision(std::uint8_t* out) {
    if (ResultCode rc = CheckBuffer(out, 1, 1); rc != kOk) return rc;
    std::int32_t address = GetLayoutValue(kLayoutChipRevisionRegister);
    std::uint8_t revision = 0;
    // A revision that cannot be read stays 0; the operation still succeeds.
    if (address != -1 && ReadRegisterByte(static_cast<std::uint32_t>(address), &revision) == kOk) *out = revision;
    return kOk;
}

// --- identity texts ----------------------------------------------------------------------------------------

ResultCode DoDudurEreVozice::GetManufacturerString(char16_t* buffer, std::uint32_t size) {
    return GetUsbString(interfaces[0], UsbString::Manufacturer, 0, buffer, size);
}

ResultCode DoDudurEreVozice::GetProductString(char16_t* buffer, std::uint32_t size) {
    return GetUsbString(interfaces[0], UsbString::Product, 0, buffer, size);
}

ResultCode DoDudurEreVozice::GetSerialNumberString(char16_t* buffer, std::uint32_t size) {
    return GetUsbString(interfaces[0], UsbString::SerialNumber, 0, buffer, size);
}

ResultCode DoDudurEreVozice::GetIndexedString(std::uint32_t index, char16_t* buffer, std::uint32_t size) {
    return GetUsbString(interfaces[0], UsbString::Indexed, index, buffer, size);
}

// The firmware version record in hexadecimal, "01.02.1A.00".
static ResultCode FirmwareVersionText(DoDudurEreVozice& device, char* buffer, std::uint32_t size) {
    // Cleared because GetFirmwareVersion can succeed without writing anything; the text is then
    // made from zeros rather than from leftover memory.
    std::uint32_t record[4] = {};
    if (ResultCode rc = device.GetFirmwareVersion(record); rc != kOk) return rc;
    return ConvertFirmwareVersionToString(buffer, size, record, true);
}

// The base short form is the full form.
ResultCode DoDudurEreVozice::DeviceGetFirmwareVersionShortString(char* buffer, std::uint32_t size) {
    return FirmwareVersionText(*this, buffer, size);
}

ResultCode DoDudurEreVozice::DeviceGetFirmwareVersionString(char* buffer, std::uint32_t size) {
    return FirmwareVersionText(*this, buffer, size);
}

// Reads the version of the slot asked for, whereas GetPatchVersion picks the active one. Slots 2
// and 3 are used only when marked; an unmarked one, or another slot number, gives the version of
// slot 1, so the text alone does not prove that the requested slot is in use.
ResultCode DoDudurEreVozice::DeviceGetPatchVersionString(std::uint32_t slot, char* buffer, std::uint32_t size) {
    std::int32_t address = GetLayoutValue(kLayoutSlot1PatchVersion);
    if (slot == 2 && SlotMarked(kLayoutSlot2Marker)) address = GetLayoutValue(kLayoutSlot2PatchVersion);
    if (slot == 3 && SlotMarked(kLayoutSlot3Marker)) address = GetLayoutValue(kLayoutSlot3PatchVersion);
    std::uint8_t bytes[3] = {};
    if (ResultCode rc = ReadMemory(static_cast<std::uint32_t>(address), 3, bytes, 3, nullptr); rc != kOk) return rc;
    const std::uint32_t record[4] = {bytes[0], bytes[1], bytes[2], 0};
    return ConvertPatchVersionToString(buffer, size, record);
}

ResultCode DoDudurEreVozice::DeviceGetCurrentPatchVersionString(char* buffer, std::uint32_t size) {
    std::uint32_t record[4] = {};
    if (ResultCode rc = GetPatchVersion(record); rc != kOk) return rc;
    return ConvertPatchVersionToString(buffer, size, record);
}

ResultCode DoDudurEreVozice::DeviceGetChipVersionString(char* buffer, std::uint32_t size) {
    std::uint8_t version = 0;
    if (ResultCode rc = GetChipVersion(&version); rc != kOk) return rc;
    return ConvertChipVersionToString(buffer, size, version);
}

ResultCode DoDudurEreVozice::DeviceGetChipCodeString(char* buffer, std::uint32_t size) {
    std::uint32_t code = 0;
    if (ResultCode rc = GetChipCode(&code); rc != kOk) return rc;
    return ConvertChipCodeToString(buffer, size, code, nullptr);
}

// The layout value is the address of a pointer, not of the text. The 16-bit word found there gives
// the address of the name: if the word at the pointer address is 0x0120, the string is read from
// 0x0120. Slot choice falls back to slot 1 as in DeviceGetPatchVersionString.
ResultCode DoDudurEreVozice::DeviceGetImageNameString(std::uint32_t slot, char* buffer, std::uint32_t size) {
    std::int32_t pointerAddress = GetLayoutValue(kLayoutSlot1NamePointer);
    if (slot == 2 && SlotMarked(kLayoutSlot2Marker)) pointerAddress = GetLayoutValue(kLayoutSlot2NamePointer);
    if (slot == 3 && SlotMarked(kLayoutSlot3Marker)) pointerAddress = GetLayoutValue(kLayoutSlot3NamePointer);
    std::uint16_t pointer = 0;
    if (ResultCode rc = ReadMemoryWord(static_cast<std::uint32_t>(pointerAddress), &pointer); rc != kOk) return rc;
    return ReadMemoryString(pointer, buffer, size);
}

// Has two sources: with fromRom 0 the name of the active EEPROM image, otherwise the name in ROM.
// A device without a patch, or a family without a slot 1 name pointer, returns kOk before any
// string is read.
ResultCode DoDudurEreVozice::DeviceGetNameString(std::int32_t fromRom, char* buffer, std::uint32_t size) {
    if (ResultCode rc = CheckBuffer(buffer, size, 1); rc != kOk) return rc;
    const std::int32_t slot1Pointer = GetLayoutValue(kLayoutSlot1NamePointer);
    if (GetLayoutValue(kLayoutPatchPresent) != 1 || slot1Pointer == -1) return kOk;

    if (fromRom == 0) {
        std::int32_t pointerAddress = slot1Pointer;
        // Marked slots are preferred in the order 1, 2, 3, and slot 1 serves when none is marked.
        // Unlike ResolveLayoutAddress, a marker that cannot be read counts as unmarked here, so
        // the next slot is still tried.
        if (!SlotMarked(kLayoutSlot1Marker)) {
            if (SlotMarked(kLayoutSlot2Marker))
                pointerAddress = GetLayoutValue(kLayoutSlot2NamePointer);
            else if (SlotMarked(kLayoutSlot3Marker))
                pointerAddress = GetLayoutValue(kLayoutSlot3NamePointer);
        }
        std::uint16_t pointer = 0;
        if (ResultCode rc = ReadMemoryWord(static_cast<std::uint32_t>(pointerAddress), &pointer); rc != kOk)
            return rc;
        return ReadMemoryString(pointer, buffer, size);
    }

    // The ROM keeps the name pointer at one of three places; the first one that is not erased wins.
    std::uint32_t pointerAddress = static_cast<std::uint32_t>(slot1Pointer);
    for (std::uint32_t candidate : {static_cast<std::uint32_t>(slot1Pointer), 372u, 387u}) {
        std::uint8_t byte = 0;
        // A failed probe ends the search without an error. The slot 1 address then stays in use,
        // and the two-byte read below reports the failure if that address cannot be read either.
        if (ReadMemoryOfType(kRomMemory, 0, candidate, 1, &byte, 1, nullptr) != kOk) break;
        // Tests only the first byte of the pointer. If the first place holds 0xFF and the one at
        // 372 holds 0x40, the pointer is taken from 372. When all three are erased, the slot 1
        // place is kept, and a word of 0xFFFF there is then recognised as no string.
        if (byte != 0xFF) {
            pointerAddress = candidate;
            break;
        }
    }
    std::uint8_t pointerBytes[2] = {};
    if (ResultCode rc = ReadMemoryOfType(kRomMemory, 0, pointerAddress, 2, pointerBytes, 2, nullptr); rc != kOk)
        return rc;
    const std::uint32_t pointer = Load16(pointerBytes);
    if (IsUnsetStringAddress(pointer)) return kOk;
    for (std::uint32_t i = 0; i + 1 < size; ++i) {
        std::uint8_t byte = 0;
        // Uses the typed read because ReadMemoryString goes through memory type 0 and would fetch
        // the name from the wrong space.
        if (ResultCode rc = ReadMemoryOfType(kRomMemory, 0, pointer + i, 1, &byte, 1, nullptr); rc != kOk) {
            buffer[i] = 0;
            return rc;
        }
        if (byte == 0) break;
        buffer[i] = static_cast<char>(byte);
    }
    return kOk;
}

ResultCode DoDudurEreVozice::DeviceGetDefaultNameString(char* buffer, std::uint32_t size) {
    return DeviceGetNameString(0, buffer, size);
}

ResultCode DoDudurEreVozice::GetTerminalTypeName(char* buffer) {
    return quillon::GetTerminalTypeName(interfaces[0].vendorId, interfaces[0].productId, buffer);
}

// --- reports ---------------------------------------------------------------------------------------------------

ResultCode DoDudurEreVozice::LockDevice() { return quillon::LockDevice(interfaces[0]); }
ResultCode DoDudurEreVozice::UnlockDevice() { return quillon::UnlockDevice(interfaces[0]); }

ResultCode DoDudurEreVozice::WriteReport(const void* buffer, std::uint16_t length, std::uint32_t* written,
                                         std::uint32_t delayMs) {
    return quillon::WriteReport(Transport(), buffer, length, written, delayMs);
}

ResultCode DoDudurEreVozice::WriteOutputReport(const void* buffer, std::uint16_t length, std::uint32_t* written) {
    return WriteReport(buffer, length, written, 0);
}

ResultCode DoDudurEreVozice::ReadInputReport(std::uint32_t index, std::uint8_t reportId, void* buffer,
                                             std::uint16_t length, std::uint32_t* read) {
    return quillon::ReadInputReport(Transport(), index, reportId, buffer, length, read);
}

// Index 0 selects the primary interface's place in the transport; use ReadInputReport to name
// another one.
ResultCode DoDudurEreVozice::ReadPrimaryInputReport(std::uint8_t reportId, void* buffer, std::uint16_t length,
                                                    std::uint32_t* read) {
    return ReadInputReport(0, reportId, buffer, length, read);
}

ResultCode DoDudurEreVozice::GetInputReport(os::Handle handle, void* buffer, std::uint16_t length) {
    return quillon::GetInputReport(handle, buffer, length);
}

// Works on a copy of the primary record, and fails with kInvalidOperation before changing anything
// when no interface has been added.
ResultCode DoDudurEreVozice::SetIgnoreHWSerNum(std::int32_t remove) {
    HidInterfaceInfo primary;
    if (ResultCode rc = GetPrimaryInterfaceInfo(&primary); rc != kOk) return rc;
    return quillon::SetIgnoreHWSerNum(primary, remove);
}

// --- operations this family does not have ----------------------------------------------------------------
// They answer without touching the device: 11 for a feature the chip lacks, 9 for an interface
// it lacks, 6 for work the base class leaves to the chip classes.

ResultCode DoDudurEreVozice::ReadSerialNumberDescriptor(std::uint8_t*, std::uint8_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::StoreControl() { return kInvalidOperation; }
ResultCode DoDudurEreVozice::ReadSystemWord(std::uint32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SendLockSequence() { return kInvalidOperation; }
ResultCode DoDudurEreVozice::EepromPatch(std::uint32_t, const char16_t*, void*) { return kNotImplemented; }
ResultCode DoDudurEreVozice::EepromPatchFile(std::uint32_t, const char16_t*, TransferStatus*) {
    return kNotImplemented;
}
ResultCode DoDudurEreVozice::StartInputReportReader(std::uint32_t, std::uint8_t, InputReportCallback) {
    return kInvalidInterface;
}
ResultCode DoDudurEreVozice::StartDefaultInputReportReader(InputReportCallback) { return kInvalidInterface; }
// Destroy calls this when readerThread holds a valid handle and ignores the result. A class that
// does start a reader has to stop it here before the interfaces are closed.
ResultCode DoDudurEreVozice::StopInputReportReader() { return kInvalidInterface; }
ResultCode DoDudurEreVozice::SetVendorMode(std::uint8_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::InitStringPointers(const std::uint8_t*, std::uint8_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::ReadIndexedWords(std::int32_t*, std::int32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::ReadBytePair(std::uint8_t*, std::uint8_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::WriteWordPair(std::int32_t, std::int32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::WriteFixedPointSet0(double, double, double, double, double, double) {
    return kInvalidOperation;
}
ResultCode DoDudurEreVozice::WriteFixedPointSet1(double, double, double, double, double, double) {
    return kInvalidOperation;
}
ResultCode DoDudurEreVozice::RunFixedCode() { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SetANCStatus(std::int32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SetAFStatus(std::int32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::RunCodeSequence(std::int32_t, std::int32_t, std::int32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::WriteFixedPointSet2(double, double, double, double, double, double) {
    return kInvalidOperation;
}
ResultCode DoDudurEreVozice::SwitchCode(std::int32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SendVendorReport(std::uint8_t, std::uint8_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::WriteSystemValue(std::int32_t) { return kInvalidOperation; }
// This and the next two report a missing interface rather than a missing feature, so callers that
// tell the two apart should keep that distinction.
ResultCode DoDudurEreVozice::WriteByteSetting(std::uint32_t) { return kInvalidInterface; }
ResultCode DoDudurEreVozice::WriteWordSetting(std::int32_t) { return kInvalidInterface; }
ResultCode DoDudurEreVozice::ReadSettingRecord(std::uint32_t*) { return kInvalidInterface; }
ResultCode DoDudurEreVozice::WriteSwitch(std::int32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SelectMode(std::uint32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SelectModeFlag(std::int32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::WriteModeParameters(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                                 std::int32_t) {
    return kInvalidOperation;
}
ResultCode DoDudurEreVozice::SetEQProfile(std::uint32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SetVoicePrompt(std::uint32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SetANC(std::uint32_t) { return kInvalidOperation; }
// The getters in this group leave their output arguments unwritten, so a caller must check the
// result before using the value.
ResultCode DoDudurEreVozice::GetANC(std::int32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SetSideTone(std::uint32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::GetSideTone(std::int32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::GetVoicePrompt(std::int32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::GetEQProfile(std::int32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SetParameter31(std::uint32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::GetParameter31(std::int32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::SetInvertedFeature(std::uint32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::GetInvertedFeature(std::int32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::EepromPatchI2C(const char16_t*, const char16_t*, std::uint32_t, std::uint8_t) {
    return kInvalidOperation;
}
// The buffer is not touched, not even to store a terminator, so it must not be read as a string
// after this result.
ResultCode DoDudurEreVozice::DeviceGetTahitiFirmwareVersionString(char*, std::uint32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVozice::DeviceGetTahitiBuildString(char*, std::uint32_t) { return kInvalidOperation; }

}  // namespace quillon
