// SPDX-License-Identifier: MIT
// I2C tunnel and register I/O of the VA20805: the firmware's I2C master reached through system
// commands, one register byte per transfer, and the register view of the attached chip built
// on it.
#include <cstring>

#include <new>

#include "base/log.h"
#include "cape/va20805.h"
#include "chips/ru2070v.h"

namespace quillon {

namespace {

constexpr std::uint32_t kReadChannel = 0;
constexpr std::uint32_t kWriteChannel = 1;

// The transfer word of a channel: the register address as it goes out on the bus (a 2-byte
// address most significant byte first) and, for a write, the data byte after it.
std::uint32_t RegisterWord(const I2cChannelConfig& channel, std::uint32_t reg, const std::uint8_t* writeByte) {
    std::uint32_t word = reg;
    if (channel.registerWidth == 2) word = (reg & 0xFF) << 8 | (reg >> 8 & 0xFF);
    if (writeByte != nullptr) word |= static_cast<std::uint32_t>(*writeByte) << (channel.registerWidth * 8);
    return word;
}

// Whether registers up to `last` can be named on the channel: its register width (1 to 3 bytes)
// bounds them. A channel never configured refuses every transfer by itself.
bool RegisterFits(const I2cChannelConfig& channel, std::uint64_t last) {
    return channel.configured == 0 || last >> (8 * channel.registerWidth) == 0;
}

}  // namespace

ResultCode DoDudurEreVoz20805::ConfigureI2cChannel(std::uint32_t channel, std::uint32_t option,
                                                   std::uint32_t writeLength, std::uint32_t readLength,
                                                   std::uint32_t deviceAddress, std::uint32_t addressMode,
                                                   std::uint32_t registerWidth, std::uint32_t clockRate) {
    if (ResultCode rc = FirstFailure({{i2cTunnelSupported == 0, kNotImplemented},
                                      {channel > 1, kInvalidParameter},
                                      {deviceAddress == 0, kInvalidConfiguration},
                                      {addressMode > 1, kInvalidConfiguration},
                                      {registerWidth < 1 || registerWidth > 3, kInvalidConfiguration},
                                      {clockRate == 0, kInvalidConfiguration}});
        rc != kOk)
        return rc;
    I2cChannelConfig& entry = i2cChannels[channel];
    const ResultCode rc = Send(cape::Header(0x008, 8), cape::kSystemModule,
                               {channel, option, writeLength, readLength, deviceAddress, addressMode, registerWidth,
                                clockRate});
    if (rc != kOk) {
        // What the firmware holds for the channel after a refused set-up is not known: no
        // transfer goes out on it until it is configured again.
        entry.configured = 0;
        return rc;
    }
    entry = I2cChannelConfig{channel, option, writeLength, readLength, deviceAddress, addressMode,
                             registerWidth, clockRate, 1};
    return kOk;
}

ResultCode DoDudurEreVoz20805::I2cTransfer(std::uint32_t channel, std::uint32_t reg, std::uint8_t* data,
                                           std::uint32_t length) {
    const I2cChannelConfig& c = i2cChannels[channel > 1 ? 0 : channel];
    if (ResultCode rc = FirstFailure(
            {{i2cTunnelSupported == 0, kNotImplemented},
             {channel > 1, kInvalidOperation},
             {c.configured == 0, kInvalidConfiguration},
             {channel == kReadChannel && c.writeLength < c.registerWidth, kInvalidConfiguration},
             {channel == kReadChannel && c.readLength == 0, kInvalidConfiguration},
             {channel == kWriteChannel && c.writeLength < c.registerWidth + 1, kInvalidConfiguration},
             {data == nullptr, kNullBuffer},
             {length == 0, kZeroBufferSize},
             {!RegisterFits(c, reg), kInvalidMemoryAddress}});
        rc != kOk)
        return rc;

    // Load, run and (for a read) fetch belong together: no other exchange may come between.
    DeviceLock lock(interfaces[0]);
    if (lock.code() != kOk) return lock.code();
    const std::uint32_t word = RegisterWord(c, reg, channel == kWriteChannel ? data : nullptr);
    ResultCode rc = Send(cape::Header(0x009, 4), cape::kSystemModule, {channel, 0, 1, word});
    if (rc == kOk) rc = Send(cape::Header(0x00A, 1), cape::kSystemModule, {channel});
    if (rc == kOk && channel == kReadChannel) {
        cape::Frame reply;
        rc = Send(cape::Header(0x109, 3), cape::kSystemModule, {0, 0, 1}, &reply);
        if (rc == kOk) data[0] = static_cast<std::uint8_t>(reply.payload(0));
    }
    return rc;
}

// --- IDoDudurEreVozI2C: the device address is the channel's; one byte per call -----------------

ResultCode DoDudurEreVoz20805::I2cSetup(std::uint32_t, std::uint32_t) { return kOk; }  // nothing to set up

ResultCode DoDudurEreVoz20805::I2cWrite(std::uint32_t, std::uint32_t reg, const std::uint8_t* data,
                                        std::uint32_t length) {
    // The write channel only reads the data byte.
    return I2cTransfer(kWriteChannel, reg, const_cast<std::uint8_t*>(data), length);
}
ResultCode DoDudurEreVoz20805::I2cRead(std::uint32_t, std::uint32_t reg, std::uint8_t* data, std::uint32_t length) {
    return I2cTransfer(kReadChannel, reg, data, length);
}
ResultCode DoDudurEreVoz20805::I2cReadByte(std::uint32_t address, std::uint32_t reg, std::uint8_t* out) {
    return I2cRead(address, reg, out, 1);
}
ResultCode DoDudurEreVoz20805::I2cWriteByte(std::uint32_t address, std::uint32_t reg, std::uint8_t value) {
    return I2cWrite(address, reg, &value, 1);
}

// --- ICxDevRegIO ---------------------------------------------------------------------------------

namespace {

// One register byte reported to the transfer callback; a non-zero answer aborts.
ResultCode ReportRegisterByte(TransferCallback callback, std::uintptr_t context, std::uint32_t operation,
                              std::uint32_t reg, std::uint8_t byte, ResultCode rc) {
    if (callback == nullptr) return rc;
    TransferStatus status{};
    status.size = sizeof(TransferStatus);
    status.operation = operation;
    status.memoryType = 1;
    if (rc == kOk) {
        status.total = status.done = status.chunkLength = 1;
        status.firstAddress = reg;
        status.lastAddress = reg + 1;
        status.data[0] = byte;
    }
    return callback(context, 1, &status) != 0 ? kAborted : rc;
}

}  // namespace

ResultCode DoDudurEreVoz20805::RegReadByte(std::uint32_t reg, std::uint8_t* out) {
    ResultCode rc = I2cReadByte(0, reg, out);
    return ReportRegisterByte(transferCallback, callbackContext, 0, reg, rc == kOk ? *out : 0, rc);
}

ResultCode DoDudurEreVoz20805::RegWriteByte(std::uint32_t reg, std::uint8_t value) {
    ResultCode rc = I2cWriteByte(0, reg, value);
    return ReportRegisterByte(transferCallback, callbackContext, 1, reg, value, rc);
}

// A run of registers that would reach past the channel's register width is refused before its
// first byte moves.
ResultCode DoDudurEreVoz20805::CheckRegisterRun(std::uint32_t channel, std::uint32_t reg, std::uint32_t count,
                                                const void* data) {
    if (count != 0 && data == nullptr) return kNullBuffer;
    if (count != 0 && !RegisterFits(i2cChannels[channel], static_cast<std::uint64_t>(reg) + count - 1))
        return kInvalidMemoryAddress;
    return kOk;
}

ResultCode DoDudurEreVoz20805::RegReadBytes(std::uint32_t reg, std::uint32_t count, std::uint8_t* out) {
    ResultCode rc = CheckRegisterRun(kReadChannel, reg, count, out);
    for (std::uint32_t i = 0; i < count && rc == kOk; ++i) rc = RegReadByte(reg + i, out + i);
    return rc;
}

ResultCode DoDudurEreVoz20805::RegWriteBytes(std::uint32_t reg, std::uint32_t count, const std::uint8_t* data) {
    ResultCode rc = CheckRegisterRun(kWriteChannel, reg, count, data);
    for (std::uint32_t i = 0; i < count && rc == kOk; ++i) rc = RegWriteByte(reg + i, data[i]);
    return rc;
}

// --- the attached chip ---------------------------------------------------------------------------

namespace {

struct RegisterCheck {
    std::uint32_t reg;
    std::uint8_t low, high;
};
constexpr std::uint32_t kProbeAddresses[] = {0x14, 0x54};
constexpr RegisterCheck kProbeChecks[] = {{0x1000, 1, 5}, {0x1001, 2, 2}, {0x1002, 5, 5}, {0x1005, 1, 9}};

}  // namespace

bool DoDudurEreVoz20805::FindI2cDevice(std::uint32_t* found) {
    for (std::uint32_t address : kProbeAddresses) {
        ResultCode rc = ConfigureI2cChannel(kReadChannel, 0, 2, 1, address, 0, 2, 400000);
        if (rc == kOk) rc = ConfigureI2cChannel(kWriteChannel, 0, 3, 0, address, 0, 2, 400000);
        LogValue(LOG_CON, "DoDudurEreVoz20805::AutoConfigure(I2C-address)", address);
        if (rc != kOk) return false;
        std::uint32_t matched = 0;
        for (const RegisterCheck& check : kProbeChecks) {
            std::uint8_t value = 0;
            if (I2cReadByte(address, check.reg, &value) != kOk) return false;
            LogValueChange(LOG_CON, "DoDudurEreVoz20805::AutoConfigure(I2C-register)", check.reg, value);
            if (value >= check.low && value <= check.high) ++matched;
        }
        if (matched == std::size(kProbeChecks)) {
            LogValue(LOG_CON, "DoDudurEreVoz20805::AutoConfigure(I2C-address-final)", address);
            *found = address;
            return true;
        }
    }
    return false;
}

std::int32_t DoDudurEreVoz20805::IsI2cMemoryPresent() {
    std::uint32_t address = 0;
    if (i2cMemoryEngine == nullptr && FindI2cDevice(&address)) {
        i2cDeviceAddress = address;
        // The engine is a RU2070v object without a device of its own: it runs the register
        // window through our register view. Without memory for it the chip counts as absent.
        i2cMemoryEngine = new (std::nothrow) DoDudurEreVoz2070x();
    }
    return i2cMemoryEngine != nullptr ? 1 : 0;
}

ResultCode DoDudurEreVoz20805::EepromPatchFile(std::uint32_t flags, const char16_t* path, TransferStatus* status) {
    const bool present = IsI2cMemoryPresent() != 0;
    if (ResultCode rc = FirstFailure({{!present, kDeviceNotFound},
                                      {(flags & 3) == 0, kInvalidOperation},
                                      {path == nullptr, kInvalidPatchFile}});
        rc != kOk)
        return rc;
    if (ResultCode rc = EepromPrepareForPatch(); rc != kOk) return rc;
    // The engine reports the patch's chunks to our progress callback for the time of the patch.
    const ProgressCallback previous = i2cMemoryEngine->SetProgressCallback(callbackContext, progressCallback);
    const ResultCode rc = i2cMemoryEngine->RegisterMemoryPatch(static_cast<ICxDevRegIO*>(this), 0, flags, path,
                                                               nullptr, 0, status);
    i2cMemoryEngine->SetProgressCallback(callbackContext, previous);
    return rc;
}

ResultCode DoDudurEreVoz20805::ReadI2cMemory(std::uint32_t address, std::uint8_t* buffer, std::uint32_t count) {
    return i2cMemoryEngine->RegisterMemoryRead(static_cast<ICxDevRegIO*>(this), address, buffer, count);
}

void DoDudurEreVoz20805::ReleaseI2cMemoryEngine() {
    // The engine has no device of its own (no handles to share or close): it goes with us.
    if (i2cMemoryEngine != nullptr) i2cMemoryEngine->Release();
    i2cMemoryEngine = nullptr;
}

}  // namespace quillon
