# The liblzma tolp links, and what the phase record says of it.
#
# By default the system's shared library, found through pkg-config. With
# -DTOLP_LZMA_SOURCE=PATH (an unpacked xz source tree, for example the one
# scripts/fetch-lzma-source.sh prints) liblzma is built from that tree by this
# build's C compiler with this build's flags and linked statically, so that a
# comparison of compilers or flags measures the code that does the work.
#
# Defines the target tolp_lzma and, for the build-info step, the variables
# tolp_lzma_origin, tolp_lzma_package, tolp_lzma_source, tolp_lzma_compiler,
# tolp_lzma_flags and tolp_lzma_native_arch (empty where they do not apply).
set(TOLP_LZMA_SOURCE "" CACHE PATH "An unpacked xz source tree to build liblzma from (empty: the system's)")

set(tolp_lzma_package "")
set(tolp_lzma_source "")
set(tolp_lzma_compiler "")
set(tolp_lzma_flags "")
set(tolp_lzma_native_arch "")

# What -march=native resolves to for the compiler $compiler, in $var:
# GCC names it in its target help, clang as the cc1 -target-cpu.
function(tolp_native_arch var compiler)
  execute_process(COMMAND "${compiler}" -march=native -Q --help=target
                  OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND out MATCHES "\n[ \t]*-march=[ \t]*([^ \t\n]+)")
    set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND "${compiler}" -march=native -### -c -x c /dev/null -o /dev/null
                  ERROR_VARIABLE out OUTPUT_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND out MATCHES "\"-target-cpu\" \"([^\"]+)\"")
    set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${var} "unknown" PARENT_SCOPE)
  endif()
endfunction()

