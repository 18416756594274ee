# The fuzz targets' bodies as one library, linked by the libFuzzer
# executables (fuzz/CMakeLists.txt) and by the unit suite's replay of their
# seeds and regressions (tests/CMakeLists.txt).
if(NOT TARGET zelfuzz)
  # The node file's target links the map alone, without the engine.
  add_library(zelfuzzmap STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_util.cc
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_node_file.cc
  )
  target_include_directories(zelfuzzmap PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zelfuzzmap PUBLIC zelmap)
  add_library(zelfuzz STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_tx.cc
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_transcript.cc
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_qsl_reader.cc
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_req_build.cc
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_qsl_cb.cc
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_nginx_line.cc
  )
  target_include_directories(zelfuzz PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zelfuzz PUBLIC zelfuzzmap zelagent zelnginxlog)
endif()
