# Kelvane_eval: distance of a mesh to the true surface (accuracy and completeness). It reads meshes and
# scene files with the common library.
file(GLOB eval_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/eval/*.cpp)
list(FILTER eval_srcs EXCLUDE REGEX "_test\\.cpp$")
kelvane_program(Kelvane_eval SOURCES ${eval_srcs} DEPS kelvane_common)
