# The minisign verifier, against signatures made by the real minisign (skipped without it).
find_program(TOVI_MINISIGN minisign)
tovi_add_unit_test(framework_minisign_test SOURCES update/minisign_test.cpp LIBS tovi_framework)
target_compile_definitions(framework_minisign_test PRIVATE TOVI_MINISIGN="${TOVI_MINISIGN}")
