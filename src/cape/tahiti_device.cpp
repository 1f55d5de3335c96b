#include "cape/tahiti_device.h"

namespace quillon {

DoDudurEreVozTahiti::DoDudurEreVozTahiti(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record)
    : DoDudurEreVoz20805(type, flags, record, PartOnly{}) {}

// The part's commands (module 0x7ADB5C00 parameters, EQ word, serial store, download) are not
// built yet; these answers say so instead of running the VA20805's own commands.
ResultCode DoDudurEreVozTahiti::SetEQProfile(std::uint32_t profile) { return DoDudurEreVozice::SetEQProfile(profile); }
ResultCode DoDudurEreVozTahiti::SetVoicePrompt(std::uint32_t state) { return DoDudurEreVozice::SetVoicePrompt(state); }
ResultCode DoDudurEreVozTahiti::SetANC(std::uint32_t mode) { return DoDudurEreVozice::SetANC(mode); }
ResultCode DoDudurEreVozTahiti::GetANC(std::int32_t* out) { return DoDudurEreVozice::GetANC(out); }
ResultCode DoDudurEreVozTahiti::GetVoicePrompt(std::int32_t* out) { return DoDudurEreVozice::GetVoicePrompt(out); }
ResultCode DoDudurEreVozTahiti::GetEQProfile(std::int32_t* out) { return DoDudurEreVozice::GetEQProfile(out); }
ResultCode DoDudurEreVozTahiti::SetParameter31(std::uint32_t v) { return DoDudurEreVozice::SetParameter31(v); }
ResultCode DoDudurEreVozTahiti::GetParameter31(std::int32_t* out) { return DoDudurEreVozice::GetParameter31(out); }
// EepromPatchI2C: chips/tahiti_download.cpp.
ResultCode DoDudurEreVozTahiti::ReadTahitiSerialNumber(char16_t*, std::uint32_t) { return kNotImplemented; }
ResultCode DoDudurEreVozTahiti::WriteTahitiSerialNumber(const char16_t*, std::uint32_t) { return kNotImplemented; }

}  // namespace quillon
