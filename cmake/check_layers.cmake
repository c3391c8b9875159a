cmake_minimum_required(VERSION 3.25)
# Fails when a file under src/ includes a header of a layer above its own. Run by the build
# (target check_layers, which every library waits for) as
#   cmake -DSOURCE_DIR=<repository> -DSTAMP=<file> -P cmake/check_layers.cmake
#
# The layers, lowest first, and what each may include besides itself. Tests next to their files
# may also include the shared test folders.
set(allowed_base        base)
set(allowed_platform    platform base)
set(allowed_tokenclient tokenclient platform base)
set(allowed_transport   transport platform base)
set(allowed_credential  credential tokenclient transport platform base)
set(allowed_bridge      bridge credential tokenclient transport platform base)
set(allowed_tokenreport tokenreport bridge credential tokenclient transport platform base)
set(test_only           support pkcs11-shim)

set(layers base platform tokenclient transport credential bridge tokenreport)
set(violations "")
foreach(layer IN LISTS layers)
  file(GLOB files "${SOURCE_DIR}/src/${layer}/*.cpp" "${SOURCE_DIR}/src/${layer}/*.hpp")
  foreach(file IN LISTS files)
    set(allowed ${allowed_${layer}})
    if(file MATCHES "_test\\.cpp$")
      list(APPEND allowed ${test_only})
    endif()
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" target "${line}")
      if(NOT target IN_LIST allowed)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
        string(STRIP "${line}" line)
        string(APPEND violations "  ${shown}: ${line} (${layer} may include: ${allowed})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "An include points up the layers (tokenreport -> bridge -> credential -> tokenclient, "
                      "bridge -> transport, credential -> transport, all -> platform -> base):\n"
                      "${violations}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
