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

# Header-only libraries: the host's copies serve any target.
if(NOT nlohmann_json_DIR AND EXISTS /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake)
  set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "nlohmann_json (header-only)")
endif()
if(NOT CLI11_DIR AND EXISTS /usr/share/cmake/CLI11/CLI11Config.cmake)
  set(CLI11_DIR /usr/share/cmake/CLI11 CACHE PATH "CLI11 (header-only)")
endif()

# zlib from libz-mingw-w64-dev, its static archive rather than the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# No DLL beside the executables: libgcc, libstdc++ and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

find_program(KYV_WINE wine)
if(KYV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KYV_WINE})
endif()
