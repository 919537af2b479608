# Settings shared by every piece that goes into the driver library: it runs
# inside someone else's process, so no exceptions, no RTTI, nothing exported
# but its entry point.
function(kenelec_driver_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Makes the headers under <dir> (e.g. "serial") reachable as "<dir>/..." for
# the target and whatever links it, and for nothing else: the direction of
# the layers is then the direction of target_link_libraries.
function(kenelec_expose_headers target dir)
  set(_root ${CMAKE_BINARY_DIR}/layer_headers/${target})
  get_filename_component(_parent ${_root}/${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  if(NOT EXISTS ${_root}/${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${_root}/${dir} SYMBOLIC)
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${_root})
  else()
    target_include_directories(${target} PUBLIC ${_root})
  endif()
endfunction()
