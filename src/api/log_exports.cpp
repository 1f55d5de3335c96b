// SPDX-License-Identifier: MIT
#include "base/log.h"
#include "quillon/quillon.h"

extern "C" {

QUILLON_API void QuillonSetLogCallbacks(QuillonLogCallback trace, uintptr_t traceContext, QuillonLogCallback error,
                                        uintptr_t errorContext) {
    quillon::SetLogCallbacks(trace, traceContext, error, errorContext);
}

QUILLON_API uint32_t QuillonSetLogMask(uint32_t mask) { return quillon::SetLogMask(mask); }

}  // extern "C"
