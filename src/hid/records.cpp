#include "hid/records.h"

namespace quillon {

void CloseInterfaceInfo(HidInterfaceInfo& record) {
    os::Os& os = os::Current();
    delete[] record.devicePath;
    for (os::Handle h : {record.queryHandle, record.writeHandle, record.readHandle, record.event, record.mutex})
        if (h != os::kInvalidHandle) os.CloseHandle(h);
    record = HidInterfaceInfo{};
}

}  // namespace quillon
