# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and Debian's arm64 libraries installed through
# multiarch (dpkg --add-architecture arm64; liblzma-dev:arm64 and, for the
# tests, libgtest-dev:arm64, libgmock-dev:arm64, libssl-dev:arm64):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The libraries, their CMake packages and their pkg-config files are looked
# for in the arm64 multiarch folders only, never in the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads only the arm64 .pc files (PKG_CONFIG_LIBDIR replaces its
# default folders, which are the host's).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# With user-mode emulation on the host, ctest and GoogleTest's test
# discovery run the arm64 programs through it. QEMU_CPU picks the CPU model
# (qemu's default is its "max" model, with every extension it emulates).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TOLP_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(TOLP_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TOLP_QEMU_AARCH64}")
  endif()
endif()
