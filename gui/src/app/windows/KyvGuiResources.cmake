# The resources of kyv-miner-gui.exe: version information, the application icon as icon group
# 32512 and a manifest asking for version 6 of the common controls, compiled into an object
# library of their own, which the executable and the resource test link.
enable_language(RC)
set(KYV_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(KYV_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(KYV_GUI_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/kyv-miner-gui.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kyv-miner-gui.manifest ${KYV_GUI_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kyv-miner-gui.rc.in
               ${CMAKE_CURRENT_BINARY_DIR}/kyv-miner-gui.rc @ONLY)
add_library(kyv_gui_resources OBJECT ${CMAKE_CURRENT_BINARY_DIR}/kyv-miner-gui.rc)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/kyv-miner-gui.rc APPEND PROPERTY OBJECT_DEPENDS
             ${KYV_GUI_MANIFEST} ${KYV_GUI_ICON})
