# Backend access, session, catalog and tunnel configurations of the client.
find_package(CURL REQUIRED)

set(CORVALE_API_BASE_URLS
    "https://api.corvale.com;https://api.corvale-edge.net;https://api.corvale.app;https://api.corvalelabs.io"
    CACHE STRING "Built-in API base URLs of the client, in order of preference")
set(CORVALE_DOMAIN_SOURCE_URLS
    "https://corvale-config.pages.dev/domains.json;https://cdn.jsdelivr.net/gh/corvale-vpn/client-config@main/domains.json;https://api.github.com/gists/4c1f0d2e9b7a43e58f6d2b1a9c0e7f35"
    CACHE STRING "Remote sources of the API domain list (the last one a GitHub gist)")

foreach(_url IN LISTS CORVALE_API_BASE_URLS CORVALE_DOMAIN_SOURCE_URLS)
  if(NOT _url MATCHES "^https://[^ ]+$")
    message(FATAL_ERROR "Built-in client URLs must be https:// without spaces: '${_url}'")
  endif()
endforeach()
# Spaces cannot occur in a URL, so they separate the entries inside the compile definition.
string(REPLACE ";" " " _corvale_api_urls "${CORVALE_API_BASE_URLS}")
string(REPLACE ";" " " _corvale_source_urls "${CORVALE_DOMAIN_SOURCE_URLS}")

add_library(corvale_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/http.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/paths.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/api_manager.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/auth.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/vpn/records.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/vpn/cert_cache.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/vpn/manager.cpp)
target_include_directories(corvale_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvale_core
  PUBLIC corvale_core_error corvale_common
  PRIVATE CURL::libcurl nlohmann_json::nlohmann_json spdlog::spdlog_header_only)
target_compile_definitions(corvale_core PRIVATE
  "CORVALE_API_BASE_URLS=\"${_corvale_api_urls}\""
  "CORVALE_DOMAIN_SOURCE_URLS=\"${_corvale_source_urls}\"")
target_precompile_headers(corvale_core PRIVATE <nlohmann/json.hpp> <spdlog/spdlog.h> <expected> <string> <vector>)

if(CORVALE_BUILD_TESTS)
  corvale_add_gtest(core_tests
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/backend_fixture.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/records_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_manager_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/auth_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/manager_test.cpp
    LIBS corvale_core nlohmann_json::nlohmann_json spdlog::spdlog
    LABELS unit)
  target_compile_definitions(core_tests PRIVATE
    CORVALE_TEST_BACKEND="${PROJECT_SOURCE_DIR}/tests/backend/backend.py")
endif()
