# The install-time half of tessaline_install_configured() (cmake/ConfiguredInstall.cmake):
# finishes the staged file with the prefix being installed to and installs it.
if(_tessaline_entry_in_sysconfdir)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_tessaline_entry_base "/etc")
  else()
    set(_tessaline_entry_base "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
else()
  set(_tessaline_entry_base "${CMAKE_INSTALL_PREFIX}")
endif()
file(READ "${_tessaline_entry_stage}" _tessaline_entry_text)
string(CONFIGURE "${_tessaline_entry_text}" _tessaline_entry_text)
# One folder per destination: a `cmake --install` and a CPack run may finish the same file at
# the same time for different prefixes.
string(MD5 _tessaline_entry_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
get_filename_component(_tessaline_entry_out "${_tessaline_entry_stage}" DIRECTORY)
set(_tessaline_entry_out "${_tessaline_entry_out}/${_tessaline_entry_key}/${_tessaline_entry_name}")
file(WRITE "${_tessaline_entry_out}" "${_tessaline_entry_text}")
file(INSTALL "${_tessaline_entry_out}" DESTINATION "${_tessaline_entry_base}/${_tessaline_entry_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
