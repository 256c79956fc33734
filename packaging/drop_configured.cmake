# Run by CPack after its staging install: removes from the tree being
# packaged what postinst makes instead (the configuration folder with the
# registry, the changing data's folder with the DMI path), and the parents
# that leaves empty. So the package holds no folder it does not own: dpkg
# deletes a package's folders on removal when they are empty, and shared
# ones such as /etc/opt and /var/opt belong to the system.
set(top "${CPACK_TEMPORARY_DIRECTORY}")
string(LENGTH "${top}" topLength)
foreach(made IN ITEMS "${CPACK_DMI_CONFIG_DIR}" "${CPACK_DMI_STATE_DIR}")
  set(dir "${top}${made}")
  file(REMOVE_RECURSE "${dir}")
  get_filename_component(dir "${dir}" DIRECTORY)
  foreach(level RANGE 8)
    string(LENGTH "${dir}" dirLength)
    if(dirLength LESS_EQUAL topLength)
      break()
    endif()
    file(GLOB left "${dir}/*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endforeach()
endforeach()
