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
