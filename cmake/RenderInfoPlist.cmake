# Renders the macOS Info.plist template: cmake -DTEMPLATE=... -DOUTPUT=... -DPROJECT_VERSION=...
#   -DSORVANTA_BUNDLE_ID=... -P RenderInfoPlist.cmake
foreach(_var TEMPLATE OUTPUT PROJECT_VERSION SORVANTA_BUNDLE_ID)
    if(NOT DEFINED ${_var})
        message(FATAL_ERROR "${_var} is required")
    endif()
endforeach()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
