# Windows of the GTK backend with real web views: the operations that wait for the event
# loop. Each case runs under its own Xvfb and session bus (gui_session.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/gui_session.sh)
tovi_add_unit_test(framework_gtk_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk/gtk_window_test.cpp
  LIBS tovi_test_context tovi_framework_gtk PkgConfig::WEBKIT)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
