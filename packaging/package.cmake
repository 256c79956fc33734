# The Debian package (`make package`): the installed tree under the prefix,
# the dependencies dpkg-shlibdeps finds for the linked libraries, and the
# maintainer scripts of debian/ (group, folders and services at configure,
# the changing data kept on remove and deleted on purge).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dmi)
set(CPACK_PACKAGE_VERSION 2.0.0)
set(CPACK_PACKAGE_CONTACT "DMI maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DMI 2.0s service provider, mapper and client libraries")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries the package itself holds are found there, not asked of dpkg.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/lib ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)

# The registry and the DMI path are made by postinst from the shipped
# defaults, so that an administrator's registry is never a package file dpkg
# could replace, and the package ships no folder under /etc/opt or /var/opt
# (removing it would delete those when empty): what the install step made
# there is taken out of the staging tree.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/drop_configured.cmake)
set(CPACK_DMI_CONFIG_DIR ${DMI_CONFIG_DIR})
set(CPACK_DMI_STATE_DIR ${DMI_STATE_DIR})

foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in
                 ${CMAKE_BINARY_DIR}/packaging/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
# The profile script is the administrator's to change: a conffile.
set(dmi_conffiles ${CMAKE_BINARY_DIR}/packaging/debian/conffiles)
file(WRITE ${dmi_conffiles} "${DMI_PROFILE_SCRIPT}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${dmi_conffiles}
    ${CMAKE_BINARY_DIR}/packaging/debian/postinst
    ${CMAKE_BINARY_DIR}/packaging/debian/prerm
    ${CMAKE_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
