# Fails when a file of a layer includes a header of a layer above it.
cmake_minimum_required(VERSION 3.16)
# MANIFEST names the layers (lowest first) with their files and header
# names; STAMP is touched when every include is allowed.
include("${MANIFEST}")

foreach(layer ${LAYERS})
  foreach(name ${LAYER_${layer}_HEADERS})
    set(owner_${name} ${layer})
  endforeach()
endforeach()

set(failures "")
set(allowed "")
foreach(layer ${LAYERS})
  list(APPEND allowed ${LAYER_${layer}_HEADERS})
  foreach(f ${LAYER_${layer}_FILES})
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
      if(DEFINED owner_${name} AND NOT name IN_LIST allowed)
        file(RELATIVE_PATH f "${ROOT}" "${f}")
        string(APPEND failures "  ${f}: includes \"${name}\" of layer ${owner_${name}} above layer ${layer}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "An include goes up the layers:\n${failures}"
                      "(README.md, \"Source map\", says which layer may use which)")
endif()
file(TOUCH "${STAMP}")
