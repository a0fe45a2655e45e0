# Copies FROM into the folder TO unless it is that file itself (cmake -P);
# file(COPY) leaves a copy with the same time stamp as it is.
get_filename_component(_name "${FROM}" NAME)
get_filename_component(_from "${FROM}" REALPATH)
get_filename_component(_to "${TO}/${_name}" REALPATH)
if(NOT _from STREQUAL _to)
  file(COPY "${FROM}" DESTINATION "${TO}")
endif()
