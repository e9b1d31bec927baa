add_executable(ipc_bench ${CMAKE_CURRENT_SOURCE_DIR}/ipc_bench.cpp)
target_link_libraries(ipc_bench PRIVATE corvale_common benchmark::benchmark)
add_executable(ping_roundtrip ${CMAKE_CURRENT_SOURCE_DIR}/ping_roundtrip.cpp)
target_link_libraries(ping_roundtrip PRIVATE corvale_common)
