# Keeps the platform files of the target system in a list of sources: a *_posix.cpp or a
# *_win.cpp is the one form of a platform call, and the other system's form is dropped.
function(kyv_keep_platform_sources list_var)
  set(sources ${${list_var}})
  if(KYV_WINDOWS)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
  endif()
  set(${list_var} ${sources} PARENT_SCOPE)
endfunction()
