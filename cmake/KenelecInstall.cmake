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
