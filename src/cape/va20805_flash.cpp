// SPI flash and flash file-system interfaces of the VA20805, and the device operations mapped
// onto them. The transfers, the open negotiation, the flash identification and the SFS file
// table are built with the flash programming; until then these operations answer as they do for
// a firmware without SPI flash (11; `SpimemOpen` 48, `SpimemSize` unknown), never a success.
#include "api/log.h"
#include "cape/va20805.h"

namespace quillon {

ResultCode DoDudurEreVoz20805::SpimemOpen(std::uint32_t* bufferSize, std::uint32_t) {
    if (bufferSize != nullptr) *bufferSize = 0;
    spiOpen = 0;
    spiBufferSize = 0;
    return kCapeCommandError;
}

ResultCode DoDudurEreVoz20805::SpimemClose() {
    if (!spiFlashSupported) return kInvalidOperation;
    ResultCode rc = Send(cape::Header(0x00C, 5), cape::kSystemModule, {0, 1, 0, 0, 0});
    if (rc == kOk) {
        LogMessage(LOG_CON, "DoDudurEreVoz20805::SpimemClose()");
        spiBufferSize = 0;
        spiOpen = 0;
    }
    return rc;
}

ResultCode DoDudurEreVoz20805::SpimemRead(std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t) {
    return kInvalidOperation;
}
ResultCode DoDudurEreVoz20805::SpimemWrite(std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                           std::uint32_t) {
    return kInvalidOperation;
}
ResultCode DoDudurEreVoz20805::SpimemWriteBlock(std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t) {
    return kInvalidOperation;
}
ResultCode DoDudurEreVoz20805::SpimemEraseBlock(std::uint32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVoz20805::SpimemProtect(std::uint32_t) { return kInvalidOperation; }
std::uint32_t DoDudurEreVoz20805::SpimemSize() { return 0xFFFFFFFFu; }
ResultCode DoDudurEreVoz20805::SpimemInfo(SfsLayoutInfo*) { return kInvalidOperation; }

ResultCode DoDudurEreVoz20805::SfsCreate(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*) {
    return kInvalidOperation;
}
ResultCode DoDudurEreVoz20805::SfsOpen(std::uint32_t, std::uint32_t, std::uint32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVoz20805::SfsWrite(std::uint32_t, const void*, std::uint32_t, std::uint32_t*) {
    return kInvalidOperation;
}
ResultCode DoDudurEreVoz20805::SfsRead(std::uint32_t, void*, std::uint32_t, std::uint32_t*) { return kInvalidOperation; }
ResultCode DoDudurEreVoz20805::SfsReserved1() { return kInvalidOperation; }
ResultCode DoDudurEreVoz20805::SfsClose(std::uint32_t) { return kInvalidOperation; }
ResultCode DoDudurEreVoz20805::SfsReserved2() { return kInvalidOperation; }
ResultCode DoDudurEreVoz20805::SfsReserved3() { return kInvalidOperation; }

// The device's memory is its SPI flash.
ResultCode DoDudurEreVoz20805::ReadMemory(std::uint32_t address, std::uint32_t count, void* buffer,
                                          std::uint32_t bufferSize, TransferStatus*) {
    return SpimemRead(address, count, static_cast<std::uint8_t*>(buffer), bufferSize, 0);
}

ResultCode DoDudurEreVoz20805::WriteMemory(std::uint32_t address, std::uint32_t count, const void* buffer,
                                           std::uint32_t bufferSize, TransferStatus*) {
    return SpimemWrite(address, count, static_cast<const std::uint8_t*>(buffer), bufferSize, 0);
}

std::int32_t DoDudurEreVoz20805::IsMemoryWritable(std::uint32_t memoryType) {
    return memoryType == 0 && spiFlashSupported ? 1 : 0;
}

}  // namespace quillon
