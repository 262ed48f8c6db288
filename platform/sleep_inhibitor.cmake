# Holding off screen blanking and suspend over D-Bus; both programs use it. Its interface takes bus
# connections, so that tests can point it at a bus of their own.
find_package(Qt6 REQUIRED COMPONENTS Core DBus)

add_library(kestrel_sleep_inhibitor STATIC ${CMAKE_CURRENT_LIST_DIR}/sleep_inhibitor.cpp)
target_include_directories(kestrel_sleep_inhibitor PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kestrel_sleep_inhibitor PUBLIC kestrel_config Qt6::Core Qt6::DBus)
