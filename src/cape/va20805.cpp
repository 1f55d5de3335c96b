// SPDX-License-Identifier: MIT
// The VA20805 object: construction with the start-up probes, interface lookup, the command path
// and teardown.
#include "cape/va20805.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "cape/tahiti_device.h"

namespace quillon {

namespace {

// Brings the device object up, routes its commands and takes it down again. Construction registers
// the HID record, sends probe commands whose answers fill the capability flags, and only then
// creates the Tahiti object; those flags later decide which interfaces QueryInterface hands out.
// Commands built here run from Send through SendFrame to the virtual SendCommand, which passes the
// object itself as the report link. Teardown still sends a command, so it has to run before the
// base class closes the handles.
constexpr std::uint32_t kReadyWordAddress = 0x0003F912;

}  // namespace

// Sends nothing to the device and leaves `tahiti` null, so an object built this way does not
// create a further part of its own.
DoDudurEreVoz20805::DoDudurEreVoz20805(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record,
                                       PartOnly) {
    InitFromInterfaceInfo(type, flags, record);
}

DoDudurEreVoz20805::DoDudurEreVoz20805(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record)
    : DoDudurEreVoz20805(type, flags, record, PartOnly{}) {
    AutoConfigure();
    // A Tahiti object that cannot be allocated leaves the owner without one; every delegating
    // operation then takes its own path.
    tahiti = new (std::nothrow) DoDudurEreVozTahiti(type, flags, record);
}

DoDudurEreVoz20805::~DoDudurEreVoz20805() { TearDown(); }

// Clears the state first, so a probe that fails for whatever reason leaves its feature switched
// off.
void DoDudurEreVoz20805::AutoConfigure() {
    i2cTunnelSupported = spiFlashSupported = memoryReadSupported = 0;
    for (I2cChannelConfig& c : i2cChannels) c = I2cChannelConfig{};
    spiBufferSize = spiOpen = 0;
    sfsLayoutCache = SfsLayoutInfo{};
    sfsLayoutValid = 0;

    // A probe without arguments answered with "command exists" (-1058) counts as supported.
    auto probe = [this](std::uint32_t commandId) {
        std::int32_t status = 0;
        ResultCode rc = Send(cape::Header(commandId, 0), cape::kSystemModule, {}, nullptr, &status);
        return rc == kOk || (rc == kCapeCommandError && status == cape::kErrCommandExists) ? 1u : 0u;
    };
    i2cTunnelSupported = probe(0x008);
    spiFlashSupported = probe(0x00C);
    // Runs only after the flash probe succeeded, since both ways of finding the size read the
    // flash.
    if (spiFlashSupported) DetermineMemorySize();
    SetLayoutValue(kLayoutEepromDetected, 1);

    cape::Frame reply;
    // Only the success of this read counts: the word itself is logged and not compared with
    // anything. On failure both flags below keep their earlier values.
    if (Send(cape::Header(0x106, 4), cape::kSystemModule, {1, kReadyWordAddress, 0, 0}, &reply) == kOk) {
        LogValueChange(LOG_CON, "DoDudurEreVoz20805::MemoryReadDword", kReadyWordAddress, reply.payload(0));
        memoryReadSupported = 1;
        deviceReady = 1;
    }
}

// If neither the flash id nor an SFS header gives a size, eepromSize keeps the value it had.
void DoDudurEreVoz20805::DetermineMemorySize() {
    std::uint32_t size = SpimemSize();
    if (size != 0xFFFFFFFFu) {
        eepromSize = static_cast<std::int32_t>(size);
    } else {
        // No known flash id: the SFS header (block 0 or 1) carries the size in blocks at offset 6.
        for (std::uint32_t block = 0; block < 2; ++block) {
            std::uint8_t head[64] = {};
            if (ReadMemory(block * 4096, sizeof head, head, sizeof head, nullptr) != kOk) break;
            // Little-endian bytes, least significant first. The top byte is cast before the shift
            // because a value of 0x80 or more would otherwise be shifted into the sign bit of an
            // int.
            std::uint32_t tag = static_cast<std::uint32_t>(head[0]) | head[1] << 8 | head[2] << 16 |
                                static_cast<std::uint32_t>(head[3]) << 24;
            if (tag == 0x45534653) {  // "SFSE"
                // Example: head[6] = 0x00 and head[7] = 0x02 give 0x200 = 512 blocks, and 512 *
                // 4096 = 2097152 bytes.
                std::uint32_t blocks = static_cast<std::uint32_t>(head[6]) | head[7] << 8;
                eepromSize = static_cast<std::int32_t>(blocks * 4096);
                LogValue(LOG_CON, "DoDudurEreVoz20805::AutoConfigure(sfssize)", blocks * 4096);
                break;
            }
        }
    }
    // Reached on every path, including a failed read, so flash access does not stay open after the
    // size check.
    SpimemClose();
}

// Both Destroy and the destructor come here. The flag is set before any work, so the second call
// returns at once and nothing is released twice.
void DoDudurEreVoz20805::TearDown() {
    if (tornDown_) return;
    tornDown_ = true;
    if (spiFlashSupported) {
        // Closed whether or not access is open: the firmware drops any half-done window.
        if (Send(cape::Header(0x00C, 5), cape::kSystemModule, {0, 1, 0, 0, 0}) == kOk) {
            LogMessage(LOG_CON, "DoDudurEreVoz20805::SpimemClose()");
            spiBufferSize = spiOpen = 0;
        }
    }
    ReleaseI2cMemoryEngine();
    // The Tahiti object holds copies of this object's records: it forgets them before it goes,
    // so the handles are closed once, by the base teardown below.
    if (tahiti != nullptr) {
        // The member is cleared before the part goes, so TahitiServes is already false while the
        // part is being destroyed.
        DoDudurEreVozTahiti* part = tahiti;
        tahiti = nullptr;
        part->ForgetSharedInterfaces(*this);
        part->Destroy(kDestroyDelete);
    }
}

// Called on the Tahiti object with its owner as argument, while the owner's records are still
// intact, because their path pointers are needed for the comparison.
void DoDudurEreVoz20805::ForgetSharedInterfaces(const DoDudurEreVoz20805& owner) {
    for (HidInterfaceInfo& record : interfaces) {
        record.queryHandle = record.writeHandle = record.readHandle = os::kInvalidHandle;
        record.event = record.mutex = os::kInvalidHandle;
        // Compares pointers, not text: a path shared with the owner is dropped here and left for
        // the owner to free.
        for (const HidInterfaceInfo& theirs : owner.interfaces)
            if (record.devicePath != nullptr && record.devicePath == theirs.devicePath) record.devicePath = nullptr;
        CloseInterfaceInfo(record);  // frees a path copy of its own; no handle is left to close
    }
    interfaceCount = 0;
}

// Own teardown first, then the base: the flash close command still needs a working transport.
ResultCode DoDudurEreVoz20805::Destroy(std::uint32_t flags) {
    TearDown();
    return DoDudurEreVozice::Destroy(flags);
}

// --- lookup and references --------------------------------------------------------------------

ICxAudioBase* DoDudurEreVoz20805::QueryInterface(const char* name) {
    // A null name, an unknown name and an interface whose capability probe failed all give
    // nullptr, and no reference is taken.
    if (name == nullptr) return nullptr;
    ICxAudioBase* found = nullptr;
    if (SameInterfaceName(name, "IDoDudurEreVoz"))
        found = static_cast<IDoDudurEreVoz*>(this);
    else if (SameInterfaceName(name, "IDoDudurEreVozIO"))
        found = static_cast<IDoDudurEreVozIO*>(this);
    else if (SameInterfaceName(name, "IDoDudurEreVozI2C") && i2cTunnelSupported)
        found = static_cast<IDoDudurEreVozI2C*>(this);
    else if (SameInterfaceName(name, "IDoDudurEreVozSendCmd"))
        found = static_cast<IDoDudurEreVozSendCmd*>(this);
    else if (SameInterfaceName(name, "IDoDudurEreVozSpimem") && spiFlashSupported)
        found = static_cast<IDoDudurEreVozSpimem*>(this);
    else if (SameInterfaceName(name, "IDoDudurEreVozSfs") && spiFlashSupported)
        found = static_cast<IDoDudurEreVozSfs*>(this);
    // The reference belongs to the caller, who must give it back with Release.
    if (found != nullptr) AddRef();
    return found;
}

// Forwards to the one count in the base class, so references taken through different interface
// pointers add up on the same object.
std::int32_t DoDudurEreVoz20805::AddRef() { return DoDudurEreVozice::AddRef(); }
std::int32_t DoDudurEreVoz20805::Release() { return DoDudurEreVozice::Release(); }

// Passes the callback on to the part as well, but returns only this object's previous one.
ProgressCallback DoDudurEreVoz20805::SetProgressCallback(std::uintptr_t context, ProgressCallback callback) {
    ProgressCallback previous = DoDudurEreVozice::SetProgressCallback(context, callback);
    if (tahiti != nullptr) tahiti->SetProgressCallback(context, callback);
    return previous;
}

// --- the command path --------------------------------------------------------------------------

ResultCode DoDudurEreVoz20805::Write(const void* data, std::uint32_t length) {
    return cape::WriteFrames(*this, data, length);
}

ResultCode DoDudurEreVoz20805::Read(void* buffer, std::uint32_t length) { return cape::ReadFrame(*this, buffer, length); }

ResultCode DoDudurEreVoz20805::SendCommand(const void* command, void* reply, std::int32_t* status) {
    return cape::SendCommand(*this, command, reply, status);
}

// Goes through the virtual SendCommand, so an override in a derived class also sees the frames
// built here.
ResultCode DoDudurEreVoz20805::SendFrame(const cape::Frame& command, cape::Frame* reply, std::int32_t* status) {
    std::uint8_t out[cape::kFrameBytes];
    std::uint8_t in[cape::kFrameBytes];
    command.ToBytes(out);
    ResultCode rc = SendCommand(out, reply != nullptr ? in : nullptr, status);
    // Done after a failed command too: ReadIndexedWords looks at word 0 of the reply to tell one
    // error from another.
    if (reply != nullptr) *reply = cape::Frame::FromBytes(in);
    return rc;
}

ResultCode DoDudurEreVoz20805::Send(std::uint32_t header, std::uint32_t module,
                                    std::initializer_list<std::uint32_t> payload, cape::Frame* reply,
                                    std::int32_t* status) {
    return SendFrame(cape::Frame::Make(header, module, payload), reply, status);
}

// The reply is received and dropped; callers see only the result code.
ResultCode DoDudurEreVoz20805::RunSystemCode(std::uint32_t code) {
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x004, 1), cape::kSystemModule, {code}, &reply, &status);
}

// Active means that the low 16 bits of the first reply word are zero: 0x00050000 counts as active,
// 0x00000001 does not. A failed exchange counts as inactive, so the caller falls back to the
// VA20805's own command.
bool DoDudurEreVoz20805::IsTahitiActive() {
    cape::Frame reply;
    return Send(cape::Header(0x508, 2), cape::kTahitiModule, {0, 0}, &reply) == kOk &&
           (reply.payload(0) & 0xFFFF) == 0;
}

}  // namespace quillon
