# Run by `cmake --install`: writes the files that name where vornel is installed (the
# manual page, the autostart entry, the user unit) for the prefix of this install, and
# installs them with the documentation. DESTDIR applies as for any installed file.
include("${VORNEL_SOURCE_DIR}/cmake/install-dirs.cmake")
vornel_install_dirs("${CMAKE_INSTALL_PREFIX}")
set(PROJECT_VERSION "${VORNEL_VERSION}")
# One stage per destination, should two installs run at once.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(stage "${VORNEL_BINARY_DIR}/install-data/${destination}")
file(REMOVE_RECURSE "${stage}")

configure_file("${VORNEL_SOURCE_DIR}/data/vornel.1.in" "${stage}/vornel.1" @ONLY)
configure_file("${VORNEL_SOURCE_DIR}/data/vornel.desktop.in" "${stage}/vornel.desktop" @ONLY)
configure_file("${VORNEL_SOURCE_DIR}/data/vornel.service.in" "${stage}/vornel.service" @ONLY)
configure_file("${VORNEL_SOURCE_DIR}/data/changelog.in" "${stage}/changelog" @ONLY)

# The licence in Debian's machine-readable copyright format.
file(READ "${VORNEL_SOURCE_DIR}/LICENSE" licence)
string(FIND "${licence}" "Permission" start)  # title and copyright line have fields of their own
string(SUBSTRING "${licence}" ${start} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
string(CONCAT copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: vornel\n\nFiles: *\nCopyright: 2026 the vornel developers\n"
       "License: Expat\n ${licence}\n")
file(WRITE "${stage}/copyright" "${copyright}")
# Compressed as Debian does it: best compression, no name or time stamp inside.
foreach(page vornel.1 changelog)
  execute_process(COMMAND gzip -9n "${stage}/${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()

file(INSTALL "${stage}/vornel.1.gz" DESTINATION "${VORNEL_MAN_DIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${stage}/vornel.desktop" DESTINATION "${VORNEL_AUTOSTART}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${stage}/vornel.service" DESTINATION "${VORNEL_UNIT}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${stage}/changelog.gz" "${stage}/copyright" DESTINATION "${VORNEL_DOC_DIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
