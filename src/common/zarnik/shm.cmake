# The dispenser-state segment (layout, attachment, record lock, order tags): OBJECT library `zarnikShm`.
# It becomes part of libzarnikCtl; the agent daemon compiles the same objects in. Its users supply the
# string and file tools it calls (baseutil, or the baseutil-object and filetools-object sources).
add_library(zarnikShm OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/zarnikShm.cpp)
set_target_properties(zarnikShm PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zarnikShm PUBLIC ${CMAKE_SOURCE_DIR}/src)

if(TARGET zarnikCtl)
  target_sources(zarnikCtl PRIVATE $<TARGET_OBJECTS:zarnikShm>)
endif()
