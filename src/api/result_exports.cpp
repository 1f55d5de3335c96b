// SPDX-License-Identifier: MIT
#include "base/result_codes.h"
#include "quillon/quillon.h"

extern "C" {

QUILLON_API const char* QuillonResultMessage(uint32_t code) { return quillon::ResultMessage(code); }

QUILLON_API const char* QuillonGetVersion(void) { return QUILLON_VERSION_STRING; }

}  // extern "C"
