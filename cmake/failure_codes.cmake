# The codes a failure carries to the page (a command's, the dictionary
# status's): one file that the page imports and this header is made from.
set(MEKLO_FAILURE_CODES ${CMAKE_SOURCE_DIR}/apps/desktop/src/bridge/failureCodes.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MEKLO_FAILURE_CODES})
file(READ ${MEKLO_FAILURE_CODES} _codes)
string(JSON _count LENGTH "${_codes}")
math(EXPR _last "${_count} - 1")
set(MEKLO_FAILURE_CODE_CONSTANTS "")
foreach(i RANGE ${_last})
  string(JSON _code MEMBER "${_codes}" ${i})
  string(TOUPPER "${_code}" _name)
  string(APPEND MEKLO_FAILURE_CODE_CONSTANTS "inline constexpr std::string_view ${_name} = \"${_code}\";\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/failure_codes.hpp.in ${CMAKE_BINARY_DIR}/generated/meklo/failure_codes.hpp @ONLY)

