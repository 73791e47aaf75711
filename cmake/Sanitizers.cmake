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
elseif(NOT PARLO_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown PARLO_SANITIZER '${PARLO_SANITIZER}'")
endif()
