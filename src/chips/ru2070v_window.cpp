// SPDX-License-Identifier: MIT
// The RU2070v family's register-window routines, run with the object's progress callback.
#include "chips/register_window.h"
#include "chips/ru2070v.h"

namespace quillon {

// The progress pair is read from the object at each call, so a callback changed between two
// transfers counts from the next one. Everything else goes on as given, and the result comes back
// unchanged.
ResultCode DoDudurEreVoz2070x::RegisterMemoryTransfer(ICxDevRegIO* registers, std::uint32_t direction,
                                                      std::uint32_t selector, std::uint32_t address,
                                                      std::uint32_t count, std::uint8_t* buffer,
                                                      std::uint32_t bufferSize) {
    // The quillon:: qualifier is needed: inside this member the bare name would find the member
    // itself, which hides the free function of the same name.
    return quillon::RegisterMemoryTransfer(registers, {progressCallback, callbackContext}, direction, selector, address,
                                           count, buffer, bufferSize);
}

ResultCode DoDudurEreVoz2070x::RegisterMemoryRead(ICxDevRegIO* registers, std::uint32_t address, std::uint8_t* buffer,
                                                  std::uint32_t count) {
    // The free function is qualified here too, since the member hides its name.
    return quillon::RegisterMemoryRead(registers, {progressCallback, callbackContext}, address, buffer, count);
}

ResultCode DoDudurEreVoz2070x::RegisterMemoryPatch(ICxDevRegIO* registers, std::uint32_t selector,
                                                   std::uint32_t options, const char16_t* path,
                                                   const char* const* lines, std::uint32_t lineCount,
                                                   TransferStatus* status) {
    // Both path and lines go on untouched, so the free function decides which of them supplies the
    // patch.
    return quillon::RegisterMemoryPatch(registers, {progressCallback, callbackContext}, selector, options, path, lines,
                                        lineCount, status);
}

}  // namespace quillon
