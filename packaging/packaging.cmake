# Release packages.
# - Linux: `cmake --build build --target package` makes the Debian package
#   ttyhub_VERSION_ARCH.deb: the program in /usr/sbin, the manual page, the
#   copyright file, README and changelog in /usr/share/doc/ttyhub, the
#   udev rule example and the drop-in example that limits who may connect. It installs no service: "ttyhub -i" writes the unit,
#   and the prerm script takes away a unit that runs the program it removes.
# - Windows: every build makes ttyhub-VERSION-win64.zip beside ttyhub.exe:
#   the stripped program, README.txt (packaging/windows/README.txt, written
#   for the Windows user) and LICENSE.txt with CR LF line ends; and the
#   installer ttyhub-VERSION-x64.msi (packaging/windows/ttyhub.wxs, built
#   with wixl of msitools, and the service's recovery actions added with
#   msibuild: packaging/windows/recovery.cmake) with the same three files
#   and, for its custom actions only, setup_actions.dll
#   (packaging/windows/setup_actions.cpp: RFC2217 checked, kept and written
#   into the service's command line).
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  set(zip ${CMAKE_BINARY_DIR}/ttyhub-${PROJECT_VERSION}-win64.zip)
  set(stage ${CMAKE_BINARY_DIR}/win64-zip)
  add_custom_command(OUTPUT ${zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${zip}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_STRIP} -o ${stage}/ttyhub.exe $<TARGET_FILE:ttyhub>
    COMMAND ${CMAKE_COMMAND} -DIN=${packaging_dir}/windows/README.txt -DOUT=${stage}/README.txt
            -DVERSION=${PROJECT_VERSION} -P ${packaging_dir}/crlf.cmake
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=${stage}/LICENSE.txt -P ${packaging_dir}/crlf.cmake
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ttyhub.exe README.txt LICENSE.txt
    DEPENDS ttyhub ${packaging_dir}/windows/README.txt ${PROJECT_SOURCE_DIR}/LICENSE ${packaging_dir}/crlf.cmake
    COMMENT "Packing ttyhub-${PROJECT_VERSION}-win64.zip"
    VERBATIM)
  add_custom_target(win64_zip ALL DEPENDS ${zip})

  # The installer packs the files the zip was made of. Windows Installer
  # wants a three-part version; the next one bounds what it upgrades.
  find_program(WIXL wixl)
  if(NOT WIXL)
    message(FATAL_ERROR "wixl (Debian package wixl) builds the Windows installer: scripts/deps.sh wixl")
  endif()
  find_program(MSIBUILD msibuild)
  if(NOT MSIBUILD)
    message(FATAL_ERROR "msibuild (Debian package msitools) adds the service's recovery actions to the installer: scripts/deps.sh msitools")
  endif()
  # The installer's custom actions (checking RFC2217, writing the service's
  # command line): a DLL of its own, with no other DLL than the system's.
  # The RFC2217 property is checked by the program's own parser.
  add_library(setup_actions MODULE ${packaging_dir}/windows/setup_actions.cpp ${PROJECT_SOURCE_DIR}/host/rfc2217_option.cpp
                                   ${PROJECT_SOURCE_DIR}/serial/line.cpp)
  target_include_directories(setup_actions PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(setup_actions PROPERTIES PREFIX "")
  target_link_libraries(setup_actions PRIVATE msi ttyhub_warnings)
  target_link_options(setup_actions PRIVATE -s -static -static-libgcc -static-libstdc++)
  set(msi ${CMAKE_BINARY_DIR}/ttyhub-${PROJECT_VERSION}-x64.msi)
  set(patch 0)
  if(PROJECT_VERSION_PATCH)
    set(patch ${PROJECT_VERSION_PATCH})
  endif()
  math(EXPR next_patch "${patch} + 1")
  set(msi_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${patch})
  set(msi_upgrade_below ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${next_patch})
  add_custom_command(OUTPUT ${msi}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:setup_actions> ${stage}/setup_actions.dll
    COMMAND ${WIXL} -a x64 -D Version=${msi_version} -D UpgradeBelow=${msi_upgrade_below} -o ${msi} ${packaging_dir}/windows/ttyhub.wxs
    COMMAND ${CMAKE_COMMAND} -DMSIBUILD=${MSIBUILD} -DMSI=${msi} -P ${packaging_dir}/windows/recovery.cmake
    WORKING_DIRECTORY ${stage}
    DEPENDS ${zip} setup_actions ${packaging_dir}/windows/ttyhub.wxs ${packaging_dir}/windows/recovery.cmake
            ${packaging_dir}/windows/recovery.idt
    COMMENT "Building the installer ttyhub-${PROJECT_VERSION}-x64.msi"
    VERBATIM)
  add_custom_target(win64_msi ALL DEPENDS ${msi})
  add_dependencies(win64_msi win64_zip)
  return()
endif()

include(GNUInstallDirs)
install(TARGETS ttyhub RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Debian wants the manual page and the changelog compressed, without a time stamp.
set(compressed)
foreach(source doc/ttyhub.8 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(out ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${CMAKE_BINARY_DIR}/packaging/${name}
    COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND compressed ${out})
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${compressed})

install(FILES ${CMAKE_BINARY_DIR}/packaging/ttyhub.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES README.md packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/99-ttyhub.rules packaging/ttyhub-allow.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
if(TTYHUB_STATIC_PROGRAM)
  # lintian takes a program linked statically and position independent for a
  # shared library that names no library it needs.
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME ttyhub)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME ttyhub)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "the ttyhub developers <ttyhub@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial port server: one serial port reachable over TCP")
set(CPACK_PACKAGE_DESCRIPTION
"ttyhub makes one local serial port reachable over TCP port 9600. A client
on a raw TCP connection meets a small text console where it picks the port,
speed, data bits, parity and stop bits; after open, every byte flows
unchanged between the client and the serial device. One client at a time;
the newest client wins.
.
It runs as a systemd service, whose unit ttyhub -i /usr/sbin/ttyhub
writes, or in the foreground with ttyhub -d.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_dir}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
