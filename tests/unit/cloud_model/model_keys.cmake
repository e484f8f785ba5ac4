# Unit tests of the local model keys and the credential store. The store's tests use
# stand-in sealers (shell scripts); the sealer's own tests run the real tovi-keyseal with a
# keyring of their own (keyring_session.sh).
foreach(t credential_store model_keys)
  tovi_add_unit_test(cloud_model_${t}_test SOURCES ${t}_test.cpp LIBS tovi_cloud_model)
endforeach()

if(TARGET tovi-keyseal)
  tovi_add_unit_test(keyseal_sealed_box_test SOURCES sealed_box_test.cpp LIBS tovi_keyseal_box)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/keyring_session.sh)
  tovi_add_unit_test(keyseal_keyring_test SOURCES keyring_test.cpp LIBS tovi_cloud_model tovi_keyseal_box)
  target_compile_definitions(keyseal_keyring_test PRIVATE
    TOVI_KEYSEAL="$<TARGET_FILE:tovi-keyseal>" TOVI_KEYRING_SESSION="${CMAKE_CURRENT_SOURCE_DIR}/keyring_session.sh")
  add_dependencies(keyseal_keyring_test tovi-keyseal)
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
endif()
