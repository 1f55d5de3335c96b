// SPDX-License-Identifier: MIT
// The device interfaces. Every opened accessory is one object behind IDoDudurEreVoz: 127
// operations in a fixed order (the comment number is the operation's position). Chip classes
// derive from DoDudurEreVozice (hid/device_base.h) and replace the operations they implement.
//
// Sizes: UTF-16 buffers of the USB strings (57-60) are sized in bytes; the EEPROM string
// descriptor operations (16, 18, 21, 29) in 16-bit units; 8-bit texts in bytes.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/records.h"

namespace quillon {

// Called by the input-report reader with the report id, the bytes after the id byte, the byte
// count read (id byte included) and the report id again. The bytes are valid only for the call.
using InputReportCallback = void (*)(std::uint8_t reportId, const std::uint8_t* data, std::uint32_t length,
                                     std::uint8_t reportIdAgain);

inline constexpr std::uint32_t kDeviceInfoSize = 26;     // GetDeviceInfo: copy of EEPROM 0x20..0x39
inline constexpr std::uint32_t kPatchPathUnits = 520;    // ReadPatchFileInfo output path buffer
inline constexpr std::uint32_t kDestroyDelete = 1;       // Destroy flag: free the object

// True when two interface names are equal without regard to ASCII case, as QueryInterface
// compares them.
bool SameInterfaceName(const char* a, const char* b);

// Root of every interface: lookup by name and the shared reference count.
class ICxAudioBase {
public:
    // 0: the interface whose name equals `name` (8-bit, compared without regard to case),
    // with one reference added; none otherwise.
    virtual ICxAudioBase* QueryInterface(const char* name) = 0;
    // 1: returns the new count.
    virtual std::int32_t AddRef() = 0;
    // 2: returns the count after the release; the last one destroys the object.
    virtual std::int32_t Release() = 0;

protected:
    virtual ~ICxAudioBase() = default;
};

class IDoDudurEreVoz : public ICxAudioBase {
public:
    // --- interface records and object state -------------------------------------------------
    virtual ResultCode GetPrimaryInterfaceInfo(HidInterfaceInfo* out) = 0;                       // 3
    virtual ResultCode GetInterfaceInfo(std::int32_t index, HidInterfaceInfo* out) = 0;          // 4
    virtual ResultCode AddInterfaceInfo(const HidInterfaceInfo& record) = 0;                     // 5
    virtual ResultCode GetDeviceInfo(std::uint8_t* out) = 0;  // 6: kDeviceInfoSize bytes
    virtual const char16_t* GetDevicePath() = 0;              // 7: record 0's path or none
    virtual ResultCode ResetDevice() = 0;                     // 8
    // 9, 10: store the callback, and the context when it is not 0; return the previous callback.
    virtual ProgressCallback SetProgressCallback(std::uintptr_t context, ProgressCallback callback) = 0;
    virtual TransferCallback SetTransferCallback(std::uintptr_t context, TransferCallback callback) = 0;

    // --- memory ---------------------------------------------------------------------------------
    virtual ResultCode ReadMemory(std::uint32_t address, std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                                  TransferStatus* status) = 0;  // 11
    virtual ResultCode WriteMemory(std::uint32_t address, std::uint32_t count, const void* buffer,
                                   std::uint32_t bufferSize, TransferStatus* status) = 0;  // 12
    virtual std::int32_t GetEepromSize() = 0;                                              // 13
    virtual ResultCode EepromPrepareForPatch() = 0;                                        // 14
    virtual ResultCode ReadMemoryWord(std::uint32_t address, std::uint16_t* out) = 0;      // 15

