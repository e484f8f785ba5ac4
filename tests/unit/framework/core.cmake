# The framework core (app, bridge, command calls, windows) and the program's start-up
# pieces, on the headless backend.
if(TARGET tovi_framework_headless AND TARGET tovi_cloud_client)
  tovi_add_unit_test(framework_core_test
    SOURCES bridge_test.cpp invoke_test.cpp app_test.cpp main_thread_test.cpp services_test.cpp
    LIBS tovi_cloud_client tovi_framework_headless)
  tovi_add_unit_test(shell_start_test
    SOURCES shell_start_test.cpp
    LIBS tovi_main tovi_framework_headless)
endif()
