# The layers, one way down: app and tools -> engine -> support -> platform. A library sees a header only through
# the include roots of the libraries it links, which the build folder holds (include/<library>/):
#   public/   its public headers, each a link to the source, given to whatever links the library;
#   private/  its whole folder, given to its own sources only.
# Nothing includes from the repository root itself, so an include of a layer above, of a library not linked, or of
# another library's private header finds no file and does not build. Includes keep their paths from the repository
# root ("platform/ml/Model.h"); the roots only decide which of them can be found. What the roots cannot see, a step of
# the build checks (cmake/CheckIncludes.cmake): public headers that include private ones, and a library's own folders
# that include a folder above them.
set(PARLO_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)
# A library links only libraries of its own rank or below.
set(PARLO_LAYER_RANK_platform 0)
set(PARLO_LAYER_RANK_support 1)
set(PARLO_LAYER_RANK_engine 2)
set(PARLO_LAYER_RANK_app 3)
set(PARLO_LAYER_RANK_tools 3)

# parlo_library(<name> LAYER <layer> [SOURCES <file>...] PUBLIC_HEADERS <header>... | ALL_HEADERS_PUBLIC
#               [FOLDER_LAYERS <folder>...])
#   A static library of the sources in the current folder (paths relative to it) whose public headers are those
#   named, or every header of the folder and its subfolders with ALL_HEADERS_PUBLIC. Its links are added as usual
#   with target_link_libraries; a dependency whose headers its public headers include is linked PUBLIC.
#   FOLDER_LAYERS orders the library's own folders from the bottom up ("a|b" for folders side by side; a folder
#   holds its subfolders that are not named): a file includes only its own folder's headers and those below.
function(parlo_library name)
  parlo_layered_target(${name} LIBRARY ${ARGN})
endfunction()

# parlo_program(<name> LAYER <layer> SOURCES <file>...): a program whose sources include the headers of their own
# folder through a private root, as a library's do.
function(parlo_program name)
  parlo_layered_target(${name} PROGRAM ${ARGN})
endfunction()