    // --- EEPROM strings and serial number ---------------------------------------------------------
    virtual ResultCode ReadUsbStringDescriptor(std::uint32_t address, char16_t* buffer, std::uint32_t count) = 0;  // 16
    virtual ResultCode ReadMemoryString(std::uint32_t address, char* buffer, std::uint32_t count) = 0;            // 17
    virtual ResultCode ReadUsbStringByPointer(std::uint32_t pointerAddress, char16_t* buffer,
                                              std::uint32_t count) = 0;  // 18
    virtual ResultCode WriteUsbStringDescriptor(std::uint32_t pointerAddress, std::uint32_t descriptorAddress,
                                                const char16_t* text) = 0;  // 19
    // 20: with a buffer, reads *size bytes of the descriptor; without, stores its length in *size.
    virtual ResultCode ReadSerialNumberDescriptor(std::uint8_t* buffer, std::uint8_t* size) = 0;
    // 21: `flag` selects the attached Tahiti part on the VA20805; the base ignores it.
    virtual ResultCode ReadSerialNumber(char16_t* buffer, std::uint32_t count, std::uint8_t flag) = 0;
    // 22: `length` in bytes; `templ` the statistics of an analysed patch or none; `flag` as for 21
    // (only 1 selects the Tahiti part).
    virtual ResultCode WriteSerialNumber(const char16_t* text, std::uint32_t length, const S37FileStats* templ,
                                         std::uint8_t flag) = 0;
    virtual ResultCode ReadSerialNumberArea(std::uint8_t* buffer, std::uint32_t count) = 0;         // 23
    virtual ResultCode WriteSerialNumberArea(const std::uint8_t* data, std::uint32_t count) = 0;    // 24
    virtual ResultCode StoreControl() = 0;                                                         // 25
    virtual ResultCode ReadSystemWord(std::uint32_t* out) = 0;                                     // 26
    virtual ResultCode SendLockSequence() = 0;                                                     // 27
    virtual std::int32_t VerifySerialNumber(const char16_t* text, std::uint32_t characters) = 0;   // 28: 1 or 0
    virtual std::int32_t IsSerialNumberProgrammed(char16_t* buffer, std::uint32_t count) = 0;      // 29: 1 or 0
    // 30: kind 1 save, 2 restore, 3 blank; path may be none for blank.
    virtual ResultCode EepromContentsOperation(std::uint32_t kind, const char16_t* path) = 0;

    // --- storage area and registers --------------------------------------------------------------
    virtual std::int32_t GetStorageSize() = 0;    // 31
    virtual std::int32_t GetStorageOffset() = 0;  // 32
    virtual ResultCode ReadStorage(std::uint32_t offset, std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                                   TransferStatus* status) = 0;  // 33
    virtual ResultCode WriteStorage(std::uint32_t offset, std::uint32_t count, const void* buffer,
                                    std::uint32_t bufferSize, TransferStatus* status) = 0;  // 34
    virtual ResultCode ReadRegisters(std::uint32_t address, std::uint32_t count, void* buffer,
                                     std::uint32_t bufferSize, TransferStatus* status) = 0;  // 35
    virtual ResultCode WriteRegisters(std::uint32_t address, std::uint32_t count, const void* buffer,
                                      std::uint32_t bufferSize, TransferStatus* status) = 0;  // 36
    virtual ResultCode ReadRegisterByte(std::uint32_t address, std::uint8_t* out) = 0;          // 37
    virtual ResultCode WriteRegisterByte(std::uint32_t address, std::uint8_t value) = 0;        // 38
    virtual ResultCode ReadRegisterWord(std::uint32_t address, std::uint16_t* out) = 0;         // 39
    virtual ResultCode WriteRegisterWord(std::uint32_t address, std::uint16_t value) = 0;       // 40
    // 41: operation 0 read, 1 write; width 1, 2 or 4 bytes; bits lowBit..highBit.
    virtual ResultCode AccessRegisterBits(std::uint32_t operation, std::uint32_t address, std::uint32_t width,
                                          std::uint32_t lowBit, std::uint32_t highBit, std::uint32_t* value) = 0;
    virtual ResultCode ReadRegisterBits(std::uint32_t address, std::uint32_t lowBit, std::uint32_t highBit,
                                        std::uint8_t* out) = 0;  // 42
    virtual ResultCode WriteRegisterBits(std::uint32_t address, std::uint32_t lowBit, std::uint32_t highBit,
                                         std::uint8_t value) = 0;  // 43
    virtual ResultCode ReadRegisterBit(std::uint32_t address, std::uint32_t bit, std::uint8_t* out) = 0;   // 44
    virtual ResultCode WriteRegisterBit(std::uint32_t address, std::uint32_t bit, std::uint8_t value) = 0; // 45
    virtual ResultCode SetRegisterBit(std::uint32_t address, std::uint32_t bit) = 0;                       // 46
    virtual ResultCode ClearRegisterBit(std::uint32_t address, std::uint32_t bit) = 0;                     // 47
    virtual ResultCode ReadMemoryOfType(std::uint32_t memoryType, std::uint32_t flags, std::uint32_t address,
                                        std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                                        TransferStatus* status) = 0;  // 48
    virtual ResultCode WriteMemoryOfType(std::uint32_t memoryType, std::uint32_t flags, std::uint32_t address,
                                         std::uint32_t count, const void* buffer, std::uint32_t bufferSize,
                                         TransferStatus* status) = 0;  // 49
    virtual ResultCode FillMemory(std::uint32_t memoryType, std::uint32_t address, std::uint32_t count,
                                  std::uint32_t value) = 0;  // 50: low byte of value
    // 51: operation 0 read, 1 write (hid/memory_access.h).
    virtual ResultCode AccessMemory(std::uint32_t operation, std::uint32_t memoryType, std::uint32_t flags,
                                    std::uint32_t address, std::uint32_t count, void* buffer,
                                    std::uint32_t bufferSize, TransferStatus* status) = 0;

