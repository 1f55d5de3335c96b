// SPDX-License-Identifier: MIT
#include "hid/records.h"

namespace quillon {

// Device type, flags, path and handles are left untouched, so values already stored there survive
// the call.
void FillInterfaceInfo(HidInterfaceInfo& record, const os::HidAttributes& attributes, const os::HidCaps& caps) {
    record.vendorId = attributes.vendorId;
    record.productId = attributes.productId;
    record.versionNumber = attributes.versionNumber;
    record.usagePage = caps.usagePage;
    record.usage = caps.usage;
    record.featureReportLength = caps.featureReportByteLength;
    record.inputReportLength = caps.inputReportByteLength;
    record.outputReportLength = caps.outputReportByteLength;
    record.linkCollectionNodes = caps.numberLinkCollectionNodes;
    record.inputButtonCaps = caps.numberInputButtonCaps;
    record.inputValueCaps = caps.numberInputValueCaps;
    record.inputDataIndices = caps.numberInputDataIndices;
    record.outputButtonCaps = caps.numberOutputButtonCaps;
    record.outputValueCaps = caps.numberOutputValueCaps;
    record.outputDataIndices = caps.numberOutputDataIndices;
    record.featureButtonCaps = caps.numberFeatureButtonCaps;
    record.featureValueCaps = caps.numberFeatureValueCaps;
    record.featureDataIndices = caps.numberFeatureDataIndices;
}

void CloseInterfaceInfo(HidInterfaceInfo& record) {
    os::Os& os = os::Current();
    delete[] record.devicePath;
    // Fields that were never opened still hold kInvalidHandle and are skipped, so a partly opened
    // record can be closed too.
    for (os::Handle h : {record.queryHandle, record.writeHandle, record.readHandle, record.event, record.mutex})
        if (h != os::kInvalidHandle) os.CloseHandle(h);
    // The reset makes a second close of this record harmless, but copies made earlier keep the
    // stale path and handles.
    record = HidInterfaceInfo{};
}

}  // namespace quillon
