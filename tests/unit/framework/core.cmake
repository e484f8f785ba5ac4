# The framework core (app, bridge, command calls, windows) on the headless backend.
tovi_add_unit_test(framework_core_test
  SOURCES bridge_test.cpp invoke_test.cpp app_test.cpp main_thread_test.cpp services_test.cpp
  LIBS tovi_test_context tovi_framework_headless)
