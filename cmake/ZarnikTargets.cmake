# Small helpers shared by every folder's CMakeLists.
set(ZARNIK_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# A shared library names every library it needs: an unresolved symbol is a link error, whatever the build
# type and the linker's --as-needed default, instead of a lookup failure in a running server.
string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,--no-undefined")

# zarnik_plugin(<target> SOURCES ... [LIBS ...] [UNCHECKED])
# A plugin library, loaded with dlopen by flox-azs-server. It links every library it uses; what it takes
# from the server program itself is limited to the patterns of FLOX_PLUGIN_HOST_SYMBOLS_FILE (kept beside
# the server's sources), so after the link each symbol the plugin leaves unresolved must match one of them
# and be exported by the program, else the build fails.
# UNCHECKED skips that check (only for test plugins that are broken on purpose).
function(zarnik_plugin target)
  cmake_parse_arguments(P "UNCHECKED" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${ZARNIK_PLUGIN_DIR})
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  if(NOT P_UNCHECKED)
    if(NOT TARGET flox-azs-server)
      message(FATAL_ERROR "zarnik_plugin(${target}): the plugin's host flox-azs-server is not defined")
    endif()
    add_dependencies(${target} flox-azs-server)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DPLUGIN=$<TARGET_FILE:${target}> -DHOST=$<TARGET_FILE:flox-azs-server>
              -DHOST_SYMBOLS_FILE=${FLOX_PLUGIN_HOST_SYMBOLS_FILE}
              -P ${ZARNIK_CMAKE_DIR}/check-plugin-symbols.cmake
      VERBATIM)
  endif()
endfunction()

# zarnik_gtest(<target> SOURCES ... [LIBS ...] [LABELS unit|integration ...] [TIMEOUT seconds])
# A GoogleTest executable whose cases CTest runs one by one (discovered when ctest runs, so the build
# never executes test binaries).
function(zarnik_gtest target)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZARNIK_TEST_DIR})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# zarnik_add_subfolders(): adds every subfolder of the current folder that has a CMakeLists.txt, in name
# order, so that an area lands by adding its folder and no list has to name it.
macro(zarnik_add_subfolders)
  file(GLOB _zarnik_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _zarnik_children)
  foreach(_zarnik_child IN LISTS _zarnik_children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_zarnik_child}/CMakeLists.txt)
      add_subdirectory(${_zarnik_child})
    endif()
  endforeach()
endmacro()
