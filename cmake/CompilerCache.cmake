# Compiles through ccache when it is installed and no launcher was given.
# Paths under the source tree are hashed relative to it and debug info names
# them relatively, so a fresh clone in another directory, as CI makes, still
# hits the cache.
if(NOT KENELEC_CCACHE OR CMAKE_CXX_COMPILER_LAUNCHER)
  return()
endif()
find_program(KENELEC_CCACHE_PROGRAM ccache)
if(NOT KENELEC_CCACHE_PROGRAM)
  return()
endif()
set(_ccache env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${KENELEC_CCACHE_PROGRAM})
set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
