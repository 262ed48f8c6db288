# The recording state machine without screens: driven by the application and kestrel-cli.
add_library(kestrel_recording STATIC ${CMAKE_CURRENT_LIST_DIR}/recording_controller.cpp)
target_include_directories(kestrel_recording PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kestrel_recording PUBLIC kestrel_capture)
