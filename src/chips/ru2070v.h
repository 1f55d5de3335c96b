// SPDX-License-Identifier: MIT
// The RU2070v family: the RU2070v chip (DeviceType 1) and its successors, each derived from the
// one before it:
//
//     DoDudurEreVoz2070x (1) → 2077x (2) → 2085x (4) → 2089x (5) → 2098x (7) → 2198x (6)
//
// They share the EEPROM patch procedure, the EEPROM write-enable bit (register 0x1000 bit 7), the
// reset register 0x0400 and the I2C interface; they differ in how they configure themselves at
// construction and in how they report their identity. The DE2198z (2198x) also keeps its USB
// string pointers twice in EEPROM and offers a vendor mode.
//
// Each member configures itself by its own rules only: the successors take over nothing of
// their ancestors' construction (no RU2070v revision probe or delays, no RU2077z firmware rules
// in a VE2085z), so every constructor first runs the base initialisation alone (the protected
// constructors taking BaseInitialisationOnly) and then its own steps.
#pragma once

#include <cstdint>

#include "hid/device_base.h"
#include "hid/interfaces.h"

namespace quillon {

class DoDudurEreVoz2070x : public DoDudurEreVozice, public IDoDudurEreVozI2C {
public:
    // --- chips/ru2070v.cpp: construction, lookup, reset, write enable, identity --------------------
    // An object with its I2C interface and nothing else: no interface record, no configuration
    // (the headset's I2C memory engine).
    DoDudurEreVoz2070x();
    // Takes over the record's handles and path and configures the object (forced mode, the
    // RU2070v auto-configuration).
    DoDudurEreVoz2070x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    // "IDoDudurEreVoz" and "IDoDudurEreVozI2C", any letter case.
    ICxAudioBase* QueryInterface(const char* name) override;                                   // 0
    std::int32_t AddRef() override;                                                            // 1
    std::int32_t Release() override;                                                           // 2
    ResultCode ResetDevice() override;                                                         // 8
    ResultCode EepromPrepareForPatch() override;                                               // 14
    // The base operation, with the EEPROM write enable that its preparation set cleared again.
    ResultCode EepromContentsOperation(std::uint32_t kind, const char16_t* path) override;      // 30
    ResultCode DeviceGetChipCodeString(char* buffer, std::uint32_t size) override;              // 66
    ResultCode GetChipVersion(std::uint8_t* out) override;                                     // 72
    ResultCode GetChipCode(std::uint32_t* out) override;                                       // 73
    ResultCode Destroy(std::uint32_t flags) override;                                          // 126

    // --- chips/ru2070v_patch.cpp: the EEPROM patch of the whole family ------------------------------
    ResultCode EepromPatch(std::uint32_t options, const char16_t* path, void* record) override;  // 53

    // --- chips/ru2070v_i2c.cpp: the I2C interface ---------------------------------------------------
    ResultCode I2cSetup(std::uint32_t a, std::uint32_t b) override;
    ResultCode I2cWrite(std::uint32_t address, std::uint32_t reg, const std::uint8_t* data,
                        std::uint32_t length) override;
    ResultCode I2cRead(std::uint32_t address, std::uint32_t reg, std::uint8_t* data, std::uint32_t length) override;
    ResultCode I2cReadByte(std::uint32_t address, std::uint32_t reg, std::uint8_t* out) override;
    ResultCode I2cWriteByte(std::uint32_t address, std::uint32_t reg, std::uint8_t value) override;

    // --- chips/ru2070v_window.cpp: memories through the register window (chips/register_window.h) --
    // Run with this object's progress callback over the caller's register interface.
    ResultCode RegisterMemoryTransfer(ICxDevRegIO* registers, std::uint32_t direction, std::uint32_t selector,
                                      std::uint32_t address, std::uint32_t count, std::uint8_t* buffer,
                                      std::uint32_t bufferSize);
    ResultCode RegisterMemoryRead(ICxDevRegIO* registers, std::uint32_t address, std::uint8_t* buffer,
                                  std::uint32_t count);
    ResultCode RegisterMemoryPatch(ICxDevRegIO* registers, std::uint32_t selector, std::uint32_t options,
                                   const char16_t* path, const char* const* lines, std::uint32_t lineCount,
                                   TransferStatus* status);

protected:
    ~DoDudurEreVoz2070x() override = default;

    // The base initialisation with the three arguments and nothing else, for the successors.
    struct BaseInitialisationOnly {};
    DoDudurEreVoz2070x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record, BaseInitialisationOnly);

    // --- chips/ru2070v_i2c.cpp -----------------------------------------------------------------------
    // One transfer over output report 6 (and for a read input report 7) under the device lock.
    ResultCode I2cTransferReports(bool read, std::uint32_t address, std::uint32_t reg, std::uint8_t* data,
                                  std::uint32_t length);

    // --- chips/ru2070v.cpp ---------------------------------------------------------------------------
    // Register 0x1005, the chip-code variant byte. False (and `b` untouched) when the read fails.
    bool ReadChipVariant(std::uint8_t* b);
    // The chip-code text "CX%05d" of GetChipCode, with `suffix` when it is not null.
    ResultCode ChipCodeText(char* buffer, std::uint32_t size, const char* suffix);
    // The construction only: the VU20562 report lengths and memory map for a RU2070v that
    // presents itself as a VU20562 (interface flag 0x40).
    void ApplyForcedMode();
    // The RU2070v's own auto-configuration (silicon revision, delays, device ready, 128 KiB probe).
    ResultCode AutoConfigureRU2070v();
    // A detected EEPROM without a valid header (blank or half written) takes its size from the
    // chip's own copy of the size code, so that a restore or a new patch can repair it.
    void SizeFromChip();

