# The station database interface: shared library `zarnikDb` over the connection pool.
add_library(zarnikDb SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/zarnikDBInterface.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zarnikDBInterface_readonly.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zarnikDBInterface_internal.cpp
)
target_include_directories(zarnikDb PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zarnikDb
  PUBLIC pgpool zexcept nlohmann_json::nlohmann_json
  PRIVATE jsonfield baseutil web)
