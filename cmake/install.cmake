# Installation (`make install`, `cmake --install`, with PREFIX and DESTDIR)
# and the Debian package (`make package`, CPack's DEB generator).
#
# Layout for an add-on package (prefix /opt/dmi by default):
#   <prefix>/bin                 programs, the mapper's plug-in and its own
#                                MIF (bin/Mif/Tessaly.Mif) beside Tessaly
#   <prefix>/lib                 the system's libraries (the programs find
#                                them in lib/ beside bin/), pkg-config files
#   <prefix>/include/dmi         public headers
#   <prefix>/share/doc/dmi       documents, copyright, changelog.gz
#   <prefix>/share/man/manN      manual pages, compressed
#   <prefix>/share/dmi           the default settings and the shipped
#                                "Kestrin.mif" (the package's postinst
#                                puts them in place)
#   /lib/systemd/system          the unit dmi.service (svcctl boot, shutdown)
#   /etc/profile.d/dmi.sh        <prefix>/bin on login shells' PATH (man
#                                then finds <prefix>/share/man)
#   /etc/opt/dmi                 the registry (made once, never overwritten)
#   /var/opt/dmi/win32           the DMI path: "Kestrin.mif" in mifs/backup,
#                                the database made by Kestrin in mifdb
#   /var/opt/dmi/eventlog        the event log
# GNUInstallDirs gives /etc/opt/dmi and /var/opt/dmi for the prefix /opt/dmi.

# The programs read their settings and keep their data in the add-on
# package's folders (/etc/opt/dmi, /var/opt/dmi: platform/os/registry.cc,
# eventlog.cc): an install to another prefix would leave them reading what
# it did not install, so it is refused, before anything is copied (DESTDIR
# stages an install of this prefix elsewhere).
set(DMI_SUPPORTED_PREFIX /opt/dmi)
install(CODE "
  if(NOT \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${DMI_SUPPORTED_PREFIX}\")
    message(FATAL_ERROR \"the prefix \${CMAKE_INSTALL_PREFIX} is not supported: the programs read \"
                        \"their settings from /etc/opt/dmi and keep their data in /var/opt/dmi, \"
                        \"so they install to ${DMI_SUPPORTED_PREFIX} only (use DESTDIR to stage \"
                        \"an install elsewhere)\")
  endif()")

set(DMI_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
set(DMI_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR})
set(DMI_DATA_PATH ${DMI_STATE_DIR}/win32)
set(DMI_EVENTLOG_PATH ${DMI_STATE_DIR}/eventlog)
set(DMI_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/dmi)
set(DMI_USERS_GROUP dmiusers CACHE STRING "The DMI users group made at install")
set(DMI_FULL_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
# The systemd unit goes where systemd looks for a system package's units;
# an install to a private prefix keeps it below the prefix.
if(CMAKE_INSTALL_PREFIX MATCHES "^/(opt|usr)(/|$)")
  set(dmi_unit_dir /lib/systemd/system)
else()
  set(dmi_unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(DMI_SYSTEMD_UNIT_DIR ${dmi_unit_dir} CACHE PATH "Folder of the systemd unit dmi.service")

# The client libraries other programs link: versioned sonames, with the
# unversioned name as the development link the system's loader also uses.
set_target_properties(Coldra PROPERTIES VERSION 2.0.0 SOVERSION 2)
set_target_properties(Brevik PROPERTIES VERSION 1.0.0 SOVERSION 1)

# Every program and shared library of the product's folders. A library
# built into bin/ (the mapper's plug-in) stays beside its program.
dmi_collect_targets(dmi_products ${DMI_BUILT_SOURCE_DIRS})
foreach(t IN LISTS dmi_products)
  get_target_property(type ${t} TYPE)
  if(type STREQUAL "EXECUTABLE")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
    if(out STREQUAL "${CMAKE_BINARY_DIR}/bin")
      install(TARGETS ${t} LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
    else()
      install(TARGETS ${t} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/mapper/dmi/Tessaly.Mif DESTINATION ${CMAKE_INSTALL_BINDIR}/Mif)
list(TRANSFORM DMI_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/ OUTPUT_VARIABLE headers)
install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dmi)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The package's change log, compressed as Debian's policy asks.
set(dmi_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${dmi_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${dmi_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressed change log")
add_custom_target(dmi_changelog ALL DEPENDS ${dmi_changelog})
install(FILES ${dmi_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md")

# The DMI path: readable by everyone (the DMI users reach its "bin" folder
# through it), written by root only. Kestrin makes the rest.
install(DIRECTORY DESTINATION ${DMI_DATA_PATH}/mifs/backup
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/servicelayer/runtime/startup/Kestrin.mif
        DESTINATION ${DMI_DATA_PATH}/mifs/backup)
install(FILES ${PROJECT_SOURCE_DIR}/servicelayer/runtime/startup/Kestrin.mif
        DESTINATION ${DMI_SHARE_DIR})
install(DIRECTORY DESTINATION ${DMI_EVENTLOG_PATH}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)

# pkg-config files of the client libraries.
foreach(pc dmi-coldra dmi-brevik)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in ${CMAKE_BINARY_DIR}/packaging/${pc}.pc
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The default settings, and the registry made from them when there is none.
configure_file(${PROJECT_SOURCE_DIR}/packaging/registry.reg.in
               ${CMAKE_BINARY_DIR}/packaging/registry.reg @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/registry.reg DESTINATION ${DMI_SHARE_DIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/dmi.service.in
               ${CMAKE_BINARY_DIR}/packaging/dmi.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/dmi.service DESTINATION ${DMI_SYSTEMD_UNIT_DIR})
# The registry, made from the defaults, never over one that exists (the
# package leaves it to its maintainer scripts: packaging/package.cmake).
install(CODE "
  set(reg \"\$ENV{DESTDIR}${DMI_CONFIG_DIR}/registry.reg\")
  if(NOT EXISTS \"\${reg}\" AND NOT IS_SYMLINK \"\${reg}\")
    message(STATUS \"Installing: \${reg}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${DMI_CONFIG_DIR}\")
    file(COPY_FILE \"${CMAKE_BINARY_DIR}/packaging/registry.reg\" \"\${reg}\")
    file(CHMOD \"\${reg}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  else()
    message(STATUS \"Kept: \${reg}\")
  endif()")

# Login shells find the programs, and man their pages beside them.
set(DMI_PROFILE_SCRIPT /etc/profile.d/dmi.sh)
configure_file(${PROJECT_SOURCE_DIR}/packaging/profile.sh.in ${CMAKE_BINARY_DIR}/packaging/dmi.sh
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/dmi.sh DESTINATION /etc/profile.d)

include(${PROJECT_SOURCE_DIR}/packaging/package.cmake)
