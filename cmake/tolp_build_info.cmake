# Writes OUT, a header naming the build: the source tree's commit at build
# time, the compiler and its flags, and the liblzma linked. Run at every
# build (cmake -P); the header is replaced only when its text changes, so an
# unchanged tree rebuilds nothing.
#
# -DSRC=source folder -DOUT=header -DCOMPILER=text -DFLAGS=text
# -DLZMA_ORIGIN=system|source and -DLZMA_PACKAGE, -DLZMA_SOURCE,
# -DLZMA_COMPILER, -DLZMA_FLAGS, -DLZMA_NATIVE_ARCH: text, empty where the
# fact does not apply (nullptr in the header)
find_package(Git QUIET)
set(describe "unknown")
set(commit "unknown")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(describe "${out}")
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" rev-parse HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(commit "${out}")
  endif()
endif()

function(c_string var text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REGEX REPLACE "  +" " " text "${text}")
  string(STRIP "${text}" text)
  set(${var} "\"${text}\"" PARENT_SCOPE)
endfunction()

# A C string, or nullptr for an empty text.
function(c_string_or_null var text)
  if(text STREQUAL "")
    set(${var} "nullptr" PARENT_SCOPE)
  else()
    c_string(out "${text}")
    set(${var} "${out}" PARENT_SCOPE)
  endif()
endfunction()

c_string(describe_c "${describe}")
c_string(commit_c "${commit}")
c_string(compiler_c "${COMPILER}")
c_string(flags_c "${FLAGS}")
foreach(fact ORIGIN PACKAGE SOURCE COMPILER FLAGS NATIVE_ARCH)
  c_string_or_null(lzma_${fact} "${LZMA_${fact}}")
endforeach()
set(text
  "// Written by cmake/tolp_build_info.cmake at build time.\n"
  "#define TOLP_BUILD_VERSION ${describe_c}\n"
  "#define TOLP_BUILD_COMMIT ${commit_c}\n"
  "#define TOLP_BUILD_COMPILER ${compiler_c}\n"
  "#define TOLP_BUILD_FLAGS ${flags_c}\n"
  "#define TOLP_LZMA_ORIGIN ${lzma_ORIGIN}\n"
  "#define TOLP_LZMA_PACKAGE ${lzma_PACKAGE}\n"
  "#define TOLP_LZMA_SOURCE ${lzma_SOURCE}\n"
  "#define TOLP_LZMA_COMPILER ${lzma_COMPILER}\n"
  "#define TOLP_LZMA_FLAGS ${lzma_FLAGS}\n"
  "#define TOLP_LZMA_NATIVE_ARCH ${lzma_NATIVE_ARCH}\n")
string(CONCAT text ${text})

# Two builds of one folder may run this at once (two reports started
# together): each writes a file of its own and renames it over the header,
# which replaces it whole, so neither reads the other's half-written file.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  string(RANDOM LENGTH 16 tag)
  file(WRITE "${OUT}.${tag}" "${text}")
  file(RENAME "${OUT}.${tag}" "${OUT}")
endif()
