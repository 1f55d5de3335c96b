// The DE2198z: USB strings through EEPROM pointers and their backups, the serial-number
// descriptor, the pointer repair, the vendor mode.
#include "chips/ru2070v.h"

namespace quillon {

ResultCode DoDudurEreVoz2198x::GetInterfaceInfo(std::int32_t index, HidInterfaceInfo* out) {
    return DoDudurEreVozice::GetInterfaceInfo(index, out);
}
ResultCode DoDudurEreVoz2198x::ReadSerialNumberDescriptor(std::uint8_t* buffer, std::uint8_t* size) {
    return DoDudurEreVozice::ReadSerialNumberDescriptor(buffer, size);
}
ResultCode DoDudurEreVoz2198x::ReadSerialNumber(char16_t* buffer, std::uint32_t count, std::uint8_t flag) {
    return DoDudurEreVozice::ReadSerialNumber(buffer, count, flag);
}
ResultCode DoDudurEreVoz2198x::GetManufacturerString(char16_t* buffer, std::uint32_t size) {
    return DoDudurEreVozice::GetManufacturerString(buffer, size);
}
ResultCode DoDudurEreVoz2198x::GetProductString(char16_t* buffer, std::uint32_t size) {
    return DoDudurEreVozice::GetProductString(buffer, size);
}
ResultCode DoDudurEreVoz2198x::SetVendorMode(std::uint8_t mode) { return DoDudurEreVozice::SetVendorMode(mode); }
ResultCode DoDudurEreVoz2198x::InitStringPointers(const std::uint8_t* descriptor, std::uint8_t length) {
    return DoDudurEreVozice::InitStringPointers(descriptor, length);
}
ResultCode DoDudurEreVoz2198x::Destroy(std::uint32_t flags) { return DoDudurEreVoz2098x::Destroy(flags); }

}  // namespace quillon
