# Deployment values. The defaults serve development against the local
# development server; a release build passes its own with -D.
set(MEKLO_API_BASE "http://127.0.0.1:4000" CACHE STRING "Server API base address")
set(MEKLO_WEB_BASE "http://127.0.0.1:4000" CACHE STRING "Web site base address (sign-in page)")
set(MEKLO_SENTRY_DSN "" CACHE STRING "Crash-report ingestion address; empty disables reporting")
set(MEKLO_UPDATE_ENDPOINT "http://127.0.0.1:4000/releases/desktop/{{target}}/{{arch}}/{{current_version}}"
    CACHE STRING "Update manifest endpoint template")
set(MEKLO_UPDATE_PUBKEY "" CACHE STRING "Minisign public key of update bundles")
set(MEKLO_DATABASE_KEY "meklo-development-database-key-0123456789abc" CACHE STRING "Database key, 44 bytes")
set(MEKLO_PAYLOAD_KEY "bWVrbG8tZGV2ZWxvcG1lbnQtcGF5bG9hZC1rZXktMzI=" CACHE STRING
    "Payload key, 44 characters of standard Base64 (32 bytes)")
set(MEKLO_SOUND_ORIGIN "http://127.0.0.1:4000" CACHE STRING "Origin of the audio storage, no trailing slash")
include(${CMAKE_CURRENT_LIST_DIR}/release_addresses.cmake)
if(MEKLO_TESTS)
  add_test(NAME settings.release_refuses_plain_http
           COMMAND ${CMAKE_COMMAND} -DMEKLO_RELEASE=ON -DMEKLO_API_BASE=https://api.example.org
                   -DMEKLO_WEB_BASE=https://example.org -DMEKLO_SOUND_ORIGIN=https://sound.example.org
                   -DMEKLO_UPDATE_ENDPOINT=http://example.org/feed -P ${CMAKE_CURRENT_LIST_DIR}/release_addresses.cmake)
  set_tests_properties(settings.release_refuses_plain_http PROPERTIES LABELS unit
                       PASS_REGULAR_EXPRESSION "MEKLO_RELEASE needs an https address in MEKLO_UPDATE_ENDPOINT")
  add_test(NAME settings.release_refuses_loopback
           COMMAND ${CMAKE_COMMAND} -DMEKLO_RELEASE=ON -DMEKLO_API_BASE=https://127.0.0.1:4000
                   -P ${CMAKE_CURRENT_LIST_DIR}/release_addresses.cmake)
  set_tests_properties(settings.release_refuses_loopback PROPERTIES LABELS unit
                       PASS_REGULAR_EXPRESSION "MEKLO_RELEASE needs an address of a real host in MEKLO_API_BASE")
  add_test(NAME settings.release_takes_https_hosts
           COMMAND ${CMAKE_COMMAND} -DMEKLO_RELEASE=ON -DMEKLO_API_BASE=https://api.example.org
                   -DMEKLO_WEB_BASE=https://example.org -DMEKLO_SOUND_ORIGIN=https://sound.example.org
                   -DMEKLO_UPDATE_ENDPOINT=https://example.org/feed -P ${CMAKE_CURRENT_LIST_DIR}/release_addresses.cmake)
  set_tests_properties(settings.release_takes_https_hosts PROPERTIES LABELS unit)
  add_test(NAME dev.backports_mirror_from_the_machines_sources
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/backports_mirror_test.sh ${CMAKE_SOURCE_DIR}/dev)
  set_tests_properties(dev.backports_mirror_from_the_machines_sources PROPERTIES LABELS unit)
  add_test(NAME dev.page_builds_only_when_changed
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/page_build_test.sh ${CMAKE_SOURCE_DIR}/dev)
  set_tests_properties(dev.page_builds_only_when_changed PROPERTIES LABELS unit)
endif()
# A release build leaves automation out unless it asks for it.
if(MEKLO_RELEASE)
  set(_automation_default OFF)
else()
  set(_automation_default ON)
endif()
option(MEKLO_AUTOMATION "Let a WebDriver client drive the window of a program started with --automation"
       ${_automation_default})
if(MEKLO_AUTOMATION)
  set(MEKLO_AUTOMATION_ALLOWED true)
else()
  set(MEKLO_AUTOMATION_ALLOWED false)
endif()

string(LENGTH "${MEKLO_DATABASE_KEY}" _len)
if(NOT _len EQUAL 44)
  message(FATAL_ERROR "MEKLO_DATABASE_KEY must be 44 bytes, not ${_len}")
endif()
string(LENGTH "${MEKLO_PAYLOAD_KEY}" _len)
if(NOT _len EQUAL 44 OR NOT MEKLO_PAYLOAD_KEY MATCHES "^[A-Za-z0-9+/]+=?$")
  message(FATAL_ERROR "MEKLO_PAYLOAD_KEY must be 44 characters of standard Base64")
endif()
if(MEKLO_SOUND_ORIGIN MATCHES "/$")
  message(FATAL_ERROR "MEKLO_SOUND_ORIGIN must not end with /")
endif()

# Without a given key, update bundles are signed with a key pair made once per
# build directory and never committed; the development server signs with it.
if(MEKLO_RELEASE AND MEKLO_UPDATE_PUBKEY STREQUAL "")
  message(FATAL_ERROR "MEKLO_RELEASE needs MEKLO_UPDATE_PUBKEY: the development key never signs a release")
endif()
if(MEKLO_UPDATE_PUBKEY STREQUAL "")
  set(MEKLO_DEV_UPDATE_KEY_DIR ${CMAKE_BINARY_DIR}/dev-update-key)
  if(NOT EXISTS ${MEKLO_DEV_UPDATE_KEY_DIR}/pubkey.b64)
    execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dev_update_key.sh ${MEKLO_DEV_UPDATE_KEY_DIR}
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot make the development update key in ${MEKLO_DEV_UPDATE_KEY_DIR}")
    endif()
  endif()
  file(READ ${MEKLO_DEV_UPDATE_KEY_DIR}/pubkey.b64 MEKLO_UPDATE_PUBKEY)
  string(STRIP "${MEKLO_UPDATE_PUBKEY}" MEKLO_UPDATE_PUBKEY)
endif()
string(LENGTH "${MEKLO_UPDATE_PUBKEY}" _len)
if(NOT _len EQUAL 152 OR NOT MEKLO_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "MEKLO_UPDATE_PUBKEY must be the 152-character Base64 text of a minisign public-key file")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/meklo/build_settings.hpp @ONLY)
include(${CMAKE_CURRENT_LIST_DIR}/masked_keys.cmake)

# The application configuration is carried inside the executable as text,
# with the updater's feed and key filled in from this build's settings: what
# the executable carries is what its updater uses. The page imports the file
# as it stands, so it holds no address of its own.
file(READ ${CMAKE_SOURCE_DIR}/apps/desktop/app-config.json MEKLO_APP_CONFIG)
foreach(_name MEKLO_UPDATE_PUBKEY MEKLO_UPDATE_ENDPOINT)
  if(NOT MEKLO_APP_CONFIG MATCHES "\"@${_name}@\"")
    message(FATAL_ERROR "apps/desktop/app-config.json must hold \"@${_name}@\" for the build's value")
  endif()
  # As a JSON string's text.
  string(REPLACE "\\" "\\\\" _value "${${_name}}")
  string(REPLACE "\"" "\\\"" _value "${_value}")
  string(REPLACE "@${_name}@" "${_value}" MEKLO_APP_CONFIG "${MEKLO_APP_CONFIG}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/apps/desktop/app-config.json)
configure_file(${CMAKE_CURRENT_LIST_DIR}/app_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/meklo/app_config.hpp @ONLY)
