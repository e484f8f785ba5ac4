# Unit tests of the local model keys and the credential store, with stand-in sealers (shell
# scripts); the real sealer's tests are in tests/unit/keyseal.
foreach(t credential_store model_keys)
  tovi_add_unit_test(cloud_model_${t}_test SOURCES ${t}_test.cpp LIBS tovi_cloud_model)
endforeach()
