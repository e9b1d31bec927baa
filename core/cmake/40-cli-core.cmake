# The daemon's client side and the connect operation built on the catalog and proxy documents.
add_library(corvale_connect STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/vpn/service_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/vpn/connect.cpp)
target_include_directories(corvale_connect PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvale_connect PUBLIC corvale_core corvale_proxy corvale_common)

if(CORVALE_BUILD_TESTS)
  corvale_add_gtest(connect_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/connect_test.cpp
    LIBS corvale_connect nlohmann_json::nlohmann_json LABELS unit)
endif()
