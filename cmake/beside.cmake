# Copies FROM into the folder TO unless it is there already (cmake -P).
get_filename_component(_name "${FROM}" NAME)
get_filename_component(_from "${FROM}" REALPATH)
get_filename_component(_to "${TO}/${_name}" REALPATH)
if(NOT _from STREQUAL _to)
  file(COPY "${FROM}" DESTINATION "${TO}")
endif()
