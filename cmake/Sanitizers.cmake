# SPDX-License-Identifier: MIT
# QUILLON_SANITIZE=address: AddressSanitizer with UndefinedBehaviorSanitizer (LeakSanitizer included);
# QUILLON_SANITIZE=thread: ThreadSanitizer. Applies to every target of the build.
if(QUILLON_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUILLON_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUILLON_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLON_SANITIZE must be '', 'address' or 'thread'")
endif()

# Fuzzing builds instrument the whole library for coverage; the fuzzers add libFuzzer's main.
# Undefined behaviour stops the run, as in the sanitizer suite: a recovered report would neither
# end a fuzz run nor fail it.
if(QUILLON_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
