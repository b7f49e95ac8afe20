# Warnings on our own code only; third-party headers come in as SYSTEM. They are
# errors where the project's scripts and CI ask (ZV_WERROR), never in a user's or
# a distribution's build, where a newer compiler's new warning must not stop it.
function(zv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(ZV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 at -O3 reports overlapping copies inside std::string that cannot happen
  # (GCC bug 105329), in code that only concatenates strings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# A static library of one area of src/, reachable as zv::<name>.
function(zv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zv_${name} STATIC ${ARG_SOURCES})
  add_library(zv::${name} ALIAS zv_${name})
  target_include_directories(zv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zv_${name} PUBLIC ${ARG_DEPS})
  zv_warnings(zv_${name})
endfunction()
