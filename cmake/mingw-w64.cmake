# Cross-build for Windows x86-64 with Debian's MinGW-w64 compilers (the posix thread model, which
# std::thread and std::mutex need). Everything is linked statically, so kyv-miner.exe and the test
# executables run with no DLL beside them; CTest runs the tests under Wine.
#
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DKYV_SECP256K1_ROOT=<prefix of scripts/build-secp256k1-mingw.sh> \
#         -DCMAKE_PREFIX_PATH=<prefix of scripts/build-googletest-mingw.sh>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KYV_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER ${KYV_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${KYV_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${KYV_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR ${KYV_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB ${KYV_MINGW_TRIPLE}-ranlib REQUIRED)

# Libraries and headers come from the MinGW sysroot and the prefixes built for Windows only, never
# from the host; programs (python3, wine) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KYV_MINGW_TRIPLE})
if(KYV_SECP256K1_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KYV_SECP256K1_ROOT})
endif()
foreach(dir IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${dir})
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Header-only libraries: the host's copies serve any target, but their package files name
# /usr/include, which would put the host's C library headers on the search path. A small tree in
# the build folder holds links to the host's package files and to just these headers, so the
# packages find their headers there.
set(KYV_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(pkg_headers IN ITEMS "nlohmann_json;nlohmann" "CLI11;CLI")
  list(GET pkg_headers 0 pkg)
  list(GET pkg_headers 1 headers)
  if(EXISTS /usr/share/cmake/${pkg} AND EXISTS /usr/include/${headers})
    file(MAKE_DIRECTORY ${KYV_HOST_HEADERS}/share/cmake/${pkg} ${KYV_HOST_HEADERS}/include)
    if(NOT EXISTS ${KYV_HOST_HEADERS}/include/${headers})
      file(CREATE_LINK /usr/include/${headers} ${KYV_HOST_HEADERS}/include/${headers} SYMBOLIC)
    endif()
    file(GLOB pkg_files /usr/share/cmake/${pkg}/*.cmake)
    foreach(file IN LISTS pkg_files)
      get_filename_component(name ${file} NAME)
      if(NOT EXISTS ${KYV_HOST_HEADERS}/share/cmake/${pkg}/${name})
        file(CREATE_LINK ${file} ${KYV_HOST_HEADERS}/share/cmake/${pkg}/${name} SYMBOLIC)
      endif()
    endforeach()
    set(${pkg}_DIR ${KYV_HOST_HEADERS}/share/cmake/${pkg} CACHE PATH "${pkg} (header-only)")
  endif()
endforeach()

# zlib from libz-mingw-w64-dev, its static archive rather than the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# No DLL beside the executables (and none behind the library DLL): libgcc, libstdc++ and
# winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(KYV_WINE wine)
if(KYV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KYV_WINE})
endif()
