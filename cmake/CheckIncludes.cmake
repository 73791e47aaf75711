# A step of the build (cmake/Layers.cmake): checks the includes that the include roots let through but the layers
# forbid, and fails the build naming each.
#   - A public header includes only public headers of its library or of what that links PUBLIC; another include
#     would fail only in the programs that include the header.
#   - Within a library that orders its folders (FOLDER_LAYERS), a file includes only headers of its own folder and of
#     the folders below it: the library's own sources see all of its headers.
#
#   cmake -DLIBRARIES=<build>/include/libraries.cmake -DSOURCE_ROOT=<repository> -P CheckIncludes.cmake
cmake_minimum_required(VERSION 3.25)
include(${LIBRARIES})

# The repository paths a file includes with quotes.
function(quoted_includes file out)
  file(STRINGS ${SOURCE_ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  list(TRANSFORM lines REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1")
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

# The position in `layers` of the folder that holds `path` (relative to the library's folder): the longest folder
# named that is its folder or one above it; -1 when none is.
function(folder_rank layers path out)
  get_filename_component(folder "${path}" DIRECTORY)
  set(rank -1)
  set(matched -1)
  set(index 0)
  foreach(entry IN LISTS layers)
    string(REPLACE "|" ";" side_by_side "${entry}")
    foreach(candidate IN LISTS side_by_side)
      string(LENGTH "${candidate}" length)
      if((folder STREQUAL candidate OR folder MATCHES "^${candidate}/") AND length GREATER matched)
        set(rank ${index})
        set(matched ${length})
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

set(errors "")
foreach(library IN LISTS PARLO_LIBRARIES)
  foreach(header IN LISTS PARLO_${library}_PUBLIC)
    quoted_includes(${header} included)
    foreach(include IN LISTS included)
      if(include MATCHES "^(platform|support|engine|app|tools)/" AND NOT include IN_LIST PARLO_${library}_VISIBLE)
        string(APPEND errors "  ${header}, public in ${library}, includes ${include}: not a public header of "
                             "${library} or of what it links PUBLIC\n")
      endif()
    endforeach()
  endforeach()

  set(layers "${PARLO_${library}_FOLDER_LAYERS}")
  if(NOT layers)
    continue()
  endif()
  set(root ${PARLO_${library}_FOLDER})
  file(GLOB_RECURSE files RELATIVE ${SOURCE_ROOT}/${root} ${SOURCE_ROOT}/${root}/*.h ${SOURCE_ROOT}/${root}/*.cpp)
  foreach(file IN LISTS files)
    folder_rank("${layers}" ${file} rank)
    if(rank LESS 0)
      string(APPEND errors "  ${root}/${file} is in none of the folders ${library} orders (${layers})\n")
      continue()
    endif()
    quoted_includes(${root}/${file} included)
    foreach(include IN LISTS included)
      if(include MATCHES "^${root}/(.*)$")
        folder_rank("${layers}" ${CMAKE_MATCH_1} included_rank)
        if(included_rank GREATER rank)
          list(GET layers ${rank} own)
          list(GET layers ${included_rank} above)
          string(APPEND errors "  ${root}/${file} includes ${include}: ${root}/${above} is above ${root}/${own}\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "The layers are broken:\n${errors}")
endif()
