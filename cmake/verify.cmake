# quibor-verify, the gateway's signature check: built for every target like
# the runner (the same glibc floor, only libc.so.6 needed) into
# lib/quibor/<target>/ of the build tree and of the installation, with
# libsodium linked statically.
#
# Debian's libsodium-dev of each architecture (scripts/install-deps) puts
# libsodium.a in /usr/lib/<multiarch>/ and the headers in /usr/include,
# where a cross compiler must not look for the rest of the system's headers:
# only the sodium headers are copied into the build folder for it.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
  OUTPUT_VARIABLE QUIBOR_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_library(QUIBOR_SODIUM_LIBRARY NAMES libsodium.a
  PATHS "/usr/lib/${QUIBOR_MULTIARCH}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(QUIBOR_SODIUM_HEADERS sodium.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUIBOR_SODIUM_LIBRARY OR NOT QUIBOR_SODIUM_HEADERS)
  set(missing "no libsodium.a in /usr/lib/${QUIBOR_MULTIARCH} or no /usr/include/sodium.h (scripts/install-deps installs libsodium-dev)")
  if(QUIBOR_RUNNER_ONLY)
    message(WARNING "${missing}: no quibor-verify for ${QUIBOR_TARGET_NAME}")
    return()
  endif()
  message(FATAL_ERROR "${missing}")
endif()
set(QUIBOR_SODIUM_INCLUDE "${CMAKE_BINARY_DIR}/sodium-include")
file(COPY "${QUIBOR_SODIUM_HEADERS}/sodium.h" "${QUIBOR_SODIUM_HEADERS}/sodium" DESTINATION "${QUIBOR_SODIUM_INCLUDE}")

add_executable(quibor-verify
  "${CMAKE_SOURCE_DIR}/verify/main.cpp"
  "${CMAKE_SOURCE_DIR}/verify/keys.cpp"
  "${CMAKE_SOURCE_DIR}/verify/package_file.cpp"
  "${CMAKE_SOURCE_DIR}/verify/run_package.cpp"
  "${CMAKE_SOURCE_DIR}/verify/glibc_floor.cpp"
  "${CMAKE_SOURCE_DIR}/verify/sodium_utils.cpp"
  "${CMAKE_SOURCE_DIR}/verify/library_failures.cpp"
  "${CMAKE_SOURCE_DIR}/host/memory.cpp"
  "${CMAKE_SOURCE_DIR}/format/signature.cpp"
  "${CMAKE_SOURCE_DIR}/format/shown_text.cpp"
  "${CMAKE_SOURCE_DIR}/host/glibc_floor.cpp")
target_include_directories(quibor-verify PRIVATE "${CMAKE_SOURCE_DIR}")
target_include_directories(quibor-verify SYSTEM PRIVATE "${QUIBOR_SODIUM_INCLUDE}")
# Without exceptions, and with the library's failure reports and allocation
# failures as plain exits (verify/library_failures.cpp, host/memory.cpp), no
# exception machinery is linked.
target_compile_options(quibor-verify PRIVATE -O2 -fno-exceptions -fno-asynchronous-unwind-tables)
target_compile_definitions(quibor-verify PRIVATE QUIBOR_VERSION="${PROJECT_VERSION}")
target_link_libraries(quibor-verify PRIVATE "${QUIBOR_SODIUM_LIBRARY}")
# As a package is linked (builder/link/link.cpp): static libstdc++ and libgcc
# leave libc.so.6 the only library needed, and loaders before glibc 2.5 read
# only the SysV hash table.
target_link_options(quibor-verify PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed
  -Wl,--hash-style=both -Wl,--build-id=none -s)
set_target_properties(quibor-verify PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  RUNTIME_OUTPUT_DIRECTORY "${QUIBOR_LIB_ROOT}/${QUIBOR_TARGET_NAME}")
if(NOT QUIBOR_RUNNER_ONLY)
  install(TARGETS quibor-verify DESTINATION lib/quibor/${QUIBOR_TARGET_NAME})
endif()
