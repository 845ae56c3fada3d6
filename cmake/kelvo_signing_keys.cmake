# The update signing keys a build trusts (KELVO_UPDATE_SIGNING_KEYS_FILE) are read again by the
# tool before every update; a list the tool cannot read would make every update fail as an
# internal error. So the configure checks the whole list the way the tool reads it: the document
# is an object whose "format" is "ostrelin_update_signing_keys_v1" and whose "keys" is an array,
# and each entry has "algorithm" "ed25519", a "public_key" of 64 lowercase hexadecimal digits and
# a "key_id" equal to the first 16 digits of the SHA-256 of the key's 32 bytes.
#
# kelvo_check_signing_keys(<setting> <document text>) stops with a message that names the
# setting and, for a bad entry, the entry. Alone, on a file:
#   cmake -DKEYS_FILE=<file> -P cmake/kelvo_signing_keys.cmake
cmake_minimum_required(VERSION 3.25)

# The id of the key that `hex` (lowercase hexadecimal digits) spells: the first 16 digits of the
# SHA-256 of its bytes. A zero byte cannot be written as a CMake character, but JSON's "\u0000"
# gives one; it survives within this function only (not through PARENT_SCOPE), so the bytes are
# hashed here.
function(kelvo_signing_key_id out hex)
  string(JSON zero GET [=[["\u0000"]]=] 0)
  set(bytes "")
  string(LENGTH "${hex}" digits)
  math(EXPR last "${digits} - 2")
  foreach(at RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${at} 2 pair)
    math(EXPR value "0x${pair}")
    if(value EQUAL 0)
      set(byte "${zero}")
    else()
      string(ASCII ${value} byte)
    endif()
    string(APPEND bytes "${byte}")
  endforeach()
  string(SHA256 digest "${bytes}")
  string(SUBSTRING "${digest}" 0 16 id)
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# The text at `path` (members and indices, in ARGN) of the document, or an empty value with
# `is_text` false when it is missing or not a text.
function(kelvo_signing_keys_text value is_text text)
  string(JSON type ERROR_VARIABLE error TYPE "${text}" ${ARGN})
  if(error OR NOT type STREQUAL "STRING")
    set(${value} "" PARENT_SCOPE)
    set(${is_text} FALSE PARENT_SCOPE)
  else()
    string(JSON found GET "${text}" ${ARGN})
    set(${value} "${found}" PARENT_SCOPE)
    set(${is_text} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(kelvo_check_signing_keys setting text)
  string(JSON ignored ERROR_VARIABLE parse_error LENGTH "${text}")
  if(parse_error MATCHES "^failed parsing")
    message(FATAL_ERROR "${setting}: the key list is not valid JSON: ${parse_error}")
  endif()
  kelvo_signing_keys_text(format format_is_text "${text}" format)
  if(NOT format STREQUAL "ostrelin_update_signing_keys_v1")
    message(FATAL_ERROR "${setting}: the key list is not an ostrelin_update_signing_keys_v1 document")
  endif()
  string(JSON keys_type ERROR_VARIABLE keys_error TYPE "${text}" keys)
  if(keys_error OR NOT keys_type STREQUAL "ARRAY")
    message(FATAL_ERROR "${setting}: the key list has no \"keys\" array")
  endif()
  string(JSON count LENGTH "${text}" keys)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR last "${count} - 1")
  foreach(index RANGE 0 ${last})
    math(EXPR number "${index} + 1")
    kelvo_signing_keys_text(key_id key_id_is_text "${text}" keys ${index} key_id)
    set(entry "${setting}: key ${number} of ${count}")
    if(key_id_is_text)
      string(APPEND entry " (key_id \"${key_id}\")")
    endif()
    kelvo_signing_keys_text(algorithm algorithm_is_text "${text}" keys ${index} algorithm)
    if(NOT algorithm STREQUAL "ed25519")
      message(FATAL_ERROR "${entry}: only ed25519 keys are supported")
    endif()
    kelvo_signing_keys_text(public_key public_key_is_text "${text}" keys ${index} public_key)
    if(NOT public_key MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "${entry}: public_key must be 64 hex digits")
    endif()
    string(LENGTH "${public_key}" public_key_digits)
    if(NOT public_key_digits EQUAL 64)
      message(FATAL_ERROR "${entry}: public_key must be 64 hex digits")
    endif()
    kelvo_signing_key_id(expected_id "${public_key}")
    if(NOT key_id STREQUAL expected_id)
      message(FATAL_ERROR "${entry}: key_id does not match the public key (its id is ${expected_id})")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED KEYS_FILE)
    message(FATAL_ERROR "usage: cmake -DKEYS_FILE=<key list document> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  file(READ "${KEYS_FILE}" keys_text)
  kelvo_check_signing_keys(KELVO_UPDATE_SIGNING_KEYS_FILE "${keys_text}")
endif()