    // --- patches -------------------------------------------------------------------------------------
    // 52: S37 patch from `path`, or from `lines` when path is none; `status` is a TransferStatus
    // or, for an analysis pass, an S37FileStats (first u32 = its size), or none.
    virtual ResultCode ApplyPatch(std::uint32_t memoryType, std::uint32_t options, const char16_t* path,
                                  const char* const* lines, std::uint32_t lineCount, void* status) = 0;
    // 53: `record` is an S37FileStats for options 0 (older families), else a TransferStatus; may be none.
    virtual ResultCode EepromPatch(std::uint32_t options, const char16_t* path, void* record) = 0;
    virtual ResultCode EepromPatchFile(std::uint32_t flags, const char16_t* path, TransferStatus* status) = 0;  // 54
    // 55: `outputPath`, when given, holds kPatchPathUnits units.
    virtual ResultCode ReadPatchFileInfo(const char16_t* path, S37FileStats* stats, std::uint32_t options,
                                         char16_t* outputPath) = 0;
    virtual std::int32_t IsPatchNewer(const char16_t* path) = 0;  // 56: 1 or 0

    // --- identity -------------------------------------------------------------------------------------
    virtual ResultCode GetManufacturerString(char16_t* buffer, std::uint32_t size) = 0;                       // 57
    virtual ResultCode GetProductString(char16_t* buffer, std::uint32_t size) = 0;                            // 58
    virtual ResultCode GetSerialNumberString(char16_t* buffer, std::uint32_t size) = 0;                       // 59
    virtual ResultCode GetIndexedString(std::uint32_t index, char16_t* buffer, std::uint32_t size) = 0;       // 60
    virtual ResultCode DeviceGetFirmwareVersionShortString(char* buffer, std::uint32_t size) = 0;             // 61
    virtual ResultCode DeviceGetFirmwareVersionString(char* buffer, std::uint32_t size) = 0;                  // 62
    virtual ResultCode DeviceGetPatchVersionString(std::uint32_t slot, char* buffer, std::uint32_t size) = 0; // 63
    virtual ResultCode DeviceGetCurrentPatchVersionString(char* buffer, std::uint32_t size) = 0;              // 64
    virtual ResultCode DeviceGetChipVersionString(char* buffer, std::uint32_t size) = 0;                      // 65
    virtual ResultCode DeviceGetChipCodeString(char* buffer, std::uint32_t size) = 0;                         // 66
    virtual ResultCode DeviceGetImageNameString(std::uint32_t slot, char* buffer, std::uint32_t size) = 0;    // 67
    virtual ResultCode DeviceGetNameString(std::int32_t fromRom, char* buffer, std::uint32_t size) = 0;       // 68
    virtual ResultCode DeviceGetDefaultNameString(char* buffer, std::uint32_t size) = 0;                      // 69
    virtual ResultCode GetFirmwareVersion(std::uint32_t* out) = 0;  // 70: four values
    virtual ResultCode GetPatchVersion(std::uint32_t* out) = 0;     // 71: four values
    virtual ResultCode GetChipVersion(std::uint8_t* out) = 0;       // 72
    virtual ResultCode GetChipCode(std::uint32_t* out) = 0;         // 73
    virtual ResultCode GetChipRevision(std::uint8_t* out) = 0;      // 74
    virtual std::int32_t GetPatchCount() = 0;                       // 75: 0..3
    virtual std::int32_t IsMemoryWritable(std::uint32_t memoryType) = 0;  // 76: 1 or 0
    virtual std::int32_t IsI2cMemoryPresent() = 0;                  // 77: 1 or 0
    virtual std::int32_t IsDeviceReady() = 0;                       // 78
    virtual std::int32_t GetLayoutValue(std::uint32_t index) = 0;   // 79: −1 for none