if(TOLP_LZMA_SOURCE STREQUAL "")
  set(tolp_lzma_origin system)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
  add_library(tolp_lzma INTERFACE)
  target_link_libraries(tolp_lzma INTERFACE PkgConfig::LZMA)
  # The Debian package that holds the shared library the link finds
  # (liblzma5, of this build's architecture), by the file's real path; the
  # dpkg database names some files without the /usr of a merged /usr.
  set(tolp_lzma_so "")
  foreach(lib IN LISTS LZMA_LINK_LIBRARIES)
    if(lib MATCHES "/liblzma\\.so")
      set(tolp_lzma_so "${lib}")
    endif()
  endforeach()
  find_program(tolp_dpkg_query dpkg-query)
  if(tolp_lzma_so AND tolp_dpkg_query)
    file(REAL_PATH "${tolp_lzma_so}" so_file)
    string(REGEX REPLACE "^/usr/" "/" so_short "${so_file}")
    foreach(path IN ITEMS "${so_file}" "${so_short}")
      execute_process(COMMAND "${tolp_dpkg_query}" -S "${path}" OUTPUT_VARIABLE owner
                      ERROR_QUIET RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0 AND owner MATCHES "^([^:, ]+(:[^:, ]+)?): ")
        execute_process(COMMAND "${tolp_dpkg_query}" -W "-f=\${Version}" "${CMAKE_MATCH_1}"
                        OUTPUT_VARIABLE tolp_lzma_package ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        break()
      endif()
    endforeach()
  endif()
  message(STATUS "liblzma: the system's ${LZMA_VERSION} (package ${tolp_lzma_package})")
  return()
endif()

# From source. Every doubt ends the configuration: a build that silently
# took the system's library would measure the wrong code under the right
# name.
set(tolp_lzma_origin source)
get_filename_component(src "${TOLP_LZMA_SOURCE}" ABSOLUTE)
set(api "${src}/src/liblzma/api")
if(NOT EXISTS "${src}/CMakeLists.txt" OR NOT EXISTS "${api}/lzma/version.h")
  message(FATAL_ERROR "TOLP_LZMA_SOURCE=${TOLP_LZMA_SOURCE} is not an unpacked xz source tree "
                      "with a CMake build (CMakeLists.txt, src/liblzma/api/lzma/version.h); "
                      "scripts/fetch-lzma-source.sh prints one")
endif()
if(NOT CMAKE_C_COMPILER_ID STREQUAL CMAKE_CXX_COMPILER_ID
   OR NOT CMAKE_C_COMPILER_VERSION STREQUAL CMAKE_CXX_COMPILER_VERSION)
  message(FATAL_ERROR "liblzma would be built by ${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION} "
                      "and tolp by ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}: give both "
                      "compilers (CC=clang CXX=clang++, CC=gcc CXX=g++)")
endif()
file(STRINGS "${api}/lzma/version.h" version_lines REGEX "^#define LZMA_VERSION_(MAJOR|MINOR|PATCH) ")
set(v "")
foreach(part MAJOR MINOR PATCH)
  if(NOT version_lines MATCHES "LZMA_VERSION_${part} ([0-9]+)")
    message(FATAL_ERROR "${api}/lzma/version.h has no LZMA_VERSION_${part}")
  endif()
  list(APPEND v "${CMAKE_MATCH_1}")
endforeach()
list(JOIN v "." tolp_lzma_version)
# A Debian source tree names its full version in its changelog.
set(tolp_lzma_source "${tolp_lzma_version}")
if(EXISTS "${src}/debian/changelog")
  file(STRINGS "${src}/debian/changelog" first LIMIT_COUNT 1)
  if(first MATCHES "^[^ ]+ \\(([^)]+)\\)")
    set(tolp_lzma_source "${CMAKE_MATCH_1}")
  endif()
endif()

# The C flags follow the C++ ones unless given (CFLAGS or -DCMAKE_C_FLAGS),
# and so do the build type's, unless changed from CMake's default; NDEBUG
# is defined whatever the build type, as in a release build, since
# liblzma's asserts would otherwise stay in the measured code.
string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
set(c_flags "${CMAKE_C_FLAGS}")
if(c_flags STREQUAL "")
  set(c_flags "${CMAKE_CXX_FLAGS}")
endif()
set(c_type_flags "${CMAKE_C_FLAGS_${type}}")
string(STRIP "${c_type_flags}" c_now)
string(STRIP "${CMAKE_C_FLAGS_${type}_INIT}" c_init)
if(c_now STREQUAL c_init)
  set(c_type_flags "${CMAKE_CXX_FLAGS_${type}}")
endif()
set(tolp_lzma_flags "${c_flags} ${c_type_flags}")
if(NOT tolp_lzma_flags MATCHES "(^| )-DNDEBUG( |$)")
  string(APPEND tolp_lzma_flags " -DNDEBUG")
endif()
string(REGEX REPLACE "  +" " " tolp_lzma_flags "${tolp_lzma_flags}")
string(STRIP "${tolp_lzma_flags}" tolp_lzma_flags)
set(tolp_lzma_compiler "${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION}")
if(tolp_lzma_flags MATCHES "-march=native")
  tolp_native_arch(tolp_lzma_native_arch "${CMAKE_C_COMPILER}")
endif()

# xz's own CMake build, in a folder of this build; only the library is
# built, with no install step: xz 5.4.1's installs no liblzma.pc, and
# pkg-config pointed at such a prefix would find the system's library.
include(ExternalProject)
set(bin "${CMAKE_CURRENT_BINARY_DIR}/liblzma-source")
set(lib "${bin}/${CMAKE_STATIC_LIBRARY_PREFIX}lzma${CMAKE_STATIC_LIBRARY_SUFFIX}")
set(pass_through "")
foreach(var CMAKE_TOOLCHAIN_FILE CMAKE_SYSROOT CMAKE_C_COMPILER_TARGET CMAKE_AR CMAKE_RANLIB)
  if(DEFINED ${var} AND NOT "${${var}}" STREQUAL "")
    list(APPEND pass_through "-D${var}=${${var}}")
  endif()
endforeach()
# Under make the library builds through the outer make's job server, so
# that -jN holds for it too.
if(CMAKE_GENERATOR MATCHES "Make")
  set(build_command "$(MAKE)" liblzma)
else()
  set(build_command ${CMAKE_COMMAND} --build "${bin}" --target liblzma)
endif()
ExternalProject_Add(tolp_lzma_build
  SOURCE_DIR "${src}"
  BINARY_DIR "${bin}"
  CMAKE_ARGS
    "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS=${tolp_lzma_flags}"
    -DCMAKE_C_FLAGS_RELEASE=
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_TESTING=OFF
    ${pass_through}
  BUILD_COMMAND ${build_command}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${lib}"
  # Its configure lines go to a log in the build folder, shown on failure.
  LOG_CONFIGURE ON
  LOG_OUTPUT_ON_FAILURE ON)
find_package(Threads REQUIRED)
add_library(tolp_lzma STATIC IMPORTED GLOBAL)
set_target_properties(tolp_lzma PROPERTIES IMPORTED_LOCATION "${lib}")
target_include_directories(tolp_lzma INTERFACE "${api}")
target_link_libraries(tolp_lzma INTERFACE Threads::Threads)
add_dependencies(tolp_lzma tolp_lzma_build)
message(STATUS "liblzma: ${tolp_lzma_source} from ${src}, static, "
               "${tolp_lzma_compiler} ${tolp_lzma_flags}")
