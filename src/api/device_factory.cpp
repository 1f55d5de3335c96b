// SPDX-License-Identifier: MIT
#include "api/device_factory.h"

#include <new>

#include "cape/va20805.h"
#include "chips/ru2070v.h"
#include "chips/vu20562.h"
#include "chips/zo2076v.h"
#include "hid/device_base.h"

namespace quillon {

IDoDudurEreVoz* CreateDeviceObject(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record) {
    if (type < 0 || static_cast<std::uint32_t>(type) >= kDeviceTypeCount) return nullptr;
    switch (type) {
        // The nothrow form turns a lack of memory into a null result, which goes to the caller as
        // it is. The named constant must differ from 0 to 7, or the switch does not compile.
        case kDeviceTypeVA20805: return new (std::nothrow) DoDudurEreVoz20805(type, flags, record);
        case 0: return new (std::nothrow) DoDudurEreVoz20562(type, flags, record);
        case 1: return new (std::nothrow) DoDudurEreVoz2070x(type, flags, record);
        case 2: return new (std::nothrow) DoDudurEreVoz2077x(type, flags, record);
        case 3: return new (std::nothrow) DoDudurEreVoz2076x(type, flags, record);
        case 4: return new (std::nothrow) DoDudurEreVoz2085x(type, flags, record);
        case 5: return new (std::nothrow) DoDudurEreVoz2089x(type, flags, record);
        case 6: return new (std::nothrow) DoDudurEreVoz2198x(type, flags, record);
        case 7: return new (std::nothrow) DoDudurEreVoz2098x(type, flags, record);
        default: break;
    }
    // A family without a class of its own is served by the base class.
    auto* device = new (std::nothrow) DoDudurEreVozice();
    if (!device) return nullptr;
    if (device->InitFromInterfaceInfo(type, flags, record) != kOk) {
        // Nothing of the record was taken over.
        device->Destroy(kDestroyDelete);
        return nullptr;
    }
    return device;
}

}  // namespace quillon
