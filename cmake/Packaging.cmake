# What an installation holds, and the Debian package made from it with CPack
# (scripts/package.sh). `cmake --install` installs exactly:
#   bin/sorvanta
#   share/sorvanta/app/config.template.json          (installed in src/CMakeLists.txt)
#   share/applications/sorvanta.desktop
#   share/icons/hicolor/scalable/apps/sorvanta.svg
#   share/icons/hicolor/{48,128,256}x.../apps/sorvanta.png   (rendered from the SVG)
# The Debian package adds share/doc/sorvanta/copyright (component "deb", not installed
# otherwise). See docs/packaging.md, also for the macOS bundle.

set(SORVANTA_BUNDLE_ID "com.sorvanta.controlpanel" CACHE STRING "macOS bundle identifier")
set(SORVANTA_ICON_SOURCE ${PROJECT_SOURCE_DIR}/resources/icons/sorvanta.svg)
set(SORVANTA_ICON_SIZES 48 128 256)

install(FILES ${PROJECT_SOURCE_DIR}/resources/sorvanta.desktop DESTINATION share/applications)
install(FILES ${SORVANTA_ICON_SOURCE} DESTINATION share/icons/hicolor/scalable/apps)

if(BUILD_GUI)
    add_executable(sorvanta-icon-render ${PROJECT_SOURCE_DIR}/resources/render_icon.cpp)
    target_link_libraries(sorvanta-icon-render PRIVATE Qt6::Gui Qt6::Svg project_options)
    set(_pngs "")
    foreach(_size ${SORVANTA_ICON_SIZES})
        set(_png ${PROJECT_BINARY_DIR}/icons/${_size}x${_size}/sorvanta.png)
        add_custom_command(OUTPUT ${_png}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${_size}x${_size}
            COMMAND sorvanta-icon-render ${SORVANTA_ICON_SOURCE} ${_size} ${_png}
            DEPENDS sorvanta-icon-render ${SORVANTA_ICON_SOURCE}
            COMMENT "Rendering the ${_size} px icon")
        list(APPEND _pngs ${_png})
        install(FILES ${_png} DESTINATION share/icons/hicolor/${_size}x${_size}/apps)
    endforeach()
    add_custom_target(sorvanta_icons ALL DEPENDS ${_pngs})
    # The window icon (gui/AppIcon.cpp) is the same drawing.
    target_sources(sorvanta_gui PRIVATE ${PROJECT_SOURCE_DIR}/resources/sorvanta.qrc)
    target_link_libraries(sorvanta_gui PUBLIC Qt6::Svg)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/copyright
    DESTINATION share/doc/sorvanta COMPONENT deb EXCLUDE_FROM_ALL)

if(APPLE)
    # Sorvanta.app: Contents/MacOS/sorvanta, Contents/Resources/app/config.template.json and
    # Contents/Resources/sorvanta.icns (made from the SVG by the recipe in docs/packaging.md).
    set(_plist ${PROJECT_BINARY_DIR}/Info.plist)
    configure_file(${PROJECT_SOURCE_DIR}/resources/macos/Info.plist.in ${_plist} @ONLY)
    set_target_properties(sorvanta PROPERTIES
        MACOSX_BUNDLE ON
        OUTPUT_NAME sorvanta
        MACOSX_BUNDLE_INFO_PLIST ${_plist})
    set(_icns ${PROJECT_SOURCE_DIR}/resources/macos/sorvanta.icns)
    if(EXISTS ${_icns})
        target_sources(sorvanta PRIVATE ${_icns})
        set_source_files_properties(${_icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    endif()
    set(_template ${PROJECT_SOURCE_DIR}/app/config.template.json)
    target_sources(sorvanta PRIVATE ${_template})
    set_source_files_properties(${_template} PROPERTIES MACOSX_PACKAGE_LOCATION Resources/app)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sorvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Sorvanta")
set(CPACK_PACKAGE_CONTACT "Sorvanta support <${SORVANTA_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Routes a shared Microsoft 365 inbox's e-mail among a small team")
set(CPACK_PACKAGE_DESCRIPTION
    "Sorvanta polls a shared inbox and hands each new message to one member of the team:\nround-robin rotation, availability and working hours, keyword rules, filters and\nsticky ownership. A desktop control panel starts the engine and edits the team.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};Sorvanta;Unspecified;/"
    "${PROJECT_BINARY_DIR};Sorvanta;deb;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl only recommends the root certificates, yet every request needs them; the opener
# of folders and addresses is xdg-open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
