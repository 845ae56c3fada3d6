# The configure-time check of KELVO_UPDATE_SIGNING_KEYS_FILE (cmake/kelvo_signing_keys.cmake),
# run on good and malformed key lists: a good list passes, every malformed one, and every one that
# trusts a key of small order or with y not below the field prime, stops with a message naming
# the setting and the entry.
#   cmake -DWORK_DIR=<scratch folder> -P tests/cmake/signing_keys_test.cmake
cmake_minimum_required(VERSION 3.25)
set(check ${CMAKE_CURRENT_LIST_DIR}/../../cmake/kelvo_signing_keys.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Two keys with their ids; the first holds a zero byte, a ";", a "\" and bytes above 127.
set(key1 [=[{"key_id": "8d90e707154d9dd9", "algorithm": "ed25519", "public_key": "003b5cff80676629026fa61a08abe40add4993272536f28fd91211d18aa90f80"}]=])
set(key2 [=[{"key_id": "cd17156132463f88", "algorithm": "ed25519", "public_key": "2f2d68ba5b8b6487262c33ead2cf950808cca51bb18b2d49509ce2b30f09f80e", "comment": "2026"}]=])
set(head [=[{"format": "ostrelin_update_signing_keys_v1", "comment": "test keys", "keys": ]=])
set(setting "KELVO_UPDATE_SIGNING_KEYS_FILE")

set(failed 0)
set(passed 0)
# One case: its name, the document, and what standard error must hold ("" when it passes).
# (The cases are calls rather than a list: a list would split documents at their brackets.)
function(signing_keys_case name document expected)
  string(MAKE_C_IDENTIFIER "${name}" file_name)
  file(WRITE "${WORK_DIR}/${file_name}.json" "${document}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DKEYS_FILE=${WORK_DIR}/${file_name}.json -P ${check}
                  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  # CMake wraps its messages: compare with the white space folded.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  set(ok TRUE)
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: refused: ${err}")
      set(ok FALSE)
    endif()
  else()
    string(FIND "${err}" "${expected}" found)
    if(status EQUAL 0 OR found EQUAL -1)
      message(SEND_ERROR "${name}: expected a refusal with \"${expected}\", got status ${status}: ${err}")
      set(ok FALSE)
    endif()
  endif()
  if(ok)
    math(EXPR count "${passed} + 1")
    set(passed ${count} PARENT_SCOPE)
  else()
    math(EXPR count "${failed} + 1")
    set(failed ${count} PARENT_SCOPE)
  endif()
endfunction()

signing_keys_case("two keys" "${head}[${key1}, ${key2}]}" "")
signing_keys_case("no keys" "${head}[]}" "")
signing_keys_case("not JSON" "${head}[${key1}" "${setting}: the key list is not valid JSON")
signing_keys_case("a JSON array" "[${key1}]" "${setting}: the key list is not an ostrelin_update_signing_keys_v1 document")
signing_keys_case("another format" [=[{"format": "ostrelin_update_signing_keys_v2", "keys": []}]=]
    "${setting}: the key list is not an ostrelin_update_signing_keys_v1 document")
signing_keys_case("keys not a list" "${head}${key1}}" "${setting}: the key list has no \"keys\" array")
signing_keys_case("upper-case algorithm" "${head}[${key1}, {\"key_id\": \"cd17156132463f88\", \"algorithm\": \"Ed25519\", \"public_key\": \"2f2d68ba5b8b6487262c33ead2cf950808cca51bb18b2d49509ce2b30f09f80e\"}]}"
    "${setting}: key 2 of 2 (key_id \"cd17156132463f88\"): only ed25519 keys are supported")
signing_keys_case("entry not an object" "${head}[\"ed25519\"]}" "${setting}: key 1 of 1: only ed25519 keys are supported")
signing_keys_case("upper-case key" "${head}[{\"key_id\": \"cd17156132463f88\", \"algorithm\": \"ed25519\", \"public_key\": \"2F2D68BA5B8B6487262C33EAD2CF950808CCA51BB18B2D49509CE2B30F09F80E\"}]}"
    "${setting}: key 1 of 1 (key_id \"cd17156132463f88\"): public_key must be 64 hex digits")
signing_keys_case("short key" "${head}[${key1}, {\"key_id\": \"cd17156132463f88\", \"algorithm\": \"ed25519\", \"public_key\": \"2f2d68ba5b8b6487262c33ead2cf950808cca51bb18b2d49509ce2b30f09f8\"}]}"
    "${setting}: key 2 of 2 (key_id \"cd17156132463f88\"): public_key must be 64 hex digits")
signing_keys_case("key not a text" "${head}[{\"key_id\": \"cd17156132463f88\", \"algorithm\": \"ed25519\", \"public_key\": 7}]}"
    "${setting}: key 1 of 1 (key_id \"cd17156132463f88\"): public_key must be 64 hex digits")
signing_keys_case("id of another key" "${head}[${key1}, {\"key_id\": \"8d90e707154d9dd9\", \"algorithm\": \"ed25519\", \"public_key\": \"2f2d68ba5b8b6487262c33ead2cf950808cca51bb18b2d49509ce2b30f09f80e\"}]}"
    "${setting}: key 2 of 2 (key_id \"8d90e707154d9dd9\"): key_id does not match the public key (its id is cd17156132463f88)")
signing_keys_case("id of the zero-byte key changed" "${head}[{\"key_id\": \"8d90e707154d9dd8\", \"algorithm\": \"ed25519\", \"public_key\": \"003b5cff80676629026fa61a08abe40add4993272536f28fd91211d18aa90f80\"}]}"
    "${setting}: key 1 of 1 (key_id \"8d90e707154d9dd8\"): key_id does not match the public key (its id is 8d90e707154d9dd9)")
signing_keys_case("no id" "${head}[{\"algorithm\": \"ed25519\", \"public_key\": \"2f2d68ba5b8b6487262c33ead2cf950808cca51bb18b2d49509ce2b30f09f80e\"}]}"
    "${setting}: key 1 of 1: key_id does not match the public key (its id is cd17156132463f88)")

# Keys that are no prime-order point: every encoding of a point of small order, and y not below
# p = 2^255 - 19 (the encodings of small-order points with y + p among them), each as the second
# entry after a good key, with its right id.
set(not_below_p "public_key is not the canonical encoding of a curve point (its y is not below 2^255 - 19)")
set(small_order "public_key is a point of small order")
function(signing_keys_bad_key name key_id public_key detail)
  signing_keys_case("${name}" "${head}[${key1}, {\"key_id\": \"${key_id}\", \"algorithm\": \"ed25519\", \"public_key\": \"${public_key}\"}]}"
      "${setting}: key 2 of 2 (key_id \"${key_id}\"): ${detail}")
  set(passed ${passed} PARENT_SCOPE)
  set(failed ${failed} PARENT_SCOPE)
endfunction()
signing_keys_bad_key("the neutral point" 01d0fabd251fcbbe
    0100000000000000000000000000000000000000000000000000000000000000 "${small_order}")
signing_keys_bad_key("the neutral point with the sign bit set" 05e33a7a25dc39ab
    0100000000000000000000000000000000000000000000000000000000000080 "${small_order}")
signing_keys_bad_key("the neutral point, y + p" ebcaabd64b0947b6
    eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f "${not_below_p}")
signing_keys_bad_key("the neutral point, y + p, sign bit set" ea5aed9fda92d9b0
    eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff "${not_below_p}")
signing_keys_bad_key("the point of order 2" ffe1ea08f3af443b
    ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f "${small_order}")
signing_keys_bad_key("the point of order 2 with the sign bit set" 185c3c71208cfd21
    ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff "${small_order}")
signing_keys_bad_key("a point of order 4" 66687aadf862bd77
    0000000000000000000000000000000000000000000000000000000000000000 "${small_order}")
signing_keys_bad_key("the other point of order 4" 63794a3bf8875ac2
    0000000000000000000000000000000000000000000000000000000000000080 "${small_order}")
signing_keys_bad_key("a point of order 4, y + p" bd6174a7c16e1af0
    edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f "${not_below_p}")
signing_keys_bad_key("the other point of order 4, y + p" 138397e6a9ff992e
    edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff "${not_below_p}")
signing_keys_bad_key("a point of order 8" 0d34fd0d99957c53
    26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05 "${small_order}")
signing_keys_bad_key("a second point of order 8" 5204010488ca3338
    26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85 "${small_order}")
signing_keys_bad_key("a third point of order 8" 1381231a2021f331
    c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a "${small_order}")
signing_keys_bad_key("a fourth point of order 8" ea4d97c02b411d7b
    c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa "${small_order}")
signing_keys_bad_key("y = p + 2" 0b2ed8db235e6601
    efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f "${not_below_p}")
signing_keys_bad_key("y = 2^255 - 1, all ones" af9613760f72635f
    ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff "${not_below_p}")
message("${passed} passed, ${failed} failed")
