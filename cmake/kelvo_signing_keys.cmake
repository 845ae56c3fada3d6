# The update signing keys a build trusts (KELVO_UPDATE_SIGNING_KEYS_FILE) are read again by the
# tool before every update; a list the tool cannot read would make every update fail as an
# internal error. So the configure checks the whole list the way the tool reads it: the document
# is an object whose "format" is "ostrelin_update_signing_keys_v1" and whose "keys" is an array,
# and each entry has "algorithm" "ed25519", a "public_key" of 64 lowercase hexadecimal digits and
# a "key_id" equal to the first 16 digits of the SHA-256 of the key's 32 bytes.
#
# The tool also accepts a key only as the canonical encoding of a point of prime order: y (the
# 255 low bits, little-endian) below p = 2^255 - 19, the point on the curve, its encoding exactly
# the key's bytes (so not x = 0 with the sign bit set), not the neutral point, and [L]A the
# neutral point for the group order L. Under a key of small order a signature made without any
# secret verifies for every manifest (with the neutral key, R the neutral point and S = 0). CMake
# has no arithmetic for 255-bit numbers, so here the key's y is compared with p, and the key
# with every encoding of the eight points of order 1, 2, 4 and 8; an off-curve key, or a
# prime-order point plus a small-order one, is refused where the tool reads the list.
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

# Every encoding of the eight points of small order, little-endian as keys are written: the
# canonical ones (the neutral point, order 2, the two of order 4 and the four of order 8), those
# with x = 0 and the sign bit set, and those whose y is p more than the point's (below 2^255
# only where y < 19). Derived with integer arithmetic from the curve's equation; the tests check
# them against libgcrypt.
set(kelvo_small_order_keys
  0100000000000000000000000000000000000000000000000000000000000000  # neutral point
  0100000000000000000000000000000000000000000000000000000000000080  # neutral point, sign bit
  eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f  # neutral point, y + p
  eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff  # neutral point, y + p, sign bit
  ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f  # order 2
  ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff  # order 2, sign bit
  0000000000000000000000000000000000000000000000000000000000000000  # order 4
  0000000000000000000000000000000000000000000000000000000000000080  # order 4
  edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f  # order 4, y + p
  edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff  # order 4, y + p
  26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05  # order 8
  26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85  # order 8
  c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a  # order 8
  c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa  # order 8
)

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
    # y >= p: the little-endian digits, most significant byte last, spell p = 2^255 - 19 (ed, 30
    # bytes ff, 7f) or more, the top bit (the sign of x) aside.
    if(public_key MATCHES "^(e[d-f]|f[0-9a-f])(ff)+[7f]f$")
      message(FATAL_ERROR "${entry}: public_key is not the canonical encoding of a curve point (its y is not below 2^255 - 19)")
    endif()
    list(FIND kelvo_small_order_keys "${public_key}" small_order)
    if(NOT small_order EQUAL -1)
      message(FATAL_ERROR "${entry}: public_key is a point of small order")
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
