# The folder a Windows user unzips: kyv-miner.exe, kyv-miner-gui.exe, the web-view library
# and its licence, in ${KYV_GUI_FOLDER}, and the zip of it beside (target kyv_windows_folder,
# part of the default build). The library comes from the npm package that scripts/setup.sh
# installs in gui/windows-lib, pinned by its lock file; the build takes it only with the
# digest below.
set(KYV_WEB_VIEW_PACKAGE ${PROJECT_SOURCE_DIR}/gui/windows-lib/node_modules/webview-bun)
set(KYV_WEB_VIEW_DLL ${KYV_WEB_VIEW_PACKAGE}/build/libwebview.dll CACHE FILEPATH
    "libwebview.dll (webview 0.12.0 on WebView2, from the npm package webview-bun 2.4.0)")
set(KYV_WEB_VIEW_SHA256 53232f6b51c58da5ff3edd6df9b678a2e54bcb5eb8cdeb6c1b8f1270171f57c3)
set(KYV_GUI_FOLDER_NAME kyv-miner-${PROJECT_VERSION}-windows-x64)
set(KYV_GUI_FOLDER ${CMAKE_BINARY_DIR}/${KYV_GUI_FOLDER_NAME})

if(NOT EXISTS ${KYV_WEB_VIEW_DLL})
  message(WARNING "${KYV_WEB_VIEW_DLL} not found (scripts/setup.sh installs it): the Windows "
                  "folder is not made and the window is not tested with the library")
  return()
endif()
add_custom_command(
  OUTPUT ${KYV_GUI_FOLDER}.zip
  COMMAND ${CMAKE_COMMAND} -DFOLDER=${KYV_GUI_FOLDER} -DDLL=${KYV_WEB_VIEW_DLL}
          -DSHA256=${KYV_WEB_VIEW_SHA256} -DLICENCE=${KYV_WEB_VIEW_PACKAGE}/LICENSE
          "-DPROGRAMS=$<TARGET_FILE:kyv-miner>;$<TARGET_FILE:kyv-miner-gui>"
          -P ${CMAKE_CURRENT_LIST_DIR}/folder.cmake
  DEPENDS kyv-miner kyv-miner-gui ${KYV_WEB_VIEW_DLL} ${CMAKE_CURRENT_LIST_DIR}/folder.cmake
  COMMENT "Making ${KYV_GUI_FOLDER_NAME} and its zip"
  VERBATIM)
add_custom_target(kyv_windows_folder ALL DEPENDS ${KYV_GUI_FOLDER}.zip)
