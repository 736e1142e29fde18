# A release build talks only to https addresses of real hosts: plain http or a
# loopback address would send bearer tokens in the clear, or let a process on
# the machine serve the update feed. Also run with -P by the tests.
foreach(_name MEKLO_API_BASE MEKLO_WEB_BASE MEKLO_UPDATE_ENDPOINT MEKLO_SOUND_ORIGIN)
  set(_address "${${_name}}")
  if(MEKLO_RELEASE)
    string(TOLOWER "${_address}" _lower)
    if(NOT _lower MATCHES "^https://")
      message(FATAL_ERROR "MEKLO_RELEASE needs an https address in ${_name}, not \"${_address}\"")
    endif()
    if(_lower MATCHES "^https://(localhost|127\\.[0-9.]+|\\[::1\\]|0\\.0\\.0\\.0)([:/]|$)")
      message(FATAL_ERROR "MEKLO_RELEASE needs an address of a real host in ${_name}, not \"${_address}\"")
    endif()
  endif()
endforeach()
# Development builds let MEKLO_API_BASE, MEKLO_WEB_BASE and MEKLO_UPDATE_ENDPOINT
# in the environment move the addresses to a development server (and the
# other development-only variables of build_settings.hpp.in shorten what
# tests wait for); a release build ignores them.
if(MEKLO_RELEASE)
  set(MEKLO_ADDRESS_OVERRIDES_ALLOWED false)
else()
  set(MEKLO_ADDRESS_OVERRIDES_ALLOWED true)
endif()
