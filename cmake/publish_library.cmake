# Moves a finished library folder FROM into its place TO in the library
# cache. rename() does not replace a folder that has files, so when another
# build tree got there first, its copy (built from the same sources with the
# same settings) stays and ours is dropped.
file(RENAME "${FROM}" "${TO}" RESULT failed)
if(failed)
  if(NOT EXISTS "${TO}")
    message(FATAL_ERROR "cannot move ${FROM} to ${TO}: ${failed}")
  endif()
  file(REMOVE_RECURSE "${FROM}")
endif()
