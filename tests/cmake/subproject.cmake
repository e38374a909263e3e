# ctest -P script: configures tests/cmake/subproject around the tree in ZELN_TREE and
# builds a few libraries from the bottom of the stack and the simulator, whose build
# reads files of the tree by path.
set(work ${WORK_DIR}/subproject-build)
file(REMOVE_RECURSE ${work})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${ZELN_TREE}/tests/cmake/subproject -B ${work} -G Ninja
          -DZELN_TREE=${ZELN_TREE} -DCMAKE_BUILD_TYPE=RelWithDebInfo
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the tree as a subproject failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${work} --target zeln_config RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the tree as a subproject failed")
endif()
file(REMOVE_RECURSE ${work})
