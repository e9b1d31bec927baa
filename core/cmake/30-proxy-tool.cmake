# Test-only: prints the proxy documents for a share link (used by the end-to-end tests).
if(CORVALE_BUILD_TESTS)
  add_executable(proxy_docs_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/proxy_docs_tool.cpp)
  target_link_libraries(proxy_docs_tool PRIVATE corvale_proxy nlohmann_json::nlohmann_json)
  set_target_properties(proxy_docs_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVALE_TEST_BIN_DIR})
endif()
