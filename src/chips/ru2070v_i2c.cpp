// SPDX-License-Identifier: MIT
// The RU2070v family's I2C interface: transfers to a device on the chip's I2C bus, requested
// with output report 6 and, for a read, answered with input report 7.
#include "chips/ru2070v.h"

#include <algorithm>
#include <vector>

namespace quillon {

namespace {

constexpr std::uint8_t kRequestReport = 6;
constexpr std::uint8_t kAnswerReport = 7;
constexpr std::uint16_t kAnswerLength = 62;
constexpr std::uint32_t kMaxTransfer = 32;
constexpr std::uint32_t kMaxDeviceAddress = 0x7F;
constexpr std::uint32_t kMaxRegister = 0xFFFF;
constexpr std::uint32_t kRequestHeader = 5;  // id, length and options, address, register

}  // namespace

ResultCode DoDudurEreVoz2070x::I2cSetup(std::uint32_t a, std::uint32_t b) {
    i2cOptionA = a;
    i2cOptionB = b;
    return kOk;
}

ResultCode DoDudurEreVoz2070x::I2cTransferReports(bool read, std::uint32_t address, std::uint32_t reg,
                                                  std::uint8_t* data, std::uint32_t length) {
    // The request has room for a 7-bit device address and a 16-bit register.
    if (ResultCode rc = FirstFailure({{data == nullptr, kNullBuffer},
                                      {length == 0 || length > kMaxTransfer, kZeroBufferSize},
                                      {address > kMaxDeviceAddress, kInvalidParameter},
                                      {reg > kMaxRegister, kInvalidMemoryAddress}});
        rc != kOk)
        return rc;
    DeviceLock lock(interfaces[0]);
    if (lock.code() != kOk) return lock.code();

    // The request has the interface's output report length; a record too short for the data
    // leaves the report longer than that, and the transport refuses it unsent.
    const std::size_t reportLength =
        std::max<std::size_t>(interfaces[0].outputReportLength, kRequestHeader + (read ? 0 : length));
    std::vector<std::uint8_t> request(reportLength, 0);
    request[0] = kRequestReport;
    request[1] = static_cast<std::uint8_t>(length | (i2cOptionA != 0 ? 0x80 : 0) | (i2cOptionB != 0 ? 0x40 : 0));
    request[2] = static_cast<std::uint8_t>(address << 1 | (read ? 1 : 0));
    request[3] = static_cast<std::uint8_t>(reg >> 8);
    request[4] = static_cast<std::uint8_t>(reg);
    if (!read) std::copy(data, data + length, request.begin() + kRequestHeader);
    std::uint32_t written = 0;
    if (ResultCode rc = WriteOutputReport(request.data(), static_cast<std::uint16_t>(reportLength), &written); rc != kOk)
        return rc;
    if (written < reportLength) return kDeviceWriteError;
    if (!read) return kOk;

    // The chip sends no end mark: answers are taken until a read fails (a read that waits its
    // full timeout ends every transfer) or the attempt limit is reached; the last one counts.
    // Each read is one input report of the collection (62 bytes when the record does not say):
    // a longer buffer may be completed with a report and the answer queued behind it.
    const std::uint16_t answerLength = interfaces[0].inputReportLength != 0 ? interfaces[0].inputReportLength : kAnswerLength;
    std::vector<std::uint8_t> answer(std::max<std::size_t>(answerLength, 1u + length));
    ResultCode first = kOk;
    bool answered = false;
    for (std::uint32_t attempt = 0; attempt <= transportSettings.maxReadAttempts; ++attempt) {
        std::fill(answer.begin(), answer.end(), 0);
        std::uint32_t got = 0;
        const ResultCode rc = ReadPrimaryInputReport(kAnswerReport, answer.data(), answerLength, &got);
        if (rc != kOk) {
            if (!answered) first = rc;
            break;
        }
        answered = true;
        std::copy_n(answer.begin() + 1, std::min<std::uint32_t>(length, got), data);
    }
    return answered ? kOk : first;
}

ResultCode DoDudurEreVoz2070x::I2cWrite(std::uint32_t address, std::uint32_t reg, const std::uint8_t* data,
                                        std::uint32_t length) {
    // A write only reads the data.
    return I2cTransferReports(false, address, reg, const_cast<std::uint8_t*>(data), length);
}

ResultCode DoDudurEreVoz2070x::I2cRead(std::uint32_t address, std::uint32_t reg, std::uint8_t* data,
                                       std::uint32_t length) {
    return I2cTransferReports(true, address, reg, data, length);
}

ResultCode DoDudurEreVoz2070x::I2cReadByte(std::uint32_t address, std::uint32_t reg, std::uint8_t* out) {
    return I2cRead(address, reg, out, 1);
}

ResultCode DoDudurEreVoz2070x::I2cWriteByte(std::uint32_t address, std::uint32_t reg, std::uint8_t value) {
    return I2cWrite(address, reg, &value, 1);
}

}  // namespace quillon
