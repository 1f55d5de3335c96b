// I2C tunnel and register I/O of the VA20805. This build has no tunnel transfers and no I2C
// memory engine for an attached chip: every transfer answers 6, as on a firmware without the
// tunnel, and no engine is created.
#include <cstring>

#include "cape/va20805.h"

namespace quillon {

ResultCode DoDudurEreVoz20805::I2cSetup(std::uint32_t, std::uint32_t) { return kOk; }  // nothing to set up

ResultCode DoDudurEreVoz20805::I2cWrite(std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return kNotImplemented;
}
ResultCode DoDudurEreVoz20805::I2cRead(std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t) {
    return kNotImplemented;
}
ResultCode DoDudurEreVoz20805::I2cReadByte(std::uint32_t address, std::uint32_t reg, std::uint8_t* out) {
    return I2cRead(address, reg, out, 1);
}
ResultCode DoDudurEreVoz20805::I2cWriteByte(std::uint32_t address, std::uint32_t reg, std::uint8_t value) {
    return I2cWrite(address, reg, &value, 1);
}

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
    std::uint8_t byte = 0;
    ResultCode rc = I2cReadByte(0, reg, &byte);
    if (rc == kOk && out != nullptr) *out = byte;
    return ReportRegisterByte(transferCallback, callbackContext, 0, reg, byte, rc);
}

ResultCode DoDudurEreVoz20805::RegWriteByte(std::uint32_t reg, std::uint8_t value) {
    ResultCode rc = I2cWriteByte(0, reg, value);
    return ReportRegisterByte(transferCallback, callbackContext, 1, reg, value, rc);
}

ResultCode DoDudurEreVoz20805::RegReadBytes(std::uint32_t reg, std::uint32_t count, std::uint8_t* out) {
    ResultCode rc = kOk;
    for (std::uint32_t i = 0; i < count && rc == kOk; ++i) rc = RegReadByte(reg + i, out + i);
    return rc;
}

ResultCode DoDudurEreVoz20805::RegWriteBytes(std::uint32_t reg, std::uint32_t count, const std::uint8_t* data) {
    ResultCode rc = kOk;
    for (std::uint32_t i = 0; i < count && rc == kOk; ++i) rc = RegWriteByte(reg + i, data[i]);
    return rc;
}

void DoDudurEreVoz20805::ReleaseI2cMemoryEngine() {
    // No engine is created yet (see above); the one to come shares the owner's handles and
    // must be released here without closing them.
    i2cMemoryEngine = nullptr;
}

}  // namespace quillon