    // --- reports ----------------------------------------------------------------------------------------
    virtual ResultCode WriteOutputReport(const void* buffer, std::uint16_t length, std::uint32_t* written) = 0;  // 80
    virtual ResultCode ReadInputReport(std::uint32_t index, std::uint8_t reportId, void* buffer,
                                       std::uint16_t length, std::uint32_t* read) = 0;  // 81
    virtual ResultCode ReadPrimaryInputReport(std::uint8_t reportId, void* buffer, std::uint16_t length,
                                              std::uint32_t* read) = 0;  // 82
    virtual ResultCode GetInputReport(os::Handle handle, void* buffer, std::uint16_t length) = 0;  // 83
    virtual ResultCode StartInputReportReader(std::uint32_t index, std::uint8_t reportId,
                                              InputReportCallback callback) = 0;     // 84
    virtual ResultCode StartDefaultInputReportReader(InputReportCallback callback) = 0;  // 85
    virtual ResultCode StopInputReportReader() = 0;                                    // 86
    virtual ResultCode SetVendorMode(std::uint8_t mode) = 0;                           // 87
    virtual ResultCode SetIgnoreHWSerNum(std::int32_t remove) = 0;                     // 88
    virtual ResultCode InitStringPointers(const std::uint8_t* descriptor, std::uint8_t length) = 0;  // 89
    virtual ResultCode GetTerminalTypeName(char* buffer) = 0;  // 90: at least 11 bytes

    // --- device features --------------------------------------------------------------------------------
    virtual ResultCode ReadIndexedWords(std::int32_t* out1, std::int32_t* out2) = 0;      // 91
    virtual ResultCode ReadBytePair(std::uint8_t* out1, std::uint8_t* out2) = 0;          // 92
    virtual ResultCode WriteWordPair(std::int32_t a, std::int32_t b) = 0;                 // 93
    virtual ResultCode WriteFixedPointSet0(double x1, double x2, double x3, double x4, double x5,
                                           double x6) = 0;  // 94
    virtual ResultCode WriteFixedPointSet1(double x1, double x2, double x3, double x4, double x5,
                                           double x6) = 0;  // 95
    virtual ResultCode RunFixedCode() = 0;                                                 // 96
    virtual ResultCode SetANCStatus(std::int32_t on) = 0;                                  // 97
    virtual ResultCode SetAFStatus(std::int32_t on) = 0;                                   // 98
    virtual ResultCode RunCodeSequence(std::int32_t a, std::int32_t b, std::int32_t c) = 0;  // 99
    virtual ResultCode WriteFixedPointSet2(double x1, double x2, double x3, double x4, double x5,
                                           double x6) = 0;  // 100
    virtual ResultCode SwitchCode(std::int32_t on) = 0;                                    // 101
    virtual ResultCode SendVendorReport(std::uint8_t a, std::uint8_t b) = 0;               // 102
    virtual ResultCode WriteSystemValue(std::int32_t v) = 0;                               // 103
    virtual ResultCode WriteByteSetting(std::uint32_t v) = 0;                              // 104
    virtual ResultCode WriteWordSetting(std::int32_t v) = 0;                               // 105
    virtual ResultCode ReadSettingRecord(std::uint32_t* out) = 0;  // 106: seven values
    virtual ResultCode WriteSwitch(std::int32_t flag) = 0;                                 // 107
    virtual ResultCode SelectMode(std::uint32_t mode) = 0;                                 // 108
    virtual ResultCode SelectModeFlag(std::int32_t flag) = 0;                              // 109
    virtual ResultCode WriteModeParameters(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                                           std::int32_t e) = 0;  // 110
    virtual ResultCode SetEQProfile(std::uint32_t profile) = 0;   // 111
    virtual ResultCode SetVoicePrompt(std::uint32_t state) = 0;   // 112
    virtual ResultCode SetANC(std::uint32_t mode) = 0;            // 113
    virtual ResultCode GetANC(std::int32_t* out) = 0;             // 114
    virtual ResultCode SetSideTone(std::uint32_t state) = 0;      // 115
    virtual ResultCode GetSideTone(std::int32_t* out) = 0;        // 116
    virtual ResultCode GetVoicePrompt(std::int32_t* out) = 0;     // 117
    virtual ResultCode GetEQProfile(std::int32_t* out) = 0;       // 118
    virtual ResultCode SetParameter31(std::uint32_t v) = 0;       // 119
    virtual ResultCode GetParameter31(std::int32_t* out) = 0;     // 120
    virtual ResultCode SetInvertedFeature(std::uint32_t v) = 0;   // 121
    virtual ResultCode GetInvertedFeature(std::int32_t* out) = 0; // 122
    virtual ResultCode EepromPatchI2C(const char16_t* bootPath, const char16_t* imagePath, std::uint32_t eraseMode,
                                      std::uint8_t bootSelect) = 0;  // 123
    virtual ResultCode DeviceGetTahitiFirmwareVersionString(char* buffer, std::uint32_t size) = 0;  // 124
    virtual ResultCode DeviceGetTahitiBuildString(char* buffer, std::uint32_t size) = 0;            // 125

    // 126: tears the object down (reader thread, handles); with kDestroyDelete also frees it.
    virtual ResultCode Destroy(std::uint32_t flags) = 0;
};

}  // namespace quillon
