# Kelvane_eval: distance of a mesh to the true surface (accuracy and completeness). It reads meshes and
# scene files with the common library.
file(GLOB eval_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/eval/*.cpp)
list(FILTER eval_srcs EXCLUDE REGEX "_test\\.cpp$")
if(eval_srcs)
  add_executable(Kelvane_eval ${eval_srcs})
  target_compile_options(Kelvane_eval PRIVATE ${KELVANE_WARNINGS})
  target_link_libraries(Kelvane_eval PRIVATE kelvane_common)
endif()
