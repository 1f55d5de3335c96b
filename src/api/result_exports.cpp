// SPDX-License-Identifier: MIT
#include "base/result_codes.h"
#include "quillon/quillon.h"

extern "C" {

QUILLON_API const char* QuillonResultMessage(uint32_t code) { return quillon::ResultMessage(code); }

}  // extern "C"
