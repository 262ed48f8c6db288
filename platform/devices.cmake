# The device stand-ins: host clock, audio input queue with its backends, camera sources (network
# and file cameras through FFmpeg among them) and the scaling of camera pictures into the preview
# image. Qt Multimedia stays inside this library.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Multimedia)
find_package(Threads REQUIRED)
pkg_check_modules(LIBSWSCALE REQUIRED IMPORTED_TARGET libswscale)

add_library(kestrel_platform STATIC
  host_clock.cpp
  audio_input_queue.cpp
  synthetic_audio.cpp
  qt_microphone.cpp
  microphones.cpp
  preview_scale.cpp
  camera_frames.cpp
  test_pattern.cpp
  source_thread.cpp
  camera.cpp
  stream_camera.cpp
  run_loop.cpp
  qt_log.cpp)
target_include_directories(kestrel_platform PUBLIC ${PROJECT_SOURCE_DIR})
# QImage appears in the preview-scaling and test-pattern interfaces. Only the camera frames'
# interface shows Qt Multimedia, for the tests that drive it.
target_link_libraries(kestrel_platform
  PUBLIC kestrel_preview kestrel_config Qt6::Core Qt6::Gui Threads::Threads
  PRIVATE Qt6::Multimedia PkgConfig::FFMPEG PkgConfig::LIBSWSCALE)
