# The whole driver loaded and unloaded in the test's own process.
if(TARGET host_driver)
  add_executable(host_driver_load_test ${CMAKE_CURRENT_LIST_DIR}/driver_load_test.cpp)
  target_link_libraries(host_driver_load_test PRIVATE host_driver test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(host_driver_load_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
