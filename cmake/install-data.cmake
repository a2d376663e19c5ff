# Run by `cmake --install`, before the program itself: writes the files that name where
# vornel is installed (the session launcher, the manual page, the autostart entry, the user
# unit) for the prefix of this install, and installs them with the rest of its data.
# DESTDIR applies as for any installed file.
include("${VORNEL_SOURCE_DIR}/cmake/install-dirs.cmake")
vornel_install_dirs("${CMAKE_INSTALL_PREFIX}")
set(PROJECT_VERSION "${VORNEL_VERSION}")

# The directories this install makes, noted in the install manifest with a trailing "/"
# so that uninstalling removes them again, once empty, and no directory that was there.
# Each install rewrites the manifest, so the build tree also keeps a record of every
# directory an install of it has made: an install over an earlier one still notes them.
set(recorded "")
if(EXISTS "${VORNEL_DIRS_RECORD}")
  file(STRINGS "${VORNEL_DIRS_RECORD}" recorded)
endif()
set(installed "${VORNEL_BIN}" "${VORNEL_SESSION}" "${VORNEL_MAN_DIR}/x" "${VORNEL_TMPFILES}/x"
              "${VORNEL_AUTOSTART}/x" "${VORNEL_UNIT}/x")
if(VORNEL_INSTALL_DOCS)
  list(APPEND installed "${VORNEL_DOC_DIR}/x")
endif()
foreach(dir IN LISTS installed)
  get_filename_component(dir "${dir}" DIRECTORY)
  while(NOT dir STREQUAL "/")
    list(FIND made "${dir}" seen)
    list(FIND recorded "$ENV{DESTDIR}${dir}" ours)
    if(NOT seen EQUAL -1 OR (EXISTS "$ENV{DESTDIR}${dir}" AND ours EQUAL -1))
      break()
    endif()
    list(APPEND made "${dir}")
    if(ours EQUAL -1)
      file(APPEND "${VORNEL_DIRS_RECORD}" "$ENV{DESTDIR}${dir}\n")
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
foreach(dir IN LISTS made)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}/")
endforeach()

# Staged outside the build tree, which an install through sudo must not fill with files
# only root can remove.
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE stage OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot make a staging directory")
endif()

configure_file("${VORNEL_SOURCE_DIR}/data/vornel-session.in" "${stage}/vornel-session" @ONLY)
configure_file("${VORNEL_SOURCE_DIR}/data/vornel.1.in" "${stage}/vornel.1" @ONLY)
configure_file("${VORNEL_SOURCE_DIR}/data/vornel.desktop.in" "${stage}/vornel.desktop" @ONLY)
configure_file("${VORNEL_SOURCE_DIR}/data/vornel.service.in" "${stage}/vornel.service" @ONLY)
configure_file("${VORNEL_SOURCE_DIR}/data/tmpfiles.conf" "${stage}/vornel.conf" COPYONLY)
# The Debian package's own, in Debian's machine-readable copyright format.
configure_file("${VORNEL_SOURCE_DIR}/debian/copyright" "${stage}/copyright" COPYONLY)
configure_file("${VORNEL_SOURCE_DIR}/debian/changelog" "${stage}/changelog" COPYONLY)
# Compressed as Debian does it: best compression, no name or time stamp inside.
foreach(page vornel.1 changelog)
  execute_process(COMMAND gzip -9n "${stage}/${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()

set(data OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
get_filename_component(session_dir "${VORNEL_SESSION}" DIRECTORY)
file(INSTALL "${stage}/vornel-session" DESTINATION "${session_dir}"
     PERMISSIONS ${data} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
file(INSTALL "${stage}/vornel.1.gz" DESTINATION "${VORNEL_MAN_DIR}" PERMISSIONS ${data})
file(INSTALL "${stage}/vornel.desktop" DESTINATION "${VORNEL_AUTOSTART}" PERMISSIONS ${data})
file(INSTALL "${stage}/vornel.service" DESTINATION "${VORNEL_UNIT}" PERMISSIONS ${data})
file(INSTALL "${stage}/vornel.conf" DESTINATION "${VORNEL_TMPFILES}" PERMISSIONS ${data})
if(VORNEL_INSTALL_DOCS)
  file(INSTALL "${stage}/changelog.gz" "${stage}/copyright" DESTINATION "${VORNEL_DOC_DIR}" PERMISSIONS ${data})
endif()
file(REMOVE_RECURSE "${stage}")
