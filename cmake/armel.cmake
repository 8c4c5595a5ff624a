# Cross build for 32-bit ARM from ARMv6 on (Raspberry Pi 1, Zero and every
# later board), with Debian's armel cross compiler (g++-arm-linux-gnueabi):
#   cmake -S . -B build-armel --toolchain cmake/armel.cmake
#
# Debian's armel compiler defaults to ARMv5TE, soft float, and its C and C++
# libraries (libc.a, libstdc++.a, libgcc.a) are built the same way: ARMv5TE
# code, no floating-point instructions, arguments passed in core registers.
# That code runs on ARMv6, which armhf's ARMv7 code does not. The tool's own
# code is built for ARMv6 (-march=armv6), the Pi 1's architecture and no
# later one, tuned for its core (-mtune=arm1176jzf-s), in ARM state like the
# libraries (-marm). It keeps the libraries' soft-float ABI (-mfloat-abi=soft):
# hard float cannot link with them, and the tool does no floating point, so
# VFP instructions (softfp with -mfpu=vfp) would buy nothing; without them
# the binary needs no VFP unit at all.
#
# Every executable is linked statically, so that the binary needs nothing
# from the board's libraries and qemu-user needs no ARM system root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv6 -mtune=arm1176jzf-s -marm -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -mtune=arm1176jzf-s -marm -mfloat-abi=soft")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Headers, libraries and packages from the armel tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run under qemu-user on an ARM1176 core, the Pi 1's, so that an
# instruction newer than ARMv6 kills them as it would kill the tool on the board.
# Debian's qemu-user names it qemu-arm, qemu-user-static qemu-arm-static.
# Only the tests run under it: a build without them (a package's) needs no
# emulator, and tests/CMakeLists.txt stops a build of the tests that has none.
find_program(UART_SETUP_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(UART_SETUP_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UART_SETUP_QEMU_ARM} -cpu arm1176)
endif()
