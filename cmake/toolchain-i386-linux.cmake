# 32-bit x86 Linux, built with this machine's multilib GCC against Debian's
# i386 packages. The programs run here under qemu user-mode emulation, which
# needs no 32-bit kernel support and changes nothing machine-wide; ctest and
# the tests' own launches of moxhost and moxsim go through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)

find_program(KENELEC_QEMU_I386 qemu-i386-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KENELEC_QEMU_I386})
# pkg-config (libmodbus) looks in the i386 directories only, never the
# build machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
