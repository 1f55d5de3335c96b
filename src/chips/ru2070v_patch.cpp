// The EEPROM patch of the RU2070v family.
#include "chips/ru2070v.h"

namespace quillon {

ResultCode DoDudurEreVoz2070x::EepromPatch(std::uint32_t options, const char16_t* path, void* record) {
    return DoDudurEreVozice::EepromPatch(options, path, record);
}

}  // namespace quillon
