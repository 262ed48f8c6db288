# The MP4 track walk that reads a movie's picture size; no Qt, so the command-line tool uses it too.
add_library(kestrel_mp4walk STATIC ${CMAKE_CURRENT_SOURCE_DIR}/mp4_walk.cpp)
target_include_directories(kestrel_mp4walk PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kestrel_mp4walk PUBLIC kestrel_config)

# libFuzzer target for the walk (clang only).
if(KESTREL_FUZZ)
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_BINARY_DIR}/fuzz)
endif()
