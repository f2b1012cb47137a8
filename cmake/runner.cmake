# The package runner: host services, its items and the runner's modes,
# built once for the build host and once per cross target into
# lib/quibor/<target>/: quibor-runner, the complete executable that
# quibor-pack places the items into (its item section last, by
# item_segment.ld), and, for quibor-pack --cxx, libquibor_runner.a and the
# linker script to link the items with instead.
file(GLOB QUIBOR_CORE_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/host/*.cpp"
  "${CMAKE_SOURCE_DIR}/runner/*.cpp")
# The one part of the format the runner needs: descrambling its items.
list(APPEND QUIBOR_CORE_SOURCES "${CMAKE_SOURCE_DIR}/format/scramble.cpp")
# Only the program links these: they stand in for pieces of glibc and
# libstdc++ that would raise the glibc a package needs (see the files), and
# assume a process that never starts a thread, which tests do.
set(QUIBOR_PROGRAM_SOURCES
  "${CMAKE_SOURCE_DIR}/host/glibc_floor.cpp"
  "${CMAKE_SOURCE_DIR}/host/library_failures.cpp")
list(REMOVE_ITEM QUIBOR_CORE_SOURCES ${QUIBOR_PROGRAM_SOURCES})

add_library(quibor_objects OBJECT ${QUIBOR_CORE_SOURCES})
target_include_directories(quibor_objects PUBLIC "${CMAKE_SOURCE_DIR}")
target_compile_options(quibor_objects PRIVATE -O2)
set_target_properties(quibor_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Everything but main, for tests that exercise single modules.
add_library(quibor_core STATIC $<TARGET_OBJECTS:quibor_objects>)
target_include_directories(quibor_core PUBLIC "${CMAKE_SOURCE_DIR}")

# What a package links: the core and the program's main.
add_library(quibor_runner STATIC "${CMAKE_SOURCE_DIR}/src/main.cpp" ${QUIBOR_PROGRAM_SOURCES}
  $<TARGET_OBJECTS:quibor_objects>)
target_include_directories(quibor_runner PRIVATE "${CMAKE_SOURCE_DIR}")
target_compile_options(quibor_runner PRIVATE -O2)
set_target_properties(quibor_runner PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  ARCHIVE_OUTPUT_DIRECTORY "${QUIBOR_LIB_ROOT}/${QUIBOR_TARGET_NAME}")

set(QUIBOR_ITEM_SCRIPT "${CMAKE_SOURCE_DIR}/cmake/item_segment.ld")
configure_file("${QUIBOR_ITEM_SCRIPT}" "${QUIBOR_LIB_ROOT}/${QUIBOR_TARGET_NAME}/item_segment.ld" COPYONLY)

# Linked as a --cxx package is (builder/link/link.cpp): static libstdc++ and
# libgcc leave libc.so.6 the only library needed, no build ID, the SysV hash
# table that loaders before glibc 2.5 read, stripped.
add_executable(quibor-runner "${CMAKE_SOURCE_DIR}/src/item_table.cpp")
target_include_directories(quibor-runner PRIVATE "${CMAKE_SOURCE_DIR}")
target_link_libraries(quibor-runner PRIVATE quibor_runner)
target_link_options(quibor-runner PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,--build-id=none
  -Wl,--hash-style=both -s -pie "-Wl,-T,${QUIBOR_ITEM_SCRIPT}")
set_target_properties(quibor-runner PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  LINK_DEPENDS "${QUIBOR_ITEM_SCRIPT}"
  RUNTIME_OUTPUT_DIRECTORY "${QUIBOR_LIB_ROOT}/${QUIBOR_TARGET_NAME}")

if(NOT QUIBOR_RUNNER_ONLY)
  install(TARGETS quibor_runner ARCHIVE DESTINATION lib/quibor/${QUIBOR_TARGET_NAME})
  install(TARGETS quibor-runner RUNTIME DESTINATION lib/quibor/${QUIBOR_TARGET_NAME})
  install(FILES "${QUIBOR_ITEM_SCRIPT}" DESTINATION lib/quibor/${QUIBOR_TARGET_NAME})
endif()
