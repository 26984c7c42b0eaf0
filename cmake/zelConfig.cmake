# The CMake package of an installed zel: find_package(zel) gives the imported target zel::zel
# (libzel.so and the directory of zel.h).
include("${CMAKE_CURRENT_LIST_DIR}/zel-targets.cmake")
