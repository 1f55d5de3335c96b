// The RU2070v family's I2C interface: transfers to a device behind the chip. Not offered yet:
// the option flags are kept, every transfer answers "Feature not implemented".
#include "chips/ru2070v.h"

namespace quillon {

ResultCode DoDudurEreVoz2070x::I2cSetup(std::uint32_t a, std::uint32_t b) {
    i2cOptionA = a;
    i2cOptionB = b;
    return kOk;
}

ResultCode DoDudurEreVoz2070x::I2cWrite(std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return kNotImplemented;
}

ResultCode DoDudurEreVoz2070x::I2cRead(std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t) {
    return kNotImplemented;
}

ResultCode DoDudurEreVoz2070x::I2cReadByte(std::uint32_t, std::uint32_t, std::uint8_t*) { return kNotImplemented; }

ResultCode DoDudurEreVoz2070x::I2cWriteByte(std::uint32_t, std::uint32_t, std::uint8_t) { return kNotImplemented; }

}  // namespace quillon
