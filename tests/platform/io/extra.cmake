# The test device, linked into the I/O manager's tests and the test host.
add_library(io_test_device STATIC ${CMAKE_CURRENT_LIST_DIR}/test_device.cpp)
target_link_libraries(io_test_device PUBLIC platform_io)
foreach(t platform_io_io_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE io_test_device)
  endif()
endforeach()
