# zeln_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One QtTest executable per unit, run headless by ctest, labelled with its folder
# under tests/ (store, service, ...) so that a run can pick a layer: ctest -L store.
# SESSION_BUS runs it on a private D-Bus session bus of its own (dbus-run-session).
function(zeln_add_test name)
  cmake_parse_arguments(T "SESSION_BUS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE zeln_common Qt6::Test ${T_LIBS})
  if(T_SESSION_BUS)
    find_program(ZELN_DBUS_RUN_SESSION dbus-run-session REQUIRED)
    add_test(NAME ${name} COMMAND ${ZELN_DBUS_RUN_SESSION} -- $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${folder}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZELN_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELN_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
