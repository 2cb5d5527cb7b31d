# What a user installs: the tool, its man page, its bash completion and the udev
# rules that let a normal user reach the modules. Simulators and helper tools
# belong to the "tools" component, which `cmake --install` and the package
# leave out (`cmake --install BUILD --component tools` puts them in).

# The udev and bash-completion folders the system reads live under /usr.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)
set(UPDATER_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "udev rules folder, relative to the install prefix unless absolute")
set(UPDATER_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions CACHE STRING
    "bash-completion folder, relative to the install prefix unless absolute")

install(TARGETS Updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/app/Updater.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
# bash-completion loads a completion by the command's name.
install(FILES ${CMAKE_SOURCE_DIR}/app/Updater.bash RENAME Updater
        DESTINATION ${UPDATER_BASH_COMPLETION_DIR} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/60-updater.rules
        DESTINATION ${UPDATER_UDEV_RULES_DIR} COMPONENT runtime)

foreach(tool vzsim vzupdate-server birdtool vzlpcrom vzimxrom vzimxrom-usb vzshare)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT tools EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_PACKAGE_NAME updater)
set(CPACK_PACKAGE_VENDOR "The Updater developers")
set(CPACK_PACKAGE_CONTACT "The Updater developers <updater@vazizori.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "firmware maintenance tool for Vuviridor instrument modules")
set(CPACK_PACKAGE_DESCRIPTION
    "Discovers Vuviridor modules on USB and TCP/IP, downloads firmware builds from an
update server into a local store, updates running modules and recovers modules
through their processor's boot ROM. Installs udev rules that give the plugdev
group and the user at the seat access to the modules.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
