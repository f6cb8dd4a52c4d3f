# libzarnikCtl: the station controller client and its records. The string and file utilities are resolved
# from the host process (the server and the agent build them in), so whoever links this library also
# provides baseutil (tests link it explicitly). The dispenser-state segment (shm.cmake) adds its sources to
# this same target.
add_library(zarnikCtl SHARED
  ${CMAKE_CURRENT_LIST_DIR}/zarnikCtl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zarnikCtl_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zarnikCtl_pmt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zarnikCtl_cfg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zarnikData.cpp
)
target_include_directories(zarnikCtl PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zarnikCtl PUBLIC tcpclient web zexcept)
