# The host program run as a separate process, with Linux serial programs on
# its pseudo-terminal links.
if(TARGET comstrand-host)
  add_executable(host_pty_bridge_test ${CMAKE_CURRENT_LIST_DIR}/pty_bridge_test.cpp)
  target_link_libraries(host_pty_bridge_test PRIVATE test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_pty_bridge_test comstrand-host)
  target_compile_definitions(host_pty_bridge_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>")
  gtest_discover_tests(host_pty_bridge_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
