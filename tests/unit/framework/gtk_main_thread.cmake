# Window listeners and main-thread jobs on the GTK backend, under Xvfb (gui_session.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/gui_session.sh)
tovi_add_unit_test(framework_gtk_main_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk/gtk_main_thread_test.cpp
  LIBS tovi_test_context tovi_framework_gtk PkgConfig::WEBKIT)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
