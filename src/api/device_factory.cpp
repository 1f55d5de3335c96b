#include "api/device_factory.h"

#include <new>

#include "cape/va20805.h"
#include "chips/vu20562.h"
#include "chips/zo2076v.h"
#include "hid/device_base.h"

namespace quillon {

IDoDudurEreVoz* CreateDeviceObject(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record) {
    if (type < 0 || static_cast<std::uint32_t>(type) >= kDeviceTypeCount) return nullptr;
    if (type == kDeviceTypeVA20805) return new (std::nothrow) DoDudurEreVoz20805(type, flags, record);
    if (type == 0) return new (std::nothrow) DoDudurEreVoz20562(type, flags, record);
    if (type == 3) return new (std::nothrow) DoDudurEreVoz2076x(type, flags, record);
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
