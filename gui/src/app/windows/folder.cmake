# Makes the Windows folder and its zip:
#   cmake -DFOLDER=<dir> -DDLL=<libwebview.dll> -DSHA256=<hex> -DLICENCE=<file>
#         -DPROGRAMS=<a.exe;b.exe> -P folder.cmake
# Refuses a library whose SHA-256 is not the pinned one.
cmake_minimum_required(VERSION 3.25)
file(SHA256 "${DLL}" digest)
if(NOT digest STREQUAL SHA256)
  message(FATAL_ERROR "${DLL} has the SHA-256 ${digest}, not the pinned ${SHA256}: "
                      "run scripts/setup.sh again")
endif()
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
file(COPY ${PROGRAMS} "${DLL}" DESTINATION "${FOLDER}")
file(COPY_FILE "${LICENCE}" "${FOLDER}/LICENSE-webview.txt")
get_filename_component(parent "${FOLDER}" DIRECTORY)
get_filename_component(name "${FOLDER}" NAME)
file(REMOVE "${FOLDER}.zip")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${FOLDER}.zip" --format=zip "${name}"
                WORKING_DIRECTORY "${parent}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not make ${FOLDER}.zip")
endif()
