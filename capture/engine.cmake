# The recording engine: the audio engine and the picture grabs, on the device stand-ins.
add_library(kestrel_capture STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_engine.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/capture_loop.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/sound_clock.cpp)
target_include_directories(kestrel_capture PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kestrel_capture PUBLIC kestrel_config kestrel_gain kestrel_convert
                                             kestrel_store kestrel_encoder kestrel_platform)
