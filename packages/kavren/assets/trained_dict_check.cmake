# Checks the trained zstd dictionary of the entry blobs; also runs on its own
# (cmake -D_meklo_dict=... -D_meklo_dict_sha256=... -D_meklo_dict_id_hex=...
# [-DMEKLO_RELEASE=ON] -P trained_dict_check.cmake).
#   _meklo_dict         the asset
#   _meklo_dict_sha256  its expected SHA-256
#   _meklo_dict_id_hex  its dictionary ID as the four little-endian bytes in hex
# The server compresses the artifact's blobs with its own asset; a release
# must carry exactly that one.
set(_meklo_server_dict_sha256 "313c0a76f453d96c4fe96ed2be73e957aa55d27e5d3440bdedf094e258675e3d")

if(NOT EXISTS "${_meklo_dict}")
  message(FATAL_ERROR "MEKLO_TRAINED_DICT: no file at ${_meklo_dict}")
endif()
file(SHA256 "${_meklo_dict}" _meklo_dict_digest)
if(NOT _meklo_dict_digest STREQUAL _meklo_dict_sha256)
  message(FATAL_ERROR "MEKLO_TRAINED_DICT ${_meklo_dict} has SHA-256 ${_meklo_dict_digest}, "
                      "expected ${_meklo_dict_sha256}")
endif()
if(MEKLO_RELEASE AND NOT _meklo_dict_digest STREQUAL _meklo_server_dict_sha256)
  message(FATAL_ERROR "MEKLO_RELEASE needs the server's trained dictionary (SHA-256 "
                      "${_meklo_server_dict_sha256}); ${_meklo_dict} has ${_meklo_dict_digest}")
endif()
file(SIZE "${_meklo_dict}" _meklo_dict_size)
# The zstd dictionary magic EC30A437, then the ID, both little-endian.
file(READ "${_meklo_dict}" _meklo_dict_head LIMIT 8 HEX)
if(NOT _meklo_dict_size EQUAL 262144 OR NOT _meklo_dict_head STREQUAL "37a430ec${_meklo_dict_id_hex}")
  message(FATAL_ERROR "MEKLO_TRAINED_DICT is not a 262144-byte zstd dictionary with the ID bytes ${_meklo_dict_id_hex}")
endif()
