# What `cmake --install` adds for projects that build packages with CMake:
# the package configuration for find_package(quibor), and under share/quibor/
# the sample upgrade script, the script contract, cut from the README so
# that the contract is written in one place, and the reference pages.
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/quiborConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_SOURCE_DIR}/cmake/quiborConfig.cmake" "${CMAKE_BINARY_DIR}/quiborConfigVersion.cmake"
  DESTINATION lib/cmake/quibor)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/README.md")
file(READ "${CMAKE_SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "\n## Writing an upgrade script\n" contract_start)
if(contract_start LESS 0)
  message(FATAL_ERROR "README.md has no section \"Writing an upgrade script\" to install as the script contract")
endif()
math(EXPR contract_start "${contract_start} + 1")
string(SUBSTRING "${readme}" ${contract_start} -1 contract)
string(FIND "${contract}" "\n## " contract_end)
if(contract_end GREATER 0)
  string(SUBSTRING "${contract}" 0 ${contract_end} contract)
endif()
file(WRITE "${CMAKE_BINARY_DIR}/script-contract.md" "${contract}\n")
install(FILES "${CMAKE_BINARY_DIR}/script-contract.md" DESTINATION share/quibor)
# The contract links to reference pages under docs/, beside it once installed.
install(DIRECTORY "${CMAKE_SOURCE_DIR}/docs/" DESTINATION share/quibor/docs FILES_MATCHING PATTERN "*.md")
install(FILES "${CMAKE_SOURCE_DIR}/sample/upgrade.sh" DESTINATION share/quibor
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
