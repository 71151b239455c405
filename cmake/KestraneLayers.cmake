# The client's layers as static libraries, lowest first.  A layer's sources
# see their own headers and those of the layers below; the headers of a
# layer above are not on their include path, and the layer check below
# refuses an upward include that the same folder would otherwise let through.
# README.md, "Source map", has the same table.
#
#   layer     library             sources
#   platform  <prefix>_platform   src/control: the modules in KESTRANE_PLATFORM_MODULES
#   HTTP      <prefix>_http       src/HTTP
#   load      <prefix>_load       src/load, and src/protocol/client_state
#   protocol  <prefix>_protocol   src/protocol, but client_state
#   entry     <prefix>_entry      src/control, but the platform modules and main.cpp
#
# A new file lands in its folder's layer; only a new platform module of
# src/control or a new load module of src/protocol is named below.

set(KESTRANE_PLATFORM_MODULES abstract fiber allocator th-lock util getopt service_signal service_layer service_layer_dispatch
    service_layer_internal service_eventlog work_file client_config)
set(KESTRANE_PROTOCOL_LOAD_MODULES client_state)
set(KESTRANE_LAYERS platform http load protocol entry)
set(KESTRANE_LAYER_CHECK_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake")

# Sorts the files of one folder into two layers: those whose module name is
# in `modules` go to `in_var`, the rest to `out_var`.
function(kestrane_split_folder folder modules in_var out_var)
  file(GLOB files CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.h")
  set(in "")
  set(out "")
  foreach(f ${files})
    get_filename_component(module "${f}" NAME_WE)
    if(module IN_LIST modules)
      list(APPEND in "${f}")
    else()
      list(APPEND out "${f}")
    endif()
  endforeach()
  set(${in_var} "${in}" PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# Writes `content` to `path` unless it already holds it (no needless rebuilds).
function(kestrane_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# Creates the five layer libraries <prefix>_<layer> for the sources under
# `root`/src, and <prefix>_core: every layer with every folder on the include
# path, for the program's tests, tools and benchmarks.
function(kestrane_add_layers prefix root)
  set(src "${root}/src")
  kestrane_split_folder("${src}/control" "${KESTRANE_PLATFORM_MODULES}" files_platform files_entry)
  list(FILTER files_entry EXCLUDE REGEX ".*/main\\.cpp$")
  kestrane_split_folder("${src}/protocol" "${KESTRANE_PROTOCOL_LOAD_MODULES}" load_extra files_protocol)
  file(GLOB files_http CONFIGURE_DEPENDS "${src}/HTTP/*.cpp" "${src}/HTTP/*.h")
  file(GLOB files_load CONFIGURE_DEPENDS "${src}/load/*.cpp" "${src}/load/*.h")
  list(APPEND files_load ${load_extra})

  set(manifest "")
  set(all_files "")
  set(below "")
  foreach(layer ${KESTRANE_LAYERS})
    set(sources "")
    set(headers "")
    foreach(f ${files_${layer}})
      if(f MATCHES "\\.cpp$")
        list(APPEND sources "${f}")
      else()
        list(APPEND headers "${f}")
      endif()
    endforeach()
    # The layer's headers, as seen from the layers above: one forwarding
    # header per header of the layer in a folder of its own.
    set(view "${CMAKE_BINARY_DIR}/layers/${layer}")
    file(MAKE_DIRECTORY "${view}")
    file(GLOB stale "${view}/*.h")
    set(names "")
    foreach(h ${headers})
      get_filename_component(name "${h}" NAME)
      list(APPEND names "${name}")
      kestrane_write_if_changed("${view}/${name}" "#include \"${h}\"\n")
    endforeach()
    foreach(s ${stale})
      get_filename_component(name "${s}" NAME)
      if(NOT name IN_LIST names)
        file(REMOVE "${s}")
      endif()
    endforeach()

    add_library(${prefix}_${layer} STATIC ${sources})
    target_include_directories(${prefix}_${layer} PUBLIC "${view}")
    foreach(lower ${below})
      target_link_libraries(${prefix}_${layer} PUBLIC ${prefix}_${lower})
    endforeach()
    string(APPEND manifest "set(LAYER_${layer}_FILES \"${files_${layer}}\")\n")
    string(APPEND manifest "set(LAYER_${layer}_HEADERS \"${names}\")\n")
    list(APPEND all_files ${files_${layer}})
    list(PREPEND below ${layer})
  endforeach()
  target_link_libraries(${prefix}_platform PUBLIC kestrane_openssl)

  # The layer check: every quoted include of a layer's source or header names
  # a header of its own layer or of one below.
  string(APPEND manifest "set(LAYERS \"${KESTRANE_LAYERS}\")\nset(ROOT \"${root}\")\n")
  set(manifest_file "${CMAKE_BINARY_DIR}/layers/manifest.cmake")
  kestrane_write_if_changed("${manifest_file}" "${manifest}")
  set(stamp "${CMAKE_BINARY_DIR}/layers/checked.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file} -DSTAMP=${stamp} -P "${KESTRANE_LAYER_CHECK_SCRIPT}"
    DEPENDS ${all_files} "${manifest_file}" "${KESTRANE_LAYER_CHECK_SCRIPT}"
    COMMENT "Checking the includes of every layer"
    VERBATIM)
  add_custom_target(${prefix}_layer_check DEPENDS "${stamp}")
  foreach(layer ${KESTRANE_LAYERS})
    add_dependencies(${prefix}_${layer} ${prefix}_layer_check)
  endforeach()

  add_library(${prefix}_core INTERFACE)
  target_link_libraries(${prefix}_core INTERFACE ${prefix}_entry)
  target_include_directories(${prefix}_core INTERFACE
    "${src}" "${src}/control" "${src}/protocol" "${src}/load" "${src}/HTTP")
endfunction()
