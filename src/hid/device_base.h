// SPDX-License-Identifier: MIT
// DoDudurEreVozice: the base device class. It carries the state every device object has and
// gives every operation of IDoDudurEreVoz its base behaviour; chip classes derive from it and
// replace what their family does differently.
#pragma once

#include <atomic>
#include <cstdint>

#include "hid/device.h"
#include "hid/memory_access.h"
#include "hid/records.h"
#include "hid/transport.h"

namespace quillon {

inline constexpr std::uint32_t kLayoutValueCount = 43;
inline constexpr std::uint32_t kDeviceTypeCount = 9;
// EEPROM layout values, [index][DeviceType]; each object copies its family's column at
// construction (−1: the family has no such item).
extern const std::int32_t kLayoutTable[kLayoutValueCount][kDeviceTypeCount];

// Layout value indexes the base operations know by meaning.
enum LayoutIndex : std::uint32_t {
    kLayoutSlot1Marker = 0,
    kLayoutSlot1NamePointer = 1,
    kLayoutSlot1PatchVersion = 2,
    kLayoutChipInfoAddress = 19,  // computed on first request
    kLayoutSlot2Marker = 20,
    kLayoutSlot2NamePointer = 21,
    kLayoutSlot2PatchVersion = 22,
    kLayoutSlot3Marker = 23,
    kLayoutSlot3NamePointer = 24,
    kLayoutSlot3PatchVersion = 25,
    kLayoutEepromSizeCodeRegister = 26,
    kLayoutFirmwareVersionRegister = 28,
    kLayoutChipRevisionRegister = 29,
    kLayoutEepromDetected = 39,
    kLayoutEepromValid = 40,
    kLayoutPayloadSizeKnown = 41,
    kLayoutPatchPresent = 42,
};

// EEPROM size code of the header byte 1: 2^(code + 8) bytes for codes 0..23, 0 beyond.
std::uint32_t EepromSizeFromCode(std::uint32_t code);
// The inverse for powers of two; sizes below 256 give 0.
std::uint8_t EepromCodeFromSize(std::uint32_t size);

class DoDudurEreVozice : public IDoDudurEreVoz {
public:
    // --- hid/device_base.cpp: state, interface records, the base behaviour of the operations -----
    // An object with the initial state and no interface record (a device class then runs
    // InitFromInterfaceInfo; the patch analysis of the upgrade uses it unconnected).
    DoDudurEreVozice();
    DoDudurEreVozice(const DoDudurEreVozice&) = delete;
    DoDudurEreVozice& operator=(const DoDudurEreVozice&) = delete;

