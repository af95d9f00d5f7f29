# Windows resources of kyv-miner.exe: version information and the application manifest
# (UTF-8 as the process code page, Windows 10 compatibility, no elevation).
# Include from the directory that defines the target (the resource compiler is enabled there).
enable_language(RC)

function(kyv_windows_resources target)
  set(dir ${PROJECT_SOURCE_DIR}/cmake/windows)
  set(KYV_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(KYV_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(KYV_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${dir}/kyv-miner.manifest ${KYV_MANIFEST} @ONLY)
  configure_file(${dir}/kyv-miner.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS
               ${KYV_MANIFEST})
endfunction()
