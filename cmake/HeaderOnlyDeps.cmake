# The host tools' libraries as header-only targets for cross builds: only
# their own include directories are exposed, never the build machine's C
# library headers.
set(_hdr ${CMAKE_BINARY_DIR}/third_party_headers)
file(MAKE_DIRECTORY ${_hdr})
foreach(dir fmt CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: install libfmt-dev, libcli11-dev, nlohmann-json3-dev")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${_hdr}/${dir} SYMBOLIC)
endforeach()

add_library(fmt_header_only INTERFACE)
target_include_directories(fmt_header_only SYSTEM INTERFACE ${_hdr})
target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS fmt_header_only)

add_library(cli11_header_only INTERFACE)
target_include_directories(cli11_header_only SYSTEM INTERFACE ${_hdr})
add_library(CLI11::CLI11 ALIAS cli11_header_only)

add_library(nlohmann_header_only INTERFACE)
target_include_directories(nlohmann_header_only SYSTEM INTERFACE ${_hdr})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_header_only)
