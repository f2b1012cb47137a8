# find_package(quibor): the installed quibor-pack and quibor-inspect, the
# sample upgrade script and the script contract, and quibor_add_package()
# to build an upgrade package as a step of a CMake build.
#
#   quibor_add_package(<name> TREE <dir> SCRIPT <file> BUILD_INFO <file>
#                      [TARGET native|aarch64|...] [OUTPUT <file>]
#                      [DEPENDS <files or targets>...]
#                      [PACK_OPTIONS <quibor-pack options>...])
#
# adds the target <name> (built by default) that makes OUTPUT (default:
# <name>.run in the current binary folder) with quibor-pack, and makes it
# again whenever a file of DEPENDS, the script or the build information
# changes, and, for a tree outside the build folder, whenever a file of the
# tree changes or the tree gains or loses an entry. A TREE inside the build
# folder is one that the build makes: it need not exist at configure time,
# and the step that makes it is named in DEPENDS (the file it outputs, which
# changes whenever the tree is made again; or its target, for the order
# alone). Relative paths are relative to the current source folder, OUTPUT's
# to the current binary folder.
get_filename_component(_quibor_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

set(QUIBOR_PACK_EXECUTABLE "${_quibor_prefix}/bin/quibor-pack")
set(QUIBOR_INSPECT_EXECUTABLE "${_quibor_prefix}/bin/quibor-inspect")
set(QUIBOR_SAMPLE_SCRIPT "${_quibor_prefix}/share/quibor/upgrade.sh")
set(QUIBOR_SCRIPT_CONTRACT "${_quibor_prefix}/share/quibor/script-contract.md")

foreach(_quibor_tool IN ITEMS pack inspect)
  if(NOT TARGET quibor::${_quibor_tool})
    add_executable(quibor::${_quibor_tool} IMPORTED)
    set_target_properties(quibor::${_quibor_tool} PROPERTIES
      IMPORTED_LOCATION "${_quibor_prefix}/bin/quibor-${_quibor_tool}")
  endif()
endforeach()

function(quibor_add_package name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TREE;SCRIPT;BUILD_INFO;TARGET;OUTPUT" "PACK_OPTIONS;DEPENDS")
  foreach(required IN ITEMS TREE SCRIPT BUILD_INFO)
    if(NOT ARG_${required})
      message(FATAL_ERROR "quibor_add_package(${name}): ${required} is missing")
    endif()
  endforeach()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quibor_add_package(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_TARGET)
    set(ARG_TARGET native)
  endif()
  # Not the name itself: a file of the target's name beside it would be a
  # second rule for one path (Ninja) or a cycle (Make).
  if(NOT ARG_OUTPUT)
    set(ARG_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}.run")
  endif()
  foreach(path IN ITEMS TREE SCRIPT BUILD_INFO)
    get_filename_component(ARG_${path} "${ARG_${path}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endforeach()
  get_filename_component(ARG_OUTPUT "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")

  set(depends "${ARG_SCRIPT}" "${ARG_BUILD_INFO}" quibor::pack ${ARG_DEPENDS})
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${ARG_TREE}" NORMALIZE made_by_the_build)
  if(made_by_the_build)
    if(NOT ARG_DEPENDS)
      message(FATAL_ERROR "quibor_add_package(${name}): TREE ${ARG_TREE} lies in the build folder, so the build "
                          "makes it: name the step that makes it in DEPENDS")
    endif()
  else()
    if(NOT IS_DIRECTORY "${ARG_TREE}")
      message(FATAL_ERROR "quibor_add_package(${name}): TREE ${ARG_TREE} is not a folder")
    endif()
    # Every entry of the tree is a dependency: files for their contents,
    # folders for entries that come and go. CONFIGURE_DEPENDS looks again at
    # each build. A dangling symbolic link can't be a dependency; its folder is.
    file(GLOB_RECURSE entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${ARG_TREE}/*")
    list(APPEND depends "${ARG_TREE}")
    foreach(entry IN LISTS entries)
      if(EXISTS "${entry}")
        list(APPEND depends "${entry}")
      endif()
    endforeach()
  endif()

  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND quibor::pack -q --tree "${ARG_TREE}" --script "${ARG_SCRIPT}" --build-info "${ARG_BUILD_INFO}"
            --target "${ARG_TARGET}" -o "${ARG_OUTPUT}" ${ARG_PACK_OPTIONS}
    DEPENDS ${depends}
    COMMENT "Building quibor package ${name} (${ARG_TARGET})"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${ARG_OUTPUT}")
endfunction()
