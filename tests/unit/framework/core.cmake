# The framework core (app, bridge, command calls, windows) on the headless backend.
tovi_add_unit_test(framework_core_test
  SOURCES bridge/bridge_test.cpp bridge/page_call_test.cpp app/app_test.cpp app/main_thread_test.cpp
          desktop/services_test.cpp
  LIBS tovi_test_context tovi_framework_headless tovi_build_config)
