# Build for 32-bit x86 Linux with Debian's cross compiler
# (g++-i686-linux-gnu) and Debian's i386 libraries installed through
# multiarch (dpkg --add-architecture i386; liblzma-dev:i386 and, for the
# tests, libgtest-dev:i386, libgmock-dev:i386, libssl-dev:i386):
#
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
#
# An x86-64 kernel runs the programs natively, so ctest needs no emulator.
# The libraries, their CMake packages and their pkg-config files are looked
# for in the i386 multiarch folders only, never in the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# pkg-config reads only the i386 .pc files (PKG_CONFIG_LIBDIR replaces its
# default folders, which are the host's).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
