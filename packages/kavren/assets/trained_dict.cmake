# The trained zstd dictionary of the entry blobs, carried inside the library.
# A build may point at another asset of the same format; its SHA-256 must be
# given with it, and is checked whenever the asset changes.
option(MEKLO_RELEASE "A release build: refuses any trained dictionary but the server's" OFF)
set(MEKLO_TRAINED_DICT "" CACHE FILEPATH
    "zstd dictionary of the entry blobs (262144 bytes, dictionary ID 16874535); empty: our stand-in")
set(MEKLO_TRAINED_DICT_SHA256 "" CACHE STRING "SHA-256 of MEKLO_TRAINED_DICT; required with it")
# Ours, made by train_dict.sh. It has an ID of its own (1296780367), so a blob
# made with the server's asset fails as a dictionary mismatch, not as damage.
set(_meklo_dict_ours_sha256 "2ed6ea9ffc073e87302c19d22671b05698feba53a505e478d4023697c94ae819")
if(MEKLO_TRAINED_DICT)
  set(_meklo_dict "${MEKLO_TRAINED_DICT}")
  set(_meklo_dict_sha256 "${MEKLO_TRAINED_DICT_SHA256}")
  set(_meklo_dict_id_hex "277c0101")
else()
  set(_meklo_dict "${CMAKE_CURRENT_LIST_DIR}/trained_dict.zdict")
  set(_meklo_dict_sha256 "${_meklo_dict_ours_sha256}")
  set(_meklo_dict_id_hex "4f4c4b4d")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_meklo_dict}")
include(${CMAKE_CURRENT_LIST_DIR}/trained_dict_check.cmake)

if(MEKLO_TESTS)
  # A release configuration refuses the stand-in.
  add_test(NAME trained_dict.release_refuses_the_stand_in
           COMMAND ${CMAKE_COMMAND} -D_meklo_dict=${CMAKE_CURRENT_LIST_DIR}/trained_dict.zdict
                   -D_meklo_dict_sha256=${_meklo_dict_ours_sha256} -D_meklo_dict_id_hex=4f4c4b4d -DMEKLO_RELEASE=ON
                   -P ${CMAKE_CURRENT_LIST_DIR}/trained_dict_check.cmake)
  set_tests_properties(trained_dict.release_refuses_the_stand_in PROPERTIES LABELS unit
                       PASS_REGULAR_EXPRESSION "MEKLO_RELEASE needs the server's trained dictionary")
  add_test(NAME trained_dict.development_takes_the_stand_in
           COMMAND ${CMAKE_COMMAND} -D_meklo_dict=${CMAKE_CURRENT_LIST_DIR}/trained_dict.zdict
                   -D_meklo_dict_sha256=${_meklo_dict_ours_sha256} -D_meklo_dict_id_hex=4f4c4b4d
                   -P ${CMAKE_CURRENT_LIST_DIR}/trained_dict_check.cmake)
  set_tests_properties(trained_dict.development_takes_the_stand_in PROPERTIES LABELS unit)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/trained_dict.cpp.in
               ${CMAKE_BINARY_DIR}/generated/kavren/trained_dict.cpp @ONLY)
target_sources(kavren PRIVATE ${CMAKE_BINARY_DIR}/generated/kavren/trained_dict.cpp)
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/kavren/trained_dict.cpp PROPERTIES
                            OBJECT_DEPENDS "${_meklo_dict}")
