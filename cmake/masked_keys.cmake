# The built-in keys are compiled in masked: XOR with a random pad made once
# per build directory, so the executable never holds their clear text. The
# program rebuilds the clear text at each use and wipes it after.
set(_pad_file ${CMAKE_BINARY_DIR}/generated/key_pad.hex)
if(NOT EXISTS ${_pad_file})
  file(READ /dev/urandom _pad LIMIT 256 HEX)
  file(WRITE ${_pad_file} "${_pad}")
endif()
file(READ ${_pad_file} MEKLO_KEY_PAD_HEX)

# Sets <out_masked> and <out_pad> to C initialiser lists of the bytes of
# `value` XOR the pad from byte `offset`, and of the pad bytes used.
function(meklo_mask_key value offset out_masked out_pad)
  string(HEX "${value}" hex)
  string(LENGTH "${hex}" hex_len)
  math(EXPR last "${hex_len} / 2 - 1")
  set(masked "")
  set(pad "")
  foreach(i RANGE 0 ${last})
    math(EXPR at "${i} * 2")
    math(EXPR pad_at "(${i} + ${offset}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 k)
    string(SUBSTRING "${MEKLO_KEY_PAD_HEX}" ${pad_at} 2 p)
    math(EXPR m "0x${k} ^ 0x${p}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR pv "0x${p}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND masked ${m})
    list(APPEND pad ${pv})
  endforeach()
  list(JOIN masked ", " masked)
  list(JOIN pad ", " pad)
  set(${out_masked} "${masked}" PARENT_SCOPE)
  set(${out_pad} "${pad}" PARENT_SCOPE)
endfunction()

meklo_mask_key("${MEKLO_DATABASE_KEY}" 0 MEKLO_DATABASE_KEY_MASKED MEKLO_DATABASE_KEY_PAD)
meklo_mask_key("${MEKLO_PAYLOAD_KEY}" 64 MEKLO_PAYLOAD_KEY_MASKED MEKLO_PAYLOAD_KEY_PAD)
configure_file(${CMAKE_CURRENT_LIST_DIR}/masked_keys.hpp.in
               ${CMAKE_BINARY_DIR}/generated/meklo/masked_keys.hpp @ONLY)
