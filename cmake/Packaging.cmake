# The Debian package: `cpack -G DEB` in the build tree (or the `package`
# target) stages the install rules under /usr (CPack's default for DEB) and
# wraps them in vorlen_VERSION_ARCH.deb. The version is the project's own.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlen)
set(CPACK_PACKAGE_CONTACT "vorlen developers <dev@vorlen.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back up Bottles prefixes to a Drovane Server")
# Debian's control file wants the long description in lines of at most 80
# columns; CPack indents each line as that format requires.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "vorlen-cli keeps backups of Wine prefixes made with the Bottles application"
  "on a Drovane Server, an HTTP archive service: it lists the archives there,"
  "uploads and downloads archive files, packs a local bottle and uploads it,"
  "and installs an archive from the server into the local Bottles data"
  "directory. client is a reduced front-end with the same operations.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where Debian's layout differs from a plain install (compressed pages, the
# zsh directory for packaged functions), the staged tree is adjusted.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianLayout.cmake)

# A native package's changelog names the package's version, which is the
# project's: the entry is filled in from project() at configure time.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in changelog @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# include(CPack) also adds `package_source`, which packs the source tree:
# the build trees, git's data and Python's caches in it are left out.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "^${PROJECT_SOURCE_DIR}/build[^/]*/" "/\\.git(/|$)" "/__pycache__/")

include(CPack)
