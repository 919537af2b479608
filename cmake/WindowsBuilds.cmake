# The Windows builds as part of the native one: the i686 KENELEC.DLL for
# plants, and an x86_64 set (DLLs, moxhost.exe, Windows-side tests) that runs
# here under Wine. The rest of the i686 set, which only the 32-bit Wine run
# needs (tools/wine32), is built by the target windows-i686-tools alone.
find_program(KENELEC_MINGW32 i686-w64-mingw32-g++-posix)
find_program(KENELEC_MINGW64 x86_64-w64-mingw32-g++-posix)
if(NOT KENELEC_MINGW32 OR NOT KENELEC_MINGW64)
  message(STATUS "MinGW-w64 not found: no Windows builds (install g++-mingw-w64-i686 g++-mingw-w64-x86-64)")
  set(KENELEC_WINDOWS_BUILT OFF)
  return()
endif()
set(KENELEC_WINDOWS_BUILT ON)

# Everything the cross builds may compile or read: they are built again when
# one of these files changes (or appears), not on every build.
file(GLOB_RECURSE _win_inputs CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/abi/* ${PROJECT_SOURCE_DIR}/cmake/* ${PROJECT_SOURCE_DIR}/driver/*
  ${PROJECT_SOURCE_DIR}/host/* ${PROJECT_SOURCE_DIR}/include/* ${PROJECT_SOURCE_DIR}/protocol/*
  ${PROJECT_SOURCE_DIR}/serial/* ${PROJECT_SOURCE_DIR}/sim/* ${PROJECT_SOURCE_DIR}/tests/win32/*)
list(APPEND _win_inputs ${PROJECT_SOURCE_DIR}/CMakeLists.txt)

include(ExternalProject)
foreach(arch i686 x86_64)
  # Plants get only the i686 DLL: the default build makes nothing else there.
  if(arch STREQUAL "i686")
    set(_win_targets --target kenelec)
  else()
    set(_win_targets)
  endif()
  ExternalProject_Add(windows-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/windows-${arch}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-${arch}-w64-mingw32.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DKENELEC_WERROR=${KENELEC_WERROR}
      -DKENELEC_TOOLS=ON
      -DKENELEC_WIN_TESTS=ON
      -DKENELEC_CCACHE=${KENELEC_CCACHE}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> ${_win_targets}
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD OFF)
  ExternalProject_Add_StepDependencies(windows-${arch} build ${_win_inputs})
endforeach()
# The rest of the i686 set (moxhost.exe, serial_win32_tests.exe) in the same
# build directory, so the 32-bit Wine run loads the very KENELEC.DLL that
# plants get.
ExternalProject_Add_Step(windows-i686 tools
  COMMENT "Building the rest of the i686 set"
  COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR>
  DEPENDEES build
  DEPENDS ${_win_inputs}
  EXCLUDE_FROM_MAIN ON)
ExternalProject_Add_StepTargets(windows-i686 tools)
set(KENELEC_WIN32_BIN ${CMAKE_BINARY_DIR}/windows-i686/bin)
set(KENELEC_WIN64_BIN ${CMAKE_BINARY_DIR}/windows-x86_64/bin)
