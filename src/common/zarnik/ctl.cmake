# libzarnikCtl: the station controller client and its records. It names libbaseutil for the string and file
# utilities; in the server and the agent, which compile those sources in and export them, the host's own
# copies serve it (the program comes first in the symbol lookup). The dispenser-state segment (shm.cmake)
# adds its sources to this same target.
add_library(zarnikCtl SHARED
  ${CMAKE_CURRENT_LIST_DIR}/zarnikCtl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zarnikCtl_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zarnikCtl_pmt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zarnikCtl_cfg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zarnikData.cpp
)
target_include_directories(zarnikCtl PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zarnikCtl PUBLIC tcpclient web zexcept PRIVATE baseutil)
