# The minisign verifier and the updater component (against the scripted HTTPS peer of
# tests/unit/net, signatures made by the real minisign; skipped without minisign).
find_program(TOVI_MINISIGN minisign)
tovi_add_unit_test(framework_updater_test SOURCES minisign_test.cpp updater_test.cpp
  LIBS tovi_cloud_updates tovi_framework_headless tovi_test_https_standin)
target_compile_definitions(framework_updater_test PRIVATE TOVI_MINISIGN="${TOVI_MINISIGN}")
