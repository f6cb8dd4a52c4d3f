# The outbound HTTP sender and the masking of credentials in logged texts: shared library `zarnikFloxSender`.
find_package(CURL REQUIRED)

add_library(zarnikFloxSender SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/floxSender.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/secretMask.cpp
)
target_include_directories(zarnikFloxSender PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zarnikFloxSender
  PUBLIC nlohmann_json::nlohmann_json
  PRIVATE jsonfield CURL::libcurl web)
