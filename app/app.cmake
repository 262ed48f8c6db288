# MainApp and the kestrel program. They own the screens, so they are built with them.
if(NOT KESTREL_UNIT_ONLY)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Gui)

  add_library(kestrel_app STATIC
    ${CMAKE_CURRENT_LIST_DIR}/main_app.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_app.h
    ${CMAKE_CURRENT_LIST_DIR}/main_app_ops.h
    ${CMAKE_CURRENT_LIST_DIR}/termination_signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/termination_signals.h)
  set_target_properties(kestrel_app PROPERTIES AUTOMOC ON)
  target_include_directories(kestrel_app PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestrel_app PUBLIC kestrel_ui kestrel_config kestrel_preview
                                           kestrel_recording kestrel_encode_job kestrel_encoder
                                           kestrel_platform kestrel_playback kestrel_mp4walk
                                           kestrel_sleep_inhibitor
                                           Qt6::Widgets Qt6::Gui)

  add_executable(kestrel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(kestrel PRIVATE kestrel_app)
  install(TARGETS kestrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
