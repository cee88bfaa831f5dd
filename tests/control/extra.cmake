# The control device seen from another process: the product host runs as a
# separate program and the test is its client.
if(TARGET control_cross_process_test AND TARGET comstrand-host)
  add_dependencies(control_cross_process_test comstrand-host)
  target_compile_definitions(control_cross_process_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>")
endif()

# The control device's request fuzzer runs in a network namespace of its own.
if(TARGET control_control_requests_fuzz)
  target_link_libraries(control_control_requests_fuzz PRIVATE test_support)
endif()

# The auto-configuration receive fuzzer talks to a listener of its own, in a
# network namespace of its own where it can.
if(TARGET control_auto_configuration_receive_fuzz)
  target_link_libraries(control_auto_configuration_receive_fuzz PRIVATE test_support)
endif()

# Two clients' request sequences against the whole driver as the host loads
# it, in a network namespace of its own where it can.
if(TARGET control_client_sequences_fuzz)
  target_link_libraries(control_client_sequences_fuzz PRIVATE host_driver test_support)
endif()