    // Registers the primary record (the object owns its handles and path from now on) and copies
    // the family's signature row, memory map and layout values. `flags` is for the chip classes.
    ResultCode InitFromInterfaceInfo(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    // Sets one layout value; returns the previous one, −1 for an index above 42.
    std::int32_t SetLayoutValue(std::uint32_t index, std::int32_t value);
    // Layout address of the active image slot for index 1 (name pointer) or 2 (patch version).
    std::int32_t ResolveLayoutAddress(std::uint32_t index);

    // --- hid/eeprom_autoconfig.cpp: EEPROM auto-configuration of the older families ------------
    // Reads the EEPROM header and sets the EEPROM size, storage area, device information and
    // layout values 39..42 (detected, valid, size known to the chip, patch present) and the
    // device-ready flag (USB string 50 lists "RESET"). Run by the chip classes' construction.
    ResultCode AutoConfigure();

    // The report transport over this object's records (operation-free forms).
    ResultCode LockDevice();
    ResultCode UnlockDevice();
    ResultCode WriteReport(const void* buffer, std::uint16_t length, std::uint32_t* written, std::uint32_t delayMs);

    ICxAudioBase* QueryInterface(const char* name) override;
    std::int32_t AddRef() override;
    std::int32_t Release() override;

    ResultCode GetPrimaryInterfaceInfo(HidInterfaceInfo* out) override;
    ResultCode GetInterfaceInfo(std::int32_t index, HidInterfaceInfo* out) override;
    ResultCode AddInterfaceInfo(const HidInterfaceInfo& record) override;
    ResultCode GetDeviceInfo(std::uint8_t* out) override;
    const char16_t* GetDevicePath() override;
    ResultCode ResetDevice() override;
    ProgressCallback SetProgressCallback(std::uintptr_t context, ProgressCallback callback) override;
    TransferCallback SetTransferCallback(std::uintptr_t context, TransferCallback callback) override;
    ResultCode ReadMemory(std::uint32_t address, std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                          TransferStatus* status) override;
    ResultCode WriteMemory(std::uint32_t address, std::uint32_t count, const void* buffer, std::uint32_t bufferSize,
                           TransferStatus* status) override;
    std::int32_t GetEepromSize() override;
    ResultCode EepromPrepareForPatch() override;
    ResultCode ReadMemoryWord(std::uint32_t address, std::uint16_t* out) override;
    ResultCode ReadMemoryString(std::uint32_t address, char* buffer, std::uint32_t count) override;
    ResultCode ReadSerialNumberDescriptor(std::uint8_t* buffer, std::uint8_t* size) override;
    ResultCode StoreControl() override;
    ResultCode ReadSystemWord(std::uint32_t* out) override;
    ResultCode SendLockSequence() override;
    std::int32_t GetStorageSize() override;
    std::int32_t GetStorageOffset() override;
    ResultCode ReadStorage(std::uint32_t offset, std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                           TransferStatus* status) override;
    ResultCode WriteStorage(std::uint32_t offset, std::uint32_t count, const void* buffer, std::uint32_t bufferSize,
                            TransferStatus* status) override;
    ResultCode ReadRegisters(std::uint32_t address, std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                             TransferStatus* status) override;
    ResultCode WriteRegisters(std::uint32_t address, std::uint32_t count, const void* buffer,
                              std::uint32_t bufferSize, TransferStatus* status) override;
    ResultCode ReadRegisterByte(std::uint32_t address, std::uint8_t* out) override;
    ResultCode WriteRegisterByte(std::uint32_t address, std::uint8_t value) override;
    ResultCode ReadRegisterWord(std::uint32_t address, std::uint16_t* out) override;
    ResultCode WriteRegisterWord(std::uint32_t address, std::uint16_t value) override;
    ResultCode ReadMemoryOfType(std::uint32_t memoryType, std::uint32_t flags, std::uint32_t address,
                                std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                                TransferStatus* status) override;
    ResultCode WriteMemoryOfType(std::uint32_t memoryType, std::uint32_t flags, std::uint32_t address,
                                 std::uint32_t count, const void* buffer, std::uint32_t bufferSize,
                                 TransferStatus* status) override;
    ResultCode FillMemory(std::uint32_t memoryType, std::uint32_t address, std::uint32_t count,
                          std::uint32_t value) override;
    ResultCode AccessMemory(std::uint32_t operation, std::uint32_t memoryType, std::uint32_t flags,
                            std::uint32_t address, std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                            TransferStatus* status) override;
    ResultCode EepromPatch(std::uint32_t options, const char16_t* path, void* record) override;
    ResultCode EepromPatchFile(std::uint32_t flags, const char16_t* path, TransferStatus* status) override;
    ResultCode GetManufacturerString(char16_t* buffer, std::uint32_t size) override;
    ResultCode GetProductString(char16_t* buffer, std::uint32_t size) override;
    ResultCode GetSerialNumberString(char16_t* buffer, std::uint32_t size) override;
    ResultCode GetIndexedString(std::uint32_t index, char16_t* buffer, std::uint32_t size) override;
    ResultCode DeviceGetFirmwareVersionShortString(char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetFirmwareVersionString(char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetPatchVersionString(std::uint32_t slot, char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetCurrentPatchVersionString(char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetChipVersionString(char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetChipCodeString(char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetImageNameString(std::uint32_t slot, char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetNameString(std::int32_t fromRom, char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetDefaultNameString(char* buffer, std::uint32_t size) override;
    ResultCode GetFirmwareVersion(std::uint32_t* out) override;
    ResultCode GetPatchVersion(std::uint32_t* out) override;
    ResultCode GetChipVersion(std::uint8_t* out) override;
    ResultCode GetChipCode(std::uint32_t* out) override;
    ResultCode GetChipRevision(std::uint8_t* out) override;
    std::int32_t GetPatchCount() override;
    std::int32_t IsMemoryWritable(std::uint32_t memoryType) override;
    std::int32_t IsI2cMemoryPresent() override;
    std::int32_t IsDeviceReady() override;
    std::int32_t GetLayoutValue(std::uint32_t index) override;
    ResultCode WriteOutputReport(const void* buffer, std::uint16_t length, std::uint32_t* written) override;
    ResultCode ReadInputReport(std::uint32_t index, std::uint8_t reportId, void* buffer, std::uint16_t length,
                               std::uint32_t* read) override;
    ResultCode ReadPrimaryInputReport(std::uint8_t reportId, void* buffer, std::uint16_t length,
                                      std::uint32_t* read) override;
    ResultCode GetInputReport(os::Handle handle, void* buffer, std::uint16_t length) override;
    ResultCode StartInputReportReader(std::uint32_t index, std::uint8_t reportId,
                                      InputReportCallback callback) override;
    ResultCode StartDefaultInputReportReader(InputReportCallback callback) override;
    ResultCode StopInputReportReader() override;
    ResultCode SetVendorMode(std::uint8_t mode) override;
    ResultCode SetIgnoreHWSerNum(std::int32_t remove) override;
    ResultCode InitStringPointers(const std::uint8_t* descriptor, std::uint8_t length) override;
    ResultCode GetTerminalTypeName(char* buffer) override;
    ResultCode ReadIndexedWords(std::int32_t* out1, std::int32_t* out2) override;
    ResultCode ReadBytePair(std::uint8_t* out1, std::uint8_t* out2) override;
    ResultCode WriteWordPair(std::int32_t a, std::int32_t b) override;
    ResultCode WriteFixedPointSet0(double x1, double x2, double x3, double x4, double x5, double x6) override;
    ResultCode WriteFixedPointSet1(double x1, double x2, double x3, double x4, double x5, double x6) override;
    ResultCode RunFixedCode() override;
    ResultCode SetANCStatus(std::int32_t on) override;
    ResultCode SetAFStatus(std::int32_t on) override;
    ResultCode RunCodeSequence(std::int32_t a, std::int32_t b, std::int32_t c) override;
    ResultCode WriteFixedPointSet2(double x1, double x2, double x3, double x4, double x5, double x6) override;
    ResultCode SwitchCode(std::int32_t on) override;
    ResultCode SendVendorReport(std::uint8_t a, std::uint8_t b) override;
    ResultCode WriteSystemValue(std::int32_t v) override;
    ResultCode WriteByteSetting(std::uint32_t v) override;
    ResultCode WriteWordSetting(std::int32_t v) override;
    ResultCode ReadSettingRecord(std::uint32_t* out) override;
    ResultCode WriteSwitch(std::int32_t flag) override;
    ResultCode SelectMode(std::uint32_t mode) override;
    ResultCode SelectModeFlag(std::int32_t flag) override;
    ResultCode WriteModeParameters(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                                   std::int32_t e) override;
    ResultCode SetEQProfile(std::uint32_t profile) override;
    ResultCode SetVoicePrompt(std::uint32_t state) override;
    ResultCode SetANC(std::uint32_t mode) override;
    ResultCode GetANC(std::int32_t* out) override;
    ResultCode SetSideTone(std::uint32_t state) override;
    ResultCode GetSideTone(std::int32_t* out) override;
    ResultCode GetVoicePrompt(std::int32_t* out) override;
    ResultCode GetEQProfile(std::int32_t* out) override;
    ResultCode SetParameter31(std::uint32_t v) override;
    ResultCode GetParameter31(std::int32_t* out) override;
    ResultCode SetInvertedFeature(std::uint32_t v) override;
    ResultCode GetInvertedFeature(std::int32_t* out) override;
    ResultCode EepromPatchI2C(const char16_t* bootPath, const char16_t* imagePath, std::uint32_t eraseMode,
                              std::uint8_t bootSelect) override;
    ResultCode DeviceGetTahitiFirmwareVersionString(char* buffer, std::uint32_t size) override;
    ResultCode DeviceGetTahitiBuildString(char* buffer, std::uint32_t size) override;
    // Chip classes run their own teardown first and then call this one.
    ResultCode Destroy(std::uint32_t flags) override;

    // --- hid/eeprom_strings.cpp: EEPROM strings, serial numbers, register bit fields -------------
    ResultCode ReadUsbStringDescriptor(std::uint32_t address, char16_t* buffer, std::uint32_t count) override;
    ResultCode ReadUsbStringByPointer(std::uint32_t pointerAddress, char16_t* buffer, std::uint32_t count) override;
    ResultCode WriteUsbStringDescriptor(std::uint32_t pointerAddress, std::uint32_t descriptorAddress,
                                        const char16_t* text) override;
    ResultCode ReadSerialNumber(char16_t* buffer, std::uint32_t count, std::uint8_t flag) override;
    ResultCode WriteSerialNumber(const char16_t* text, std::uint32_t length, const S37FileStats* templ,
                                 std::uint8_t flag) override;
    ResultCode ReadSerialNumberArea(std::uint8_t* buffer, std::uint32_t count) override;
    ResultCode WriteSerialNumberArea(const std::uint8_t* data, std::uint32_t count) override;
    std::int32_t VerifySerialNumber(const char16_t* text, std::uint32_t characters) override;
    std::int32_t IsSerialNumberProgrammed(char16_t* buffer, std::uint32_t count) override;
    ResultCode AccessRegisterBits(std::uint32_t operation, std::uint32_t address, std::uint32_t width,
                                  std::uint32_t lowBit, std::uint32_t highBit, std::uint32_t* value) override;
    ResultCode ReadRegisterBits(std::uint32_t address, std::uint32_t lowBit, std::uint32_t highBit,
                                std::uint8_t* out) override;
    ResultCode WriteRegisterBits(std::uint32_t address, std::uint32_t lowBit, std::uint32_t highBit,
                                 std::uint8_t value) override;
    ResultCode ReadRegisterBit(std::uint32_t address, std::uint32_t bit, std::uint8_t* out) override;
    ResultCode WriteRegisterBit(std::uint32_t address, std::uint32_t bit, std::uint8_t value) override;
    ResultCode SetRegisterBit(std::uint32_t address, std::uint32_t bit) override;
    ResultCode ClearRegisterBit(std::uint32_t address, std::uint32_t bit) override;
    std::int32_t IsPatchNewer(const char16_t* path) override;

    // --- firmware/s37_patch.cpp: S37 patching and the ignore table -------------------------------
    ResultCode ApplyPatch(std::uint32_t memoryType, std::uint32_t options, const char16_t* path,
                          const char* const* lines, std::uint32_t lineCount, void* status) override;
    // The process-wide table of bytes later patch writes leave alone; both answer 0.
    ResultCode IgnoreRange(std::uint32_t first, std::uint32_t length, std::uint32_t tag);
    ResultCode RemoveIgnoreRange(std::uint32_t first, std::uint32_t length, std::uint32_t tag);

    // --- firmware/eeprom_contents.cpp: the whole EEPROM to a file, back, or to 0xFF -------------
    ResultCode EepromContentsOperation(std::uint32_t kind, const char16_t* path) override;

    // --- firmware/ptc_container.cpp: PTC containers --------------------------------------------
    ResultCode ReadPatchFileInfo(const char16_t* path, S37FileStats* stats, std::uint32_t options,
                                 char16_t* outputPath) override;

protected:
    // --- hid/device_base.cpp: state, interface records, the base behaviour of the operations -----
    // Closes whatever is still open; Destroy normally has done so already.
    ~DoDudurEreVozice() override;
    // The memory-access engine's view of this object.
    MemoryAccessDevice MemoryDevice() const;
    // True when the marker byte at layout value `index` reads as "P" (a patched image slot).
    bool SlotMarked(std::uint32_t index);
    // Teardown of every interface record; safe to run twice.
    void CloseInterfaces();

    // --- firmware/eeprom_contents.cpp ------------------------------------------------------------
    // A write of EEPROM bytes, read back and compared: a byte that reads back otherwise makes the
    // write fail with 35 rather than pass.
    ResultCode WriteEepromVerified(std::uint32_t address, std::uint32_t count, const std::uint8_t* data);

    // --- hid/eeprom_strings.cpp: EEPROM strings, serial numbers, register bit fields -------------
    // The serial-number support check: 0 with the serial-number string descriptor's address, or
    // 37/38 (reading) and 37/42 (writing). A template supplies its own layout fields.
    ResultCode CheckSerialNumberSupport(bool forWrite, const S37FileStats* templ, std::uint32_t* address);

    // The transport's view of this object.
    TransportView Transport() const { return TransportView{interfaces, transportSettings, &requestEvents}; }

    // State of every device object.
    std::atomic<std::int32_t> refCount{1};
    std::int32_t eepromSize = -1;
    std::int32_t storageSize = -1;
    std::int32_t storageOffset = -1;
    std::int32_t deviceReady = 0;
    HidInterfaceInfo interfaces[kMaxInterfaces];
    MemoryTypeDescriptor memoryMap[kMemoryTypeCount];
    DeviceSignature signature;
    std::uint8_t eepromHeader[kDeviceInfoSize] = {};
    std::uint8_t eepromMagic = 0;
    std::uint8_t eepromSizeCode = 0;
    TransportSettings transportSettings;
    mutable RequestEvents requestEvents;  // the transport's completion events, kept for the object's life
    ProgressCallback progressCallback = nullptr;
    TransferCallback transferCallback = nullptr;
    std::uintptr_t callbackContext = 0;
    std::int32_t interfaceCount = 0;
    os::Handle readerThread = os::kInvalidHandle;
    std::uint32_t readerThreadId = 0;
    std::int32_t layoutValues[kLayoutValueCount];
    DeviceType deviceType = kAnyDeviceType;
};

}  // namespace quillon
