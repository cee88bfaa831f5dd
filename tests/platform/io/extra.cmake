# The test device, linked into the I/O manager's tests and the test host.
add_library(io_test_device STATIC ${CMAKE_CURRENT_LIST_DIR}/test_device.cpp)
target_link_libraries(io_test_device PUBLIC platform_io platform_reg)
foreach(t platform_io_io_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE io_test_device)
  endif()
endforeach()

# The host with the test device, and the tests that run it as a separate process.
if(TARGET host_daemon)
  add_executable(io_test_host ${CMAKE_CURRENT_LIST_DIR}/test_host_main.cpp)
  target_link_libraries(io_test_host PRIVATE host_daemon io_test_device)
  if(TARGET platform_io_socket_test)
    add_dependencies(platform_io_socket_test io_test_host)
    target_link_libraries(platform_io_socket_test PRIVATE io_test_device)
    target_compile_definitions(platform_io_socket_test PRIVATE IO_TEST_HOST="$<TARGET_FILE:io_test_host>"
                               COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>"
                               COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>")
    add_dependencies(platform_io_socket_test comstrand-tool comstrand-host)
  endif()
endif()
