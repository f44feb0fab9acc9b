# Cross build for Windows x86-64 with Debian's mingw-w64 (GCC, posix threads). Every program is
# linked statically (C and C++ runtimes and winpthread included), so an .exe runs from a download
# folder with nothing installed. The libraries come from the prefix that
# scripts/build-win-deps.sh builds; QEV_WIN_DEPS names it (environment or cache variable).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QEV_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QEV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QEV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QEV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QEV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QEV_WIN_DEPS AND DEFINED ENV{QEV_WIN_DEPS})
  set(QEV_WIN_DEPS $ENV{QEV_WIN_DEPS})
endif()
set(QEV_WIN_DEPS "${QEV_WIN_DEPS}" CACHE PATH "Prefix of the Windows libraries")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEV_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QEV_MINGW_TRIPLE})
if(QEV_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QEV_WIN_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "${QEV_WIN_DEPS}/lib/pkgconfig:/usr/${QEV_MINGW_TRIPLE}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The release program goes out without its symbol tables (29 MB with them, 12 MB without).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# ctest runs the test programs under Wine (scripts/wine.sh makes its prefix once per run).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
