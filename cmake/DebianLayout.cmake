# Run by CPack on the staged tree before it becomes the Debian package, for
# the two places where Debian's layout differs from a plain install.
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

# Manual pages and the changelog are shipped gzip-compressed at the highest
# level, without the name and time stamp gzip would otherwise store, so that
# every build of the same text gives the same bytes.
file(GLOB compressed "${usr}/share/man/man*/*.[1-9]" "${usr}/share/doc/*/changelog")
foreach(file IN LISTS compressed)
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# Debian's zsh searches /usr/local/share/zsh/site-functions, where a local
# install puts the function, but reads packaged ones from vendor-completions.
if(EXISTS "${usr}/share/zsh/site-functions")
  file(RENAME "${usr}/share/zsh/site-functions" "${usr}/share/zsh/vendor-completions")
endif()
