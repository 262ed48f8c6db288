# Level measurement and gain limiting: used by the live recorder and the project store.
add_library(kestrel_gain STATIC ${CMAKE_CURRENT_LIST_DIR}/gain.cpp)
target_include_directories(kestrel_gain PUBLIC ${PROJECT_SOURCE_DIR})
