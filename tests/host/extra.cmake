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
# The host's socket and folders beside other local users, and whom the tool
# speaks to: the host and the tool as their own processes, as other users.
if(TARGET comstrand-host AND TARGET comstrand-tool)
  add_executable(host_folders_test ${CMAKE_CURRENT_LIST_DIR}/host_folders_test.cpp)
  target_link_libraries(host_folders_test PRIVATE test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_folders_test comstrand-host comstrand-tool)
  target_compile_definitions(host_folders_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>"
    COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  gtest_discover_tests(host_folders_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
# What the host says at start about its registry and how to try it.
if(TARGET comstrand-host)
  add_executable(host_start_test ${CMAKE_CURRENT_LIST_DIR}/host_start_test.cpp)
  target_link_libraries(host_start_test PRIVATE test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_start_test comstrand-host)
  target_compile_definitions(host_start_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>")
  gtest_discover_tests(host_start_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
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
  add_library(tool_host STATIC ${CMAKE_CURRENT_LIST_DIR}/tool_host.cpp)
  target_link_libraries(tool_host PUBLIC test_support)
  target_compile_definitions(tool_host PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>"
                             COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  # The README's commands run as written against the host of its .reg.
  foreach(t tool readme connection_reasons)
    add_executable(host_${t}_test ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cpp)
    target_link_libraries(host_${t}_test PRIVATE tool_host platform_io test_support GTest::gtest GTest::gtest_main)
    add_dependencies(host_${t}_test comstrand-host comstrand-tool)
    gtest_discover_tests(host_${t}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
  # The tool against a host that takes connections and never answers.
  add_executable(host_tool_silent_host_test ${CMAKE_CURRENT_LIST_DIR}/tool_silent_host_test.cpp)
  target_link_libraries(host_tool_silent_host_test PRIVATE tool_host test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_tool_silent_host_test comstrand-host comstrand-tool)
  target_compile_definitions(host_tool_silent_host_test PRIVATE COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  gtest_discover_tests(host_tool_silent_host_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()

# The host's log: the writer alone on the manual clock, and the host's lines
# as clients' text and floods of refusals reach them.
if(TARGET comstrand-host AND TARGET comstrand-tool)
  add_executable(host_log_test ${CMAKE_CURRENT_LIST_DIR}/host_log_test.cpp)
  target_link_libraries(host_log_test PRIVATE host_log tool_host platform_io test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_log_test comstrand-host comstrand-tool)
  target_compile_definitions(host_log_test PRIVATE COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  gtest_discover_tests(host_log_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()

# The tool's trace reader against the driver's trace buffer.
if(TARGET tool_trace_follow AND NOT COMSTRAND_FUZZ)
  add_executable(host_trace_follow_test ${CMAKE_CURRENT_LIST_DIR}/trace_follow_test.cpp)
  target_link_libraries(host_trace_follow_test PRIVATE tool_trace_follow core GTest::gtest GTest::gtest_main)
  gtest_discover_tests(host_trace_follow_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()

# The tool's trace reader over any bytes (the fuzz build only).
if(COMSTRAND_FUZZ AND TARGET tool_trace_follow)
  add_executable(host_trace_follow_fuzz ${CMAKE_CURRENT_LIST_DIR}/trace_follow_fuzz.cpp)
  target_link_libraries(host_trace_follow_fuzz PRIVATE tool_trace_follow)
  target_link_options(host_trace_follow_fuzz PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers host_trace_follow_fuzz)
endif()

# comstrand-tool's session commands (autoconfig, test-proxy, detect-proxy)
# against a host in its own process and real peers.
if(TARGET comstrand-host AND TARGET comstrand-tool)
  add_executable(host_tool_sessions_test ${CMAKE_CURRENT_LIST_DIR}/tool_sessions_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tool_host.cpp)
  target_link_libraries(host_tool_sessions_test PRIVATE platform_io test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_tool_sessions_test comstrand-host comstrand-tool)
  target_compile_definitions(host_tool_sessions_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>"
                             COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  gtest_discover_tests(host_tool_sessions_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()

# Registry files as the host loads and saves them.
if(TARGET comstrand-host AND TARGET comstrand-tool)
  add_executable(host_registry_test ${CMAKE_CURRENT_LIST_DIR}/host_registry_test.cpp)
  target_link_libraries(host_registry_test PRIVATE test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_registry_test comstrand-host comstrand-tool)
  target_compile_definitions(host_registry_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>"
    COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  gtest_discover_tests(host_registry_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
if(COMSTRAND_FUZZ AND TARGET tool_status_records)
  add_executable(host_status_records_fuzz ${CMAKE_CURRENT_LIST_DIR}/status_records_fuzz.cpp)
  target_link_libraries(host_status_records_fuzz PRIVATE tool_status_records)
  target_link_options(host_status_records_fuzz PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers host_status_records_fuzz)
endif()

# What one user may make the host hold through the control device, and the
# host serving root meanwhile.
if(TARGET comstrand-host AND TARGET comstrand-tool)
  add_executable(host_object_limits_test ${CMAKE_CURRENT_LIST_DIR}/host_object_limits_test.cpp)
  target_link_libraries(host_object_limits_test PRIVATE test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_object_limits_test comstrand-host comstrand-tool)
  target_compile_definitions(host_object_limits_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>"
    COMSTRAND_TOOL="$<TARGET_FILE:comstrand-tool>")
  gtest_discover_tests(host_object_limits_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()

# A port's pseudo-terminal beside the device socket's clients: the bridge in
# this process on the in-process driver's port.
if(TARGET host_daemon AND TARGET serial)
  add_executable(host_pty_holder_test ${CMAKE_CURRENT_LIST_DIR}/pty_holder_test.cpp)
  target_link_libraries(host_pty_holder_test PRIVATE host_daemon serial core test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(host_pty_holder_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()

# One holder per port, told when its port goes: the host in its own process,
# the test as a socket client and as a program on the pseudo-terminal.
if(TARGET comstrand-host AND TARGET comstrand-tool)
  add_executable(host_port_holder_test ${CMAKE_CURRENT_LIST_DIR}/port_holder_test.cpp)
  target_link_libraries(host_port_holder_test PRIVATE tool_host platform_io test_support GTest::gtest GTest::gtest_main)
  add_dependencies(host_port_holder_test comstrand-host comstrand-tool)
  gtest_discover_tests(host_port_holder_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "COMSTRAND_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
