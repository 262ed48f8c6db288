# The project folder store: its list, the folder format, the pending-frame queue.
add_library(kestrel_store STATIC ${CMAKE_CURRENT_LIST_DIR}/listex.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/cavstorage.cpp)
target_include_directories(kestrel_store PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kestrel_store PUBLIC kestrel_config kestrel_gain)
