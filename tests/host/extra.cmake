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

# Who may reach the host and what a client may cost it: the host as its own
# process, clients as other users.
if(TARGET comstrand-host)
  add_executable(host_access_test ${CMAKE_CURRENT_LIST_DIR}/host_access_test.cpp)
  target_link_libraries(host_access_test PRIVATE test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_access_test comstrand-host comstrand-tool)
  target_compile_definitions(host_access_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>"
    COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  gtest_discover_tests(host_access_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
if(TARGET comstrand-host)
  add_executable(host_limits_test ${CMAKE_CURRENT_LIST_DIR}/host_limits_test.cpp)
  target_link_libraries(host_limits_test PRIVATE test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_limits_test comstrand-host comstrand-tool)
  target_compile_definitions(host_limits_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>"
    COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  gtest_discover_tests(host_limits_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()

# comstrand-tool run as a person runs it, against the host in its own process.
if(TARGET comstrand-host AND TARGET comstrand-tool)
  add_executable(host_tool_test ${CMAKE_CURRENT_LIST_DIR}/tool_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_host.cpp)
  target_link_libraries(host_tool_test PRIVATE platform_io test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_tool_test comstrand-host comstrand-tool)
  target_compile_definitions(host_tool_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>"
                             COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  gtest_discover_tests(host_tool_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
