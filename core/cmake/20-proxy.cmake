# Share links and the Xray-core / sing-box documents built from them.
add_library(corvale_proxy STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/vpn/xray.cpp)
target_include_directories(corvale_proxy PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvale_proxy PUBLIC corvale_core_error corvale_common
                      PRIVATE nlohmann_json::nlohmann_json)

if(CORVALE_BUILD_TESTS)
  corvale_add_gtest(proxy_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/xray_test.cpp
    LIBS corvale_proxy nlohmann_json::nlohmann_json LABELS unit)
  target_compile_definitions(proxy_tests PRIVATE
    CORVALE_PROXY_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/proxy")
endif()
