// SPDX-License-Identifier: MIT
// DoDudurEreVoz20805: the device class of the headset (DeviceType 8, firmware name "CAPE").
// Everything reaches the CAPE firmware as command frames (cape/cape_protocol.h). Besides the
// device interface it offers six secondary interfaces, probes at construction what the
// firmware supports, and holds the Tahiti object, which serves the audio features while the
// firmware reports the Tahiti part active.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "cape/cape_protocol.h"
#include "hid/interfaces.h"
#include "hid/device_base.h"

namespace quillon {

class DoDudurEreVozTahiti;
struct SfsUpgradePlan;
struct SfsImageInfo;
class DoDudurEreVoz2070x;

// One I2C transfer set-up of the tunnel (0 = read, 1 = write).
struct I2cChannelConfig {
    std::uint32_t channel = 0;
    std::uint32_t option = 0;
    std::uint32_t writeLength = 0;
    std::uint32_t readLength = 0;
    std::uint32_t deviceAddress = 0;
    std::uint32_t addressMode = 0;
    std::uint32_t registerWidth = 0;
    std::uint32_t clockRate = 0;
    std::uint32_t configured = 0;
};

class DoDudurEreVoz20805 : public DoDudurEreVozice,
                           public IDoDudurEreVozIO,
                           public IDoDudurEreVozI2C,
                           public IDoDudurEreVozSendCmd,
                           public IDoDudurEreVozSpimem,
                           public IDoDudurEreVozSfs,
                           public ICxDevRegIO,
                           private cape::ReportLink {
public:
    // --- cape/va20805.cpp: construction, probes, interfaces, command path ------------------------
    // Takes over the record's handles and path, probes the firmware and creates the Tahiti object.
    DoDudurEreVoz20805(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);
    // Asks the firmware (command 0x508 to the Tahiti module) whether the Tahiti part serves the
    // audio features. Asked afresh on every call.
    bool IsTahitiActive();

    ICxAudioBase* QueryInterface(const char* name) override;
    std::int32_t AddRef() override;
    std::int32_t Release() override;
    ProgressCallback SetProgressCallback(std::uintptr_t context, ProgressCallback callback) override;  // 9
    ResultCode Destroy(std::uint32_t flags) override;                                            // 126

    ResultCode Write(const void* data, std::uint32_t length) override;
    ResultCode Read(void* buffer, std::uint32_t length) override;
    ResultCode SendCommand(const void* command, void* reply, std::int32_t* status) override;

    // --- cape/va20805_identity.cpp: identity, versions, serial number, maintenance ---------------
    ResultCode ResetDevice() override;                                                      // 8
    ResultCode EepromPrepareForPatch() override;                                            // 14
    ResultCode ReadSerialNumber(char16_t* buffer, std::uint32_t count, std::uint8_t flag) override;  // 21
    ResultCode WriteSerialNumber(const char16_t* text, std::uint32_t length, const S37FileStats* templ,
                                 std::uint8_t flag) override;  // 22
    ResultCode StoreControl() override;                                                     // 25
    ResultCode ReadSystemWord(std::uint32_t* out) override;                                 // 26
    ResultCode SendLockSequence() override;                                                 // 27
    ResultCode GetProductString(char16_t* buffer, std::uint32_t size) override;             // 58
    ResultCode DeviceGetFirmwareVersionShortString(char* buffer, std::uint32_t size) override;  // 61
    ResultCode DeviceGetFirmwareVersionString(char* buffer, std::uint32_t size) override;       // 62
    ResultCode DeviceGetCurrentPatchVersionString(char* buffer, std::uint32_t size) override;   // 64
    ResultCode DeviceGetChipCodeString(char* buffer, std::uint32_t size) override;              // 66
    ResultCode DeviceGetDefaultNameString(char* buffer, std::uint32_t size) override;           // 69
    ResultCode GetFirmwareVersion(std::uint32_t* out) override;                             // 70
    ResultCode GetPatchVersion(std::uint32_t* out) override;                                // 71
    ResultCode GetChipVersion(std::uint8_t* out) override;                                  // 72
    ResultCode GetChipCode(std::uint32_t* out) override;                                    // 73
    std::int32_t GetPatchCount() override;                                                  // 75
    std::int32_t IsDeviceReady() override;                                                  // 78
    ResultCode DeviceGetTahitiFirmwareVersionString(char* buffer, std::uint32_t size) override;  // 124
    ResultCode DeviceGetTahitiBuildString(char* buffer, std::uint32_t size) override;            // 125

    // --- cape/va20805_features.cpp: audio features -----------------------------------------------
    ResultCode ReadIndexedWords(std::int32_t* out1, std::int32_t* out2) override;           // 91
    ResultCode ReadBytePair(std::uint8_t* out1, std::uint8_t* out2) override;               // 92
    ResultCode WriteWordPair(std::int32_t a, std::int32_t b) override;                      // 93
    ResultCode WriteFixedPointSet0(double x1, double x2, double x3, double x4, double x5, double x6) override;
    ResultCode WriteFixedPointSet1(double x1, double x2, double x3, double x4, double x5, double x6) override;
    ResultCode RunFixedCode() override;                                                     // 96
    ResultCode SetANCStatus(std::int32_t on) override;                                      // 97
    ResultCode SetAFStatus(std::int32_t on) override;                                       // 98
    ResultCode RunCodeSequence(std::int32_t a, std::int32_t b, std::int32_t c) override;    // 99
    ResultCode WriteFixedPointSet2(double x1, double x2, double x3, double x4, double x5, double x6) override;
    ResultCode SwitchCode(std::int32_t on) override;                                        // 101
    ResultCode SendVendorReport(std::uint8_t a, std::uint8_t b) override;                   // 102
    ResultCode WriteSystemValue(std::int32_t v) override;                                   // 103
    ResultCode WriteByteSetting(std::uint32_t v) override;                                  // 104
    ResultCode WriteWordSetting(std::int32_t v) override;                                   // 105
    ResultCode ReadSettingRecord(std::uint32_t* out) override;                              // 106
    ResultCode WriteSwitch(std::int32_t flag) override;                                     // 107
    ResultCode SelectMode(std::uint32_t mode) override;                                     // 108
    ResultCode SelectModeFlag(std::int32_t flag) override;                                  // 109
    ResultCode WriteModeParameters(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                                   std::int32_t e) override;  // 110
    ResultCode SetEQProfile(std::uint32_t profile) override;    // 111
    ResultCode SetVoicePrompt(std::uint32_t state) override;    // 112
    ResultCode SetANC(std::uint32_t mode) override;             // 113
    ResultCode GetANC(std::int32_t* out) override;              // 114
    ResultCode SetSideTone(std::uint32_t state) override;       // 115
    ResultCode GetSideTone(std::int32_t* out) override;         // 116
    ResultCode GetVoicePrompt(std::int32_t* out) override;      // 117
    ResultCode GetEQProfile(std::int32_t* out) override;        // 118
    ResultCode SetParameter31(std::uint32_t v) override;        // 119
    ResultCode GetParameter31(std::int32_t* out) override;      // 120
    ResultCode SetInvertedFeature(std::uint32_t v) override;    // 121
    ResultCode GetInvertedFeature(std::int32_t* out) override;  // 122

    // --- cape/va20805_reader.cpp: input-report reader --------------------------------------------
    ResultCode StartInputReportReader(std::uint32_t index, std::uint8_t reportId,
                                      InputReportCallback callback) override;      // 84
    ResultCode StartDefaultInputReportReader(InputReportCallback callback) override;  // 85
    ResultCode StopInputReportReader() override;                                    // 86

    // --- cape/va20805_i2c.cpp: I2C tunnel and register I/O ---------------------------------------
    ResultCode I2cSetup(std::uint32_t a, std::uint32_t b) override;
    ResultCode I2cWrite(std::uint32_t address, std::uint32_t reg, const std::uint8_t* data,
                        std::uint32_t length) override;
    ResultCode I2cRead(std::uint32_t address, std::uint32_t reg, std::uint8_t* data, std::uint32_t length) override;
    ResultCode I2cReadByte(std::uint32_t address, std::uint32_t reg, std::uint8_t* out) override;
    ResultCode I2cWriteByte(std::uint32_t address, std::uint32_t reg, std::uint8_t value) override;
    ResultCode RegReadByte(std::uint32_t reg, std::uint8_t* out) override;
    ResultCode RegWriteByte(std::uint32_t reg, std::uint8_t value) override;
    ResultCode RegReadBytes(std::uint32_t reg, std::uint32_t count, std::uint8_t* out) override;
    ResultCode RegWriteBytes(std::uint32_t reg, std::uint32_t count, const std::uint8_t* data) override;
    std::int32_t IsI2cMemoryPresent() override;                                                   // 77
    ResultCode EepromPatchFile(std::uint32_t flags, const char16_t* path, TransferStatus* status) override;  // 54

    // --- cape/va20805_flash.cpp: SPI flash -------------------------------------------------------
    ResultCode ReadMemory(std::uint32_t address, std::uint32_t count, void* buffer, std::uint32_t bufferSize,
                          TransferStatus* status) override;  // 11
    ResultCode WriteMemory(std::uint32_t address, std::uint32_t count, const void* buffer, std::uint32_t bufferSize,
                           TransferStatus* status) override;  // 12
    std::int32_t IsMemoryWritable(std::uint32_t memoryType) override;                       // 76
    ResultCode SpimemOpen(std::uint32_t* bufferSize, std::uint32_t step) override;
    ResultCode SpimemClose() override;
    ResultCode SpimemRead(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer,
                          std::uint32_t bufferLength, std::uint32_t reserved) override;
    ResultCode SpimemWrite(std::uint32_t address, std::uint32_t length, const std::uint8_t* buffer,
                           std::uint32_t bufferLength, std::uint32_t reserved) override;
    ResultCode SpimemWriteBlock(std::uint32_t block, const std::uint8_t* buffer, std::uint32_t bufferLength,
                                std::uint32_t reserved) override;
    ResultCode SpimemEraseBlock(std::uint32_t block) override;
    ResultCode SpimemProtect(std::uint32_t enable) override;
    std::uint32_t SpimemSize() override;

    // --- cape/sfs_layout.cpp: SFS layout and file interface --------------------------------------
    ResultCode SpimemInfo(SfsLayoutInfo* out) override;
    ResultCode SfsCreate(std::uint32_t flags, std::uint32_t id, std::uint32_t blocks, std::uint32_t* index) override;
    ResultCode SfsOpen(std::uint32_t flags, std::uint32_t id, std::uint32_t* index) override;
    ResultCode SfsWrite(std::uint32_t index, const void* data, std::uint32_t length, std::uint32_t* written) override;
    ResultCode SfsRead(std::uint32_t index, void* buffer, std::uint32_t length, std::uint32_t* read) override;
    ResultCode SfsReserved1() override;
    ResultCode SfsClose(std::uint32_t index) override;
    ResultCode SfsReserved2() override;
    ResultCode SfsReserved3() override;

    // --- cape/va20805_patch_i2c.cpp: the Tahiti part's firmware download -------------------------
    ResultCode EepromPatchI2C(const char16_t* bootPath, const char16_t* imagePath, std::uint32_t eraseMode,
                              std::uint8_t bootSelect) override;  // 123

    // --- firmware/sfs_program.cpp: flash programming ---------------------------------------------
    ResultCode EepromPatch(std::uint32_t options, const char16_t* path, void* record) override;  // 53

    // Capability flags found at construction (read-only views for the flash and upgrade code).
    bool I2cTunnelSupported() const { return i2cTunnelSupported != 0; }
    bool SpiFlashSupported() const { return spiFlashSupported != 0; }
    bool MemoryReadSupported() const { return memoryReadSupported != 0; }
    DoDudurEreVozTahiti* Tahiti() const { return tahiti; }

protected:
    // The VA20805 part of a Tahiti object: the record registered, no probes, no Tahiti object.
    struct PartOnly {};

    // --- cape/va20805.cpp: construction, probes, interfaces, command path ------------------------
    DoDudurEreVoz20805(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record, PartOnly);
    ~DoDudurEreVoz20805() override;
    // One command: header word, module, payload words (the rest zero). Reply and status optional.
    ResultCode Send(std::uint32_t header, std::uint32_t module, std::initializer_list<std::uint32_t> payload,
                    cape::Frame* reply = nullptr, std::int32_t* status = nullptr);
    ResultCode SendFrame(const cape::Frame& command, cape::Frame* reply, std::int32_t* status);
    // `RunSystemCode`: command 0x004 to the system module with one opaque code.
    ResultCode RunSystemCode(std::uint32_t code);
    // The Tahiti object drops its copies of the owner's records without closing them.
    void ForgetSharedInterfaces(const DoDudurEreVoz20805& owner);

    // --- cape/va20805_reader.cpp: input-report reader --------------------------------------------
    // Opens another HID collection of the same device and appends it to the interface records;
    // 0 also when there is none.
    ResultCode FindAdditionalHIDInterface();

    // True when the operation goes to the Tahiti object (present and reported active).
    bool TahitiServes() { return tahiti != nullptr && IsTahitiActive(); }
    // Fields added by this class.
    I2cChannelConfig i2cChannels[2];
    std::uint32_t spiBufferSize = 0;
    std::uint32_t spiOpen = 0;
    DoDudurEreVoz2070x* i2cMemoryEngine = nullptr;
    std::uint32_t i2cDeviceAddress = 0;
    SfsLayoutInfo sfsLayoutCache;
    std::uint32_t sfsLayoutValid = 0;
    std::uint32_t i2cTunnelSupported = 0;
    std::uint32_t spiFlashSupported = 0;
    std::uint32_t memoryReadSupported = 0;
    DoDudurEreVozTahiti* tahiti = nullptr;

private:
    // --- cape/va20805.cpp: construction, probes, interfaces, command path ------------------------
    // "sfssize" step of the automatic configuration: capability probes, memory size, the word
    // read that marks the device ready.
    void AutoConfigure();
    // Memory size of the SPI flash: its identification, else the size in an SFS header.
    void DetermineMemorySize();
    // The VA20805 teardown (SPI access closed, subordinate objects released); runs once.
    void TearDown();
    // cape::ReportLink: operation 80 (the transport's write, without the virtual call: nearly
    // every report of an upgrade takes this path) and the class driver's get-input-report on
    // record 0's query handle. A failed poll ends the exchange with 24 and is reported by that
    // result alone, without a transport log line.
    ResultCode LinkWriteOutputReport(const void* buffer, std::uint16_t length, std::uint32_t* written) final {
        return quillon::WriteReport(Transport(), buffer, length, written, 0);
    }
    ResultCode LinkGetInputReport(void* buffer, std::uint16_t length) final {
        return os::Current().HidD_GetInputReport(interfaces[0].queryHandle, buffer, length) ? kOk : kDeviceReadError;
    }
    template <class Link>
    friend ResultCode cape::ExchangeCommandReport(Link& link, const std::uint8_t* report, cape::PollReports& polls,
                                                  const std::uint8_t** response, std::int32_t* status);

    // --- cape/va20805_identity.cpp: identity, versions, serial number, maintenance ---------------
    // ReadStringBlock / WriteStringBlock of the firmware's string store.
    ResultCode ReadStringBlock(std::uint32_t offset, std::uint32_t length, std::uint8_t* out, std::uint32_t* got);
    ResultCode WriteStringBlock(std::uint32_t wordOffset, const std::uint8_t* data, std::uint32_t length);
    ResultCode StoreControlValue(std::uint32_t value);
    // Register bytes of the attached chip, one word each.
    ResultCode ReadI2cRegisters(std::initializer_list<std::uint32_t> regs, std::uint32_t* out);

    // --- cape/va20805_features.cpp: audio features -----------------------------------------------
    // GetANC's own command, without the Tahiti rule.
    ResultCode ReadAncMode(std::int32_t* out);
    ResultCode WriteFixedPointSet(std::uint32_t mode, const double (&x)[6]);

    // --- cape/va20805_i2c.cpp: I2C tunnel and register I/O ---------------------------------------
    // Sets up one channel of the firmware's I2C master (command 0x008 with eight words).
    ResultCode ConfigureI2cChannel(std::uint32_t channel, std::uint32_t option, std::uint32_t writeLength,
                                   std::uint32_t readLength, std::uint32_t deviceAddress, std::uint32_t addressMode,
                                   std::uint32_t registerWidth, std::uint32_t clockRate);
    // One register byte through a configured channel (0 read, 1 write) under the device lock;
    // `length` is checked but one byte moves. Channel 1 only reads data[0].
    ResultCode I2cTransfer(std::uint32_t channel, std::uint32_t reg, std::uint8_t* data, std::uint32_t length);
    // RegReadBytes / RegWriteBytes: data for a non-zero count, and `count` registers from `reg`
    // within the register width of the channel they go through.
    ResultCode CheckRegisterRun(std::uint32_t channel, std::uint32_t reg, std::uint32_t count, const void* data);
    // The "I2C-address" probe: configures both channels for each candidate address and checks
    // four identity registers; true with the address of the chip that matched. The channels stay
    // configured for the last candidate tried.
    bool FindI2cDevice(std::uint32_t* found);
    // Memory 0 of the attached chip through the I2C memory engine (which must exist).
    ResultCode ReadI2cMemory(std::uint32_t address, std::uint8_t* buffer, std::uint32_t count);
    // Releases the I2C memory engine together with its owner.
    void ReleaseI2cMemoryEngine();

    // --- cape/va20805_flash.cpp: SPI flash -------------------------------------------------------
    ResultCode EnsureSpimemOpen();
    ResultCode SpimemTransfer(bool write, std::uint32_t address, std::uint32_t length, std::uint8_t* readTo,
                              const std::uint8_t* writeFrom, std::uint32_t bufferLength);

    // --- cape/sfs_layout.cpp: SFS layout and file interface --------------------------------------
    // Flash writes of the file interface: unprotect, write, protect again.
    ResultCode SfsProgram(std::uint32_t address, const std::uint8_t* data, std::uint32_t length, bool eraseFirst);

    // --- cape/va20805_patch_i2c.cpp: the Tahiti part's firmware download -------------------------
    // Readies the Tahiti part's boot ROM for a download with boot select 0.
    ResultCode PrepareTahitiBoot();

    // --- firmware/sfs_program.cpp: flash programming ---------------------------------------------
    // EepromPatch's two paths: the plan's actions, and the ".hid" image.
    ResultCode RunSfsPlan(const SfsUpgradePlan& plan, const SfsImageInfo& image, std::FILE* file, std::uint8_t* block,
                          std::uint8_t* check, bool write, std::uint32_t* mismatches);
    ResultCode PatchHidImage(const char16_t* path);

    bool tornDown_ = false;
};

// Flash size in bytes for a JEDEC identification value, 0xFFFFFFFF when unknown.
std::uint32_t SpimemSizeForId(std::uint32_t id);

// Fixed-point form of the firmware (23 fraction bits), saturating at ±256.0.
std::int32_t ToCapeFixedPoint(double x);

}  // namespace quillon
