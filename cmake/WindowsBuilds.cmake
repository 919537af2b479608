# The Windows builds as part of the native one: the i686 KENELEC.DLL for
# plants, and an x86_64 set (DLLs, moxhost.exe, Windows-side tests) that runs
# here under Wine.
find_program(KENELEC_MINGW32 i686-w64-mingw32-g++-posix)
find_program(KENELEC_MINGW64 x86_64-w64-mingw32-g++-posix)
if(NOT KENELEC_MINGW32 OR NOT KENELEC_MINGW64)
  message(STATUS "MinGW-w64 not found: no Windows builds (install g++-mingw-w64-i686 g++-mingw-w64-x86-64)")
  set(KENELEC_WINDOWS_BUILT OFF)
  return()
endif()
set(KENELEC_WINDOWS_BUILT ON)

include(ExternalProject)
foreach(arch i686 x86_64)
  # Plants get only the i686 DLL; the x86_64 set adds what runs under Wine.
  set(_win_runs OFF)
  if(arch STREQUAL "x86_64")
    set(_win_runs ON)
  endif()
  ExternalProject_Add(windows-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/windows-${arch}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-${arch}-w64-mingw32.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DKENELEC_WERROR=${KENELEC_WERROR}
      -DKENELEC_TOOLS=${_win_runs}
      -DKENELEC_WIN_TESTS=${_win_runs}
      -DKENELEC_CCACHE=${KENELEC_CCACHE}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD OFF)
endforeach()
set(KENELEC_WIN32_BIN ${CMAKE_BINARY_DIR}/windows-i686/bin)
set(KENELEC_WIN64_BIN ${CMAKE_BINARY_DIR}/windows-x86_64/bin)
