# Writes OUT, a header naming the build: the source tree's commit at build
# time, the compiler and its flags. Run at every build (cmake -P); the header
# is replaced only when its text changes, so an unchanged tree rebuilds
# nothing.
#
# -DSRC=source folder -DOUT=header -DCOMPILER=text -DFLAGS=text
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

c_string(describe_c "${describe}")
c_string(commit_c "${commit}")
c_string(compiler_c "${COMPILER}")
c_string(flags_c "${FLAGS}")
file(WRITE "${OUT}.new"
  "// Written by cmake/tolp_build_info.cmake at build time.\n"
  "#define TOLP_BUILD_VERSION ${describe_c}\n"
  "#define TOLP_BUILD_COMMIT ${commit_c}\n"
  "#define TOLP_BUILD_COMPILER ${compiler_c}\n"
  "#define TOLP_BUILD_FLAGS ${flags_c}\n")
configure_file("${OUT}.new" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.new")
