# Movie playback and one-shot sounds: the other half of what Qt Multimedia stands in for. Only
# the application uses them.
if(NOT KESTREL_UNIT_ONLY)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Multimedia)

  add_library(kestrel_playback STATIC ${CMAKE_CURRENT_LIST_DIR}/playback.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/playback.h)
  set_target_properties(kestrel_playback PROPERTIES AUTOMOC ON)
  target_include_directories(kestrel_playback PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestrel_playback PUBLIC Qt6::Core Qt6::Gui
                                         PRIVATE Qt6::Multimedia PkgConfig::FFMPEG)
endif()
