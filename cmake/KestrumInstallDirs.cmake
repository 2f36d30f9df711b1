# Where an installation puts things: the system's own place (/usr), as the
# Debian package does, and one program folder for every program of the project.
#
# A build tree made before /usr became the default (with /usr/local) moves once;
# a prefix given on purpose afterwards stays.
if(NOT KESTRUM_PREFIX_SETTLED)
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install path prefix" FORCE)
  endif()
  set(KESTRUM_PREFIX_SETTLED ON CACHE INTERNAL "the install prefix was chosen")
endif()
include(GNUInstallDirs)

# The service finds StationDesk, the messenger, the notifier and its helpers
# beside itself, and application control never stops a program of its own
# folder: the folder holds this project's programs only, root's and writable by
# nobody else. Never a folder such as /usr/bin, whose every program would then
# escape application control.
set(KESTRUM_PROGRAM_DIR "lib/kestrum-guard")
set(KESTRUM_PROGRAM_FOLDER "${CMAKE_INSTALL_PREFIX}/${KESTRUM_PROGRAM_DIR}")

# An install (and CPack's) takes what is built: it does not build the whole
# tree first, tests included. scripts/package.sh builds what the package holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
