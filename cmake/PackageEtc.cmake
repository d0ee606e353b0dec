# Run by CPack on its staging folder before packing: <prefix>/etc becomes /etc.
file(GLOB_RECURSE staged_etc LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*/etc")
foreach(from ${staged_etc})
  if(IS_DIRECTORY ${from} AND from MATCHES "/usr/etc$")
    string(REGEX REPLACE "/usr/etc$" "/etc" to ${from})
    file(RENAME ${from} ${to})
  endif()
endforeach()
