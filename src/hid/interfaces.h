// SPDX-License-Identifier: MIT
// Secondary interfaces of a device object beside IDoDudurEreVoz (the headset offers them all; the
// older families some). Each begins with the three operations of ICxAudioBase, which act on the
// object itself (lookup by name, the shared reference count).
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/device.h"

namespace quillon {

// Flash layout condensed from the SFS header (32 bytes; block numbers count 4096-byte blocks).
struct SfsLayoutInfo {
    std::uint32_t version = 0;
    std::uint32_t layout = 0;           // 2: partitioned layout
    std::uint32_t partitionCount = 0;
    std::uint16_t partitionSize = 0;
    std::uint16_t sfsSize = 0;
    std::uint32_t activePartition = 0;
    std::uint16_t populatedStart = 0;
    std::uint16_t populatedSize = 0;
    std::uint16_t filesStart = 0;
    std::uint16_t filesSize = 0;
    std::uint16_t storageStart = 0;
    std::uint16_t storageSize = 0;
};
static_assert(sizeof(SfsLayoutInfo) == 32);

// Raw frames: output reports of 60 data bytes, get-input-report of report 1.
class IDoDudurEreVozIO : public ICxAudioBase {
public:
    virtual ResultCode Write(const void* data, std::uint32_t length) = 0;
    virtual ResultCode Read(void* buffer, std::uint32_t length) = 0;
};

// Transfers through the firmware's I2C master.
class IDoDudurEreVozI2C : public ICxAudioBase {
public:
    virtual ResultCode I2cSetup(std::uint32_t a, std::uint32_t b) = 0;
    virtual ResultCode I2cWrite(std::uint32_t address, std::uint32_t reg, const std::uint8_t* data,
                                std::uint32_t length) = 0;
    virtual ResultCode I2cRead(std::uint32_t address, std::uint32_t reg, std::uint8_t* data, std::uint32_t length) = 0;
    virtual ResultCode I2cReadByte(std::uint32_t address, std::uint32_t reg, std::uint8_t* out) = 0;
    virtual ResultCode I2cWriteByte(std::uint32_t address, std::uint32_t reg, std::uint8_t value) = 0;
};

// One command exchange: command and reply are 60-byte frames; reply and status may be null.
class IDoDudurEreVozSendCmd : public ICxAudioBase {
public:
    virtual ResultCode SendCommand(const void* command, void* reply, std::int32_t* status) = 0;
};

// The SPI flash behind the firmware.
class IDoDudurEreVozSpimem : public ICxAudioBase {
public:
    virtual ResultCode SpimemOpen(std::uint32_t* bufferSize, std::uint32_t step) = 0;
    virtual ResultCode SpimemClose() = 0;
    virtual ResultCode SpimemRead(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer,
                                  std::uint32_t bufferLength, std::uint32_t reserved) = 0;
    virtual ResultCode SpimemWrite(std::uint32_t address, std::uint32_t length, const std::uint8_t* buffer,
                                   std::uint32_t bufferLength, std::uint32_t reserved) = 0;
    virtual ResultCode SpimemWriteBlock(std::uint32_t block, const std::uint8_t* buffer, std::uint32_t bufferLength,
                                        std::uint32_t reserved) = 0;
    virtual ResultCode SpimemEraseBlock(std::uint32_t block) = 0;
    virtual ResultCode SpimemProtect(std::uint32_t enable) = 0;
    virtual std::uint32_t SpimemSize() = 0;  // bytes, or 0xFFFFFFFF
    virtual ResultCode SpimemInfo(SfsLayoutInfo* out) = 0;
};

// A small table of open files over the flash file system.
class IDoDudurEreVozSfs : public ICxAudioBase {
public:
    virtual ResultCode SfsCreate(std::uint32_t flags, std::uint32_t id, std::uint32_t blocks, std::uint32_t* index) = 0;
    virtual ResultCode SfsOpen(std::uint32_t flags, std::uint32_t id, std::uint32_t* index) = 0;
    virtual ResultCode SfsWrite(std::uint32_t index, const void* data, std::uint32_t length,
                                std::uint32_t* written) = 0;
    virtual ResultCode SfsRead(std::uint32_t index, void* buffer, std::uint32_t length, std::uint32_t* read) = 0;
    virtual ResultCode SfsReserved1() = 0;
    virtual ResultCode SfsClose(std::uint32_t index) = 0;
    virtual ResultCode SfsReserved2() = 0;
    virtual ResultCode SfsReserved3() = 0;
};

// Registers of the chip behind the I2C tunnel.
class ICxDevRegIO : public ICxAudioBase {
public:
    virtual ResultCode RegReadByte(std::uint32_t reg, std::uint8_t* out) = 0;
    virtual ResultCode RegWriteByte(std::uint32_t reg, std::uint8_t value) = 0;
    virtual ResultCode RegReadBytes(std::uint32_t reg, std::uint32_t count, std::uint8_t* out) = 0;
    virtual ResultCode RegWriteBytes(std::uint32_t reg, std::uint32_t count, const std::uint8_t* data) = 0;
};

}  // namespace quillon
