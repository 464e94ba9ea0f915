# Settings every project target shares: language level, warnings, sanitizers.
add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_20)
target_compile_options(project_options INTERFACE -Wall -Wextra -pedantic)
if(ENABLE_WERROR)
    target_compile_options(project_options INTERFACE -Werror)
endif()
target_compile_definitions(project_options INTERFACE
    SORVANTA_VERSION="${PROJECT_VERSION}"
    QT_NO_CAST_TO_ASCII
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)

set(_sanitizers "")
if(ENABLE_ASAN)
    list(APPEND _sanitizers address)
endif()
if(ENABLE_UBSAN)
    list(APPEND _sanitizers undefined)
endif()
if(_sanitizers)
    list(JOIN _sanitizers "," _san)
    target_compile_options(project_options INTERFACE -fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(project_options INTERFACE -fsanitize=${_san})
endif()

# Compiler cache: every build the scripts make goes through ccache when it is installed. The
# base directory is the checkout, so paths inside it are hashed relative to it and a clean
# clone in another folder on the same machine reuses what an earlier one compiled.
option(USE_CCACHE "Compile through ccache when it is installed" ON)
find_program(CCACHE_PROGRAM ccache)
if(USE_CCACHE AND CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(_ccache_launcher ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
        ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache_launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${_ccache_launcher})
endif()
