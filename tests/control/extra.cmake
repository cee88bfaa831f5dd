# The control device seen from another process: the product host runs as a
# separate program and the test is its client.
if(TARGET control_cross_process_test AND TARGET comstrand-host)
  add_dependencies(control_cross_process_test comstrand-host)
  target_compile_definitions(control_cross_process_test PRIVATE COMSTRAND_HOST="$<TARGET_FILE:comstrand-host>")
endif()
