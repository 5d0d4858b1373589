# Cross-building the agent for 64-bit Windows with Debian's MinGW-w64 (the
# posix-thread compilers, for std::thread and std::mutex). Qt for Windows is
# the one installed in $BOARDLINK_WINDOWS_QT (scripts/windows builds it);
# header-only libraries of the build machine, such as nlohmann-json, come in
# through their own *_DIR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BOARDLINK_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${BOARDLINK_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${BOARDLINK_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${BOARDLINK_MINGW_TRIPLE}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${BOARDLINK_MINGW_TRIPLE})
if(DEFINED ENV{BOARDLINK_WINDOWS_QT})
    list(APPEND CMAKE_FIND_ROOT_PATH $ENV{BOARDLINK_WINDOWS_QT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
