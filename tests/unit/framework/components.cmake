# Tests of the standalone framework components (paths, runtime, single instance, window
# state, opener, dialog, tray, navigation rule).

tovi_add_unit_test(framework_paths_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/paths_test.cpp LIBS tovi_framework)
tovi_add_unit_test(framework_window_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window/window_state_test.cpp
  LIBS tovi_framework)
tovi_add_unit_test(framework_runtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/runtime_test.cpp LIBS tovi_framework)

# A second process for the single-instance tests: takes the guard and reports.
add_executable(single_instance_probe ${CMAKE_CURRENT_LIST_DIR}/gtk/instance_guard_probe.cpp)
target_link_libraries(single_instance_probe PRIVATE tovi_framework_gtk PkgConfig::WEBKIT)
target_include_directories(single_instance_probe PRIVATE ${TOVI_SRC_ROOT} ${CMAKE_SOURCE_DIR}/tests)

tovi_add_unit_test(framework_single_instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk/instance_guard_test.cpp
  LIBS tovi_framework_gtk tovi_os PkgConfig::WEBKIT)
add_dependencies(framework_single_instance_test single_instance_probe)
target_compile_definitions(framework_single_instance_test PRIVATE
  SINGLE_INSTANCE_PROBE="$<TARGET_FILE:single_instance_probe>")

tovi_add_unit_test(framework_opener_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk/uri_opener_test.cpp
  LIBS tovi_framework_gtk PkgConfig::WEBKIT)

# Dialog and tray need an X display and a session bus: each test case runs under a
# private Xvfb and dbus-run-session (gui_session.sh; listing the cases needs neither).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/gui_session.sh)
tovi_add_unit_test(framework_dialog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk/message_dialog_test.cpp
  LIBS tovi_framework_gtk PkgConfig::WEBKIT)
tovi_add_unit_test(framework_tray_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk/tray_icon_test.cpp
  LIBS tovi_framework_gtk PkgConfig::WEBKIT PkgConfig::AYATANA)
unset(CMAKE_CROSSCOMPILING_EMULATOR)

tovi_add_unit_test(framework_navigation_rule_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window/navigation_rule_test.cpp
  LIBS tovi_framework_gtk PkgConfig::WEBKIT)
