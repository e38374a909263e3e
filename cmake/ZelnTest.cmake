# zeln_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One QtTest executable per unit, run headless by ctest, labelled with its folder
# under tests/ (store, service, ...) so that a run can pick a layer: ctest -L store.
# SESSION_BUS runs it on a private D-Bus session bus of its own (dbus-run-session),
# configured by tests/dbus/session-bus.conf.in: nothing the machine installs is
# activatable there.
set(ZELN_TEST_BUS_SERVICES ${PROJECT_BINARY_DIR}/tests/dbus/services)
file(MAKE_DIRECTORY ${ZELN_TEST_BUS_SERVICES})
set(ZELN_TEST_BUS_CONFIG ${PROJECT_BINARY_DIR}/tests/dbus/session-bus.conf)
configure_file(${PROJECT_SOURCE_DIR}/tests/dbus/session-bus.conf.in ${ZELN_TEST_BUS_CONFIG} @ONLY)

function(zeln_add_test name)
  cmake_parse_arguments(T "SESSION_BUS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE zeln_common Qt6::Test ${T_LIBS})
  zeln_soap_modules_beside(${name})
  if(T_SESSION_BUS)
    find_program(ZELN_DBUS_RUN_SESSION dbus-run-session REQUIRED)
    add_test(NAME ${name} COMMAND ${ZELN_DBUS_RUN_SESSION} --config-file=${ZELN_TEST_BUS_CONFIG}
      -- $<TARGET_FILE:${name}>)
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

# zeln_keyhost_beside(<targets...>)
# Tests that read keys in their own process need the key host where the client looks
# first, beside the running program: a copy into this test folder of the build tree,
# refreshed whenever the host is rebuilt. Nothing of it reaches an installed client.
function(zeln_keyhost_beside)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/zeln_keyhost)
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:zeln_keyhost> ${copy}
    DEPENDS zeln_keyhost VERBATIM)
  add_custom_target(zeln_keyhost_beside_${folder} DEPENDS ${copy})
  foreach(target IN LISTS ARGN)
    add_dependencies(${target} zeln_keyhost_beside_${folder})
  endforeach()
endfunction()
