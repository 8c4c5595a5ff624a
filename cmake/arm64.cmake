# Cross build for 64-bit ARM (Raspberry Pi 3, 4, 5, Zero 2 W, 2 v1.2 under a
# 64-bit kernel), with Debian's arm64 cross compiler (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 --toolchain cmake/arm64.cmake
#
# The compiler's default, ARMv8-A, is what the oldest of these boards (the
# Cortex-A53 of the Pi 3) has, so no architecture flag is given. Every
# executable is linked statically, so that the binary needs nothing from the
# board's libraries and qemu-user needs no ARM system root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Headers, libraries and packages from the arm64 tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's qemu-user names it qemu-aarch64, qemu-user-static qemu-aarch64-static.
# Only the tests run under it: a build without them (a package's) needs no
# emulator, and tests/CMakeLists.txt stops a build of the tests that has none.
find_program(UART_SETUP_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(UART_SETUP_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UART_SETUP_QEMU_AARCH64})
endif()
