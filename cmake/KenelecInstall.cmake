# cmake --install: the programs in bin, the driver and the korvex stand-in
# beside them (Windows) or in the library directory (elsewhere). An installed
# moxhost finds both from where it lies: the stand-in through its RUNPATH,
# the driver by looking beside itself and in that library directory.
include(GNUInstallDirs)
file(RELATIVE_PATH _kenelec_libdir_from_bindir /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

if(NOT WIN32)
  set_target_properties(moxhost PROPERTIES INSTALL_RPATH "$ORIGIN/${_kenelec_libdir_from_bindir}")
  # The driver asks for the stand-in it was linked with; a host loads its own first.
  set_target_properties(kenelec PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

set(_kenelec_installed kenelec korvex moxhost)
if(TARGET moxsim)
  list(APPEND _kenelec_installed moxsim)
endif()
install(TARGETS ${_kenelec_installed}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The example plant file and simulator configurations under share/kenelec/examples;
# the systemd unit for `moxhost serve` and the udev rule example beside them. The unit's
# ExecStart names the moxhost installed here, so it is written at install
# time, when `cmake --install --prefix` has fixed the prefix.
if(NOT WIN32)
  set(_kenelec_share ${CMAKE_INSTALL_DATADIR}/kenelec)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${_kenelec_share}/examples PATTERN systemd EXCLUDE)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/systemd/99-kenelec-ports.rules DESTINATION ${_kenelec_share}/udev)
  install(CODE "set(_kenelec_unit_source \"${PROJECT_SOURCE_DIR}/examples/systemd/moxhost-serve.service\")
    set(_kenelec_bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(_kenelec_unit_dir \"${_kenelec_share}/systemd\")")
  install(CODE [[
    cmake_path(ABSOLUTE_PATH _kenelec_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
    cmake_path(ABSOLUTE_PATH _kenelec_unit_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
    file(READ "${_kenelec_unit_source}" _kenelec_unit)
    set(_kenelec_exec_start "\nExecStart=[^ \n]*/moxhost ")
    if(NOT _kenelec_unit MATCHES "${_kenelec_exec_start}")
      message(FATAL_ERROR "${_kenelec_unit_source}: no ExecStart=.../moxhost line")
    endif()
    string(REGEX REPLACE "${_kenelec_exec_start}" "\nExecStart=${_kenelec_bindir}/moxhost " _kenelec_unit
      "${_kenelec_unit}")
    set(_kenelec_unit_path "$ENV{DESTDIR}${_kenelec_unit_dir}/moxhost-serve.service")
    message(STATUS "Installing: ${_kenelec_unit_path}")
    file(WRITE "${_kenelec_unit_path}" "${_kenelec_unit}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_kenelec_unit_path}")
  ]])
endif()
