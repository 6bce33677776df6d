# The project version, from project() alone: every program prints it for --version.
configure_file(${PROJECT_SOURCE_DIR}/src/version.hpp.in
               ${PROJECT_BINARY_DIR}/generated/cairnlight/version.hpp @ONLY)
add_library(cairnlight_version INTERFACE)
target_include_directories(cairnlight_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
