# The project encoding job: a project folder into a movie, on a thread of its own.
add_library(kestrel_encode_job STATIC ${CMAKE_CURRENT_LIST_DIR}/encode_job.cpp)
target_link_libraries(kestrel_encode_job PUBLIC kestrel_store kestrel_encoder kestrel_config)
