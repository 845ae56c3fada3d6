# The configure-time check of KELVO_UPDATE_SIGNING_KEYS_FILE (cmake/kelvo_signing_keys.cmake),
# run on good and malformed key lists: a good list passes, every malformed one stops with a
# message naming the setting and the entry.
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
message("${passed} passed, ${failed} failed")
