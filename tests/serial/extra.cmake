# The host with one COM port on a loopback redirector, and the tests that
# run it as a separate process.
if(TARGET host_daemon AND TARGET serial)
  add_executable(serial_test_host ${CMAKE_CURRENT_LIST_DIR}/serial_test_host_main.cpp)
  target_link_libraries(serial_test_host PRIVATE host_daemon serial core)
  if(TARGET serial_serial_host_test)
    add_dependencies(serial_serial_host_test serial_test_host)
    target_compile_definitions(serial_serial_host_test PRIVATE SERIAL_TEST_HOST="$<TARGET_FILE:serial_test_host>")
  endif()
endif()
