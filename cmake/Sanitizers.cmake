# Sanitizer flags for the whole build, chosen by PARLO_SANITIZER. Line tables (-g1) are all a sanitizer
# report needs, and full debug information nearly doubles the build time. The sanitizer presets optimise at
# -O1: a quarter less build time than -O2, and the sanitizers' own checks dominate the run time either way.
if(PARLO_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
elseif(PARLO_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
elseif(PARLO_SANITIZER STREQUAL "fuzz")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz build needs clang (libFuzzer); configure with CXX=clang++ CC=clang")
  endif()
  # Coverage feedback for every library; the fuzz drivers alone link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fsanitize-ignorelist=${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/ubsan-ignorelist.txt
                      -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT PARLO_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown PARLO_SANITIZER '${PARLO_SANITIZER}'")
endif()
