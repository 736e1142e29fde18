# The trained zstd dictionary of the entry blobs, carried inside the library.
# A build may point at another asset of the same format; its SHA-256 must be
# given with it, and is checked whenever the asset changes.
set(MEKLO_TRAINED_DICT "" CACHE FILEPATH
    "zstd dictionary of the entry blobs (262144 bytes, dictionary ID 16874535); empty: ours")
set(MEKLO_TRAINED_DICT_SHA256 "" CACHE STRING "SHA-256 of MEKLO_TRAINED_DICT; required with it")
# Ours, made by train_dict.sh. The server's own asset has the digest
# 313c0a76f453d96c4fe96ed2be73e957aa55d27e5d3440bdedf094e258675e3d.
set(_meklo_dict_ours_sha256 "0c2f94682baf96f137cf64538a5752895ee91e0eb55690e3a4968b2cf1562db7")
if(MEKLO_TRAINED_DICT)
  set(_meklo_dict "${MEKLO_TRAINED_DICT}")
  set(_meklo_dict_sha256 "${MEKLO_TRAINED_DICT_SHA256}")
else()
  set(_meklo_dict "${CMAKE_CURRENT_LIST_DIR}/trained_dict.zdict")
  set(_meklo_dict_sha256 "${_meklo_dict_ours_sha256}")
endif()

if(NOT EXISTS "${_meklo_dict}")
  message(FATAL_ERROR "MEKLO_TRAINED_DICT: no file at ${_meklo_dict}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_meklo_dict}")
file(SHA256 "${_meklo_dict}" _meklo_dict_digest)
if(NOT _meklo_dict_digest STREQUAL _meklo_dict_sha256)
  message(FATAL_ERROR "MEKLO_TRAINED_DICT ${_meklo_dict} has SHA-256 ${_meklo_dict_digest}, "
                      "expected ${_meklo_dict_sha256}")
endif()
file(SIZE "${_meklo_dict}" _meklo_dict_size)
# The zstd dictionary magic EC30A437 and the ID 16874535, both little-endian.
file(READ "${_meklo_dict}" _meklo_dict_head LIMIT 8 HEX)
if(NOT _meklo_dict_size EQUAL 262144 OR NOT _meklo_dict_head STREQUAL "37a430ec277c0101")
  message(FATAL_ERROR "MEKLO_TRAINED_DICT is not a 262144-byte zstd dictionary with ID 16874535")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/trained_dict.cpp.in
               ${CMAKE_BINARY_DIR}/generated/kavren/trained_dict.cpp @ONLY)
target_sources(kavren PRIVATE ${CMAKE_BINARY_DIR}/generated/kavren/trained_dict.cpp)
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/kavren/trained_dict.cpp PROPERTIES
                            OBJECT_DEPENDS "${_meklo_dict}")