function(parlo_layered_target name kind)
  cmake_parse_arguments(L "ALL_HEADERS_PUBLIC" "LAYER" "SOURCES;PUBLIC_HEADERS;FOLDER_LAYERS" ${ARGN})
  if(NOT DEFINED PARLO_LAYER_RANK_${L_LAYER})
    message(FATAL_ERROR "parlo_library(${name}): LAYER must be platform, support, engine, app or tools")
  endif()
  if(L_ALL_HEADERS_PUBLIC)
    file(GLOB_RECURSE L_PUBLIC_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  if(kind STREQUAL "PROGRAM")
    add_executable(${name} ${L_SOURCES})
  else()
    add_library(${name} ${L_SOURCES})
  endif()
  file(RELATIVE_PATH folder ${PARLO_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PARLO_INCLUDE_ROOTS}/${name})
  # Made anew at every configure, so that a header made private or removed leaves no link behind.
  file(REMOVE_RECURSE ${root})
  get_filename_component(parent ${root}/private/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/private/${folder} SYMBOLIC)
  set(public "")
  foreach(header IN LISTS L_PUBLIC_HEADERS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "parlo_library(${name}): no public header ${folder}/${header}")
    endif()
    if(kind STREQUAL "PROGRAM")
      message(FATAL_ERROR "parlo_program(${name}): a program has no public headers")
    endif()
    get_filename_component(parent ${root}/public/${folder}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/public/${folder}/${header} SYMBOLIC)
    list(APPEND public ${folder}/${header})
  endforeach()
  if(kind STREQUAL "PROGRAM")
    target_include_directories(${name} PRIVATE ${root}/private)
  else()
    target_include_directories(${name} INTERFACE ${root}/public PRIVATE ${root}/private)
  endif()
  set_target_properties(${name} PROPERTIES PARLO_LAYER ${L_LAYER} PARLO_PUBLIC_HEADERS "${public}"
                                           PARLO_FOLDER ${folder} PARLO_FOLDER_LAYERS "${L_FOLDER_LAYERS}"
                                           UNITY_BUILD ${PARLO_UNITY_LIBRARIES} UNITY_BUILD_BATCH_SIZE 8)
  set_property(GLOBAL APPEND PROPERTY PARLO_LIBRARIES ${name})
endfunction()

# parlo_private_headers(<target> <library>...): lets the target's sources include every header of these libraries,
# private ones too, as the libraries' own sources do (with the headers of what they link). For the tests of a
# library, and for what writes a library's own file formats.
function(parlo_private_headers target)
  foreach(library IN LISTS ARGN)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

# The libraries whose headers the target's public headers may include: itself and, transitively, what it links
# PUBLIC or INTERFACE (a static library's PRIVATE links show up as $<LINK_ONLY:...> and pass no headers on).
function(parlo_interface_closure target out)
  set(closure ${target})
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(TARGET ${link} AND NOT link IN_LIST closure)
        list(APPEND closure ${link})
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# Once every library is defined: stops configuring when a library links one of a higher layer, and sets up the
# build step that checks the includes the roots cannot (cmake/CheckIncludes.cmake). That step runs before any
# library compiles, and again whenever a header or source it reads changes.
function(parlo_check_layers)
  get_property(libraries GLOBAL PROPERTY PARLO_LIBRARIES)
  set(errors "")
  set(manifest "")
  set(checked_files "")
  foreach(library IN LISTS libraries)
    get_target_property(layer ${library} PARLO_LAYER)
    get_target_property(links ${library} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(TARGET ${link} AND link IN_LIST libraries)
        get_target_property(linked_layer ${link} PARLO_LAYER)
        if(PARLO_LAYER_RANK_${linked_layer} GREATER PARLO_LAYER_RANK_${layer})
          string(APPEND errors "  ${library} (${layer}) links ${link}, a layer above (${linked_layer})\n")
        endif()
      endif()
    endforeach()
    # The headers its public headers may include: the public ones of what it passes on to its users.
    parlo_interface_closure(${library} closure)
    set(visible "")
    foreach(reached IN LISTS closure)
      if(reached IN_LIST libraries)
        get_target_property(headers ${reached} PARLO_PUBLIC_HEADERS)
        list(APPEND visible ${headers})
      endif()
    endforeach()
    get_target_property(public ${library} PARLO_PUBLIC_HEADERS)
    get_target_property(folder ${library} PARLO_FOLDER)
    get_target_property(folder_layers ${library} PARLO_FOLDER_LAYERS)
    string(APPEND manifest "list(APPEND PARLO_LIBRARIES ${library})\n"
                           "set(PARLO_${library}_PUBLIC \"${public}\")\n"
                           "set(PARLO_${library}_VISIBLE \"${visible}\")\n"
                           "set(PARLO_${library}_FOLDER \"${folder}\")\n"
                           "set(PARLO_${library}_FOLDER_LAYERS \"${folder_layers}\")\n")
    list(TRANSFORM public PREPEND ${PARLO_SOURCE_ROOT}/)
    list(APPEND checked_files ${public})
    if(folder_layers)
      file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PARLO_SOURCE_ROOT}/${folder}/*.h ${PARLO_SOURCE_ROOT}/${folder}/*.cpp)
      list(APPEND checked_files ${files})
    endif()
  endforeach()
  if(errors)
    message(FATAL_ERROR "The layers are broken:\n${errors}")
  endif()
  set(manifest_file ${PARLO_INCLUDE_ROOTS}/libraries.cmake)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}" @ONLY)
  set(stamp ${PARLO_INCLUDE_ROOTS}/includes-checked)
  list(REMOVE_DUPLICATES checked_files)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIBRARIES=${manifest_file} -DSOURCE_ROOT=${PARLO_SOURCE_ROOT}
            -P ${PARLO_SOURCE_ROOT}/cmake/CheckIncludes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${manifest_file} ${PARLO_SOURCE_ROOT}/cmake/CheckIncludes.cmake ${checked_files}
    COMMENT "Checking the includes of the layers"
    VERBATIM)
  add_custom_target(parlo_includes DEPENDS ${stamp})
  foreach(library IN LISTS libraries)
    add_dependencies(${library} parlo_includes)
  endforeach()
endfunction()

# Headers of the tests (fixtures, scripted stages, test hubs) and of the benchmarks, as "tests/..." and "bench/...",
# for test and benchmark programs and their helper libraries.
set(PARLO_TEST_INCLUDE_ROOT ${PARLO_INCLUDE_ROOTS}/tests)
file(REMOVE_RECURSE ${PARLO_TEST_INCLUDE_ROOT})
file(MAKE_DIRECTORY ${PARLO_TEST_INCLUDE_ROOT})
file(CREATE_LINK ${PARLO_SOURCE_ROOT}/tests ${PARLO_TEST_INCLUDE_ROOT}/tests SYMBOLIC)
file(CREATE_LINK ${PARLO_SOURCE_ROOT}/bench ${PARLO_TEST_INCLUDE_ROOT}/bench SYMBOLIC)
