# Colour conversion: a scalar reference and SSE2/AVX2 paths chosen at run time. The library is
# built for generic x86-64; AVX2 code is limited to functions with the avx2 target attribute.
add_library(kestrel_convert STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/convert.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/convert_sse2.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/convert_avx2.cpp)
target_include_directories(kestrel_convert PUBLIC ${PROJECT_SOURCE_DIR})