    // The I2C option flags (I2cSetup).
    std::uint32_t i2cOptionA = 0;
    std::uint32_t i2cOptionB = 0;
    // Revision flags of the successors, set by the RU2077z firmware-version rules.
    std::uint32_t revisionA1 = 0;
    std::uint32_t revisionB0 = 0;
};

class DoDudurEreVoz2077x : public DoDudurEreVoz2070x {
public:
    DoDudurEreVoz2077x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    ResultCode DeviceGetChipCodeString(char* buffer, std::uint32_t size) override;  // 66
    ResultCode GetChipVersion(std::uint8_t* out) override;                         // 72
    ResultCode GetChipCode(std::uint32_t* out) override;                           // 73
    ResultCode Destroy(std::uint32_t flags) override;                              // 126

protected:
    ~DoDudurEreVoz2077x() override = default;
    DoDudurEreVoz2077x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record, BaseInitialisationOnly);

private:
    // The firmware-version rules of the RU2077z (revision flags, payload size).
    void ApplyFirmwareVersionRules();
};

class DoDudurEreVoz2085x : public DoDudurEreVoz2077x {
public:
    DoDudurEreVoz2085x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    ResultCode DeviceGetChipCodeString(char* buffer, std::uint32_t size) override;  // 66
    ResultCode GetChipCode(std::uint32_t* out) override;                           // 73

protected:
    ~DoDudurEreVoz2085x() override = default;
    DoDudurEreVoz2085x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record, BaseInitialisationOnly);
    // The VE2085z's construction row, which the DE2089z, RI2098d and DE2198z repeat: the base
    // auto-configuration and, when it succeeds, EEPROM chunks of 32 bytes.
    void ConfigureAsVE2085z();
};

class DoDudurEreVoz2089x : public DoDudurEreVoz2085x {
public:
    DoDudurEreVoz2089x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    ResultCode ResetDevice() override;                                              // 8
    ResultCode DeviceGetChipCodeString(char* buffer, std::uint32_t size) override;  // 66
    ResultCode GetChipCode(std::uint32_t* out) override;                           // 73

protected:
    ~DoDudurEreVoz2089x() override = default;
};

// The RI2098d: besides its own chip code the reader of unsolicited input reports 1.
class DoDudurEreVoz2098x : public DoDudurEreVoz2085x {
public:
    DoDudurEreVoz2098x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    ResultCode ResetDevice() override;                                              // 8
    ResultCode DeviceGetChipCodeString(char* buffer, std::uint32_t size) override;  // 66
    ResultCode GetChipCode(std::uint32_t* out) override;                           // 73

    // --- chips/ri2098d_reader.cpp ------------------------------------------------------------------
    ResultCode StartDefaultInputReportReader(InputReportCallback callback) override;  // 85
    ResultCode StopInputReportReader() override;                                      // 86

protected:
    ~DoDudurEreVoz2098x() override = default;
    DoDudurEreVoz2098x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record, BaseInitialisationOnly);
};

// The DE2198z: USB strings through EEPROM pointers with a backup copy, its name string, the
// vendor mode.
class DoDudurEreVoz2198x : public DoDudurEreVoz2098x {
public:
    DoDudurEreVoz2198x(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    ResultCode GetChipCode(std::uint32_t* out) override;  // 73

    // --- chips/de2198z.cpp -------------------------------------------------------------------------
    ResultCode GetInterfaceInfo(std::int32_t index, HidInterfaceInfo* out) override;                    // 4
    ResultCode ReadSerialNumberDescriptor(std::uint8_t* buffer, std::uint8_t* size) override;          // 20
    ResultCode ReadSerialNumber(char16_t* buffer, std::uint32_t count, std::uint8_t flag) override;    // 21
    ResultCode GetManufacturerString(char16_t* buffer, std::uint32_t size) override;                   // 57
    ResultCode GetProductString(char16_t* buffer, std::uint32_t size) override;                        // 58
    ResultCode SetVendorMode(std::uint8_t mode) override;                                              // 87
    ResultCode InitStringPointers(const std::uint8_t* descriptor, std::uint8_t length) override;       // 89
    ResultCode Destroy(std::uint32_t flags) override;                                                  // 126

protected:
    ~DoDudurEreVoz2198x() override = default;

private:
    // One USB string through its EEPROM pointer, the backup pointer, else the HID stack.
    ResultCode StringThroughPointer(std::uint32_t pointerAddress, std::uint32_t backupAddress, bool manufacturer,
                                    char16_t* buffer, std::uint32_t size);
    // The serial-number descriptor's address: the header copy of the pointer, else the backup
    // word. `backupFailureIsUnset`: a failed read of the backup word counts as unset.
    ResultCode SerialNumberAddress(bool backupFailureIsUnset, std::uint16_t* address);

    static constexpr std::uint32_t kNameAreaSize = 200;
    char nameArea[kNameAreaSize] = {};
};

}  // namespace quillon
