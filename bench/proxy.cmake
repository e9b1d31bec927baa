add_executable(proxy_bench ${CMAKE_CURRENT_SOURCE_DIR}/proxy_bench.cpp)
target_link_libraries(proxy_bench PRIVATE corvale_proxy benchmark::benchmark nlohmann_json::nlohmann_json)
