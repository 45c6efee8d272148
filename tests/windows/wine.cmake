# Cross-built for Windows with CMAKE_CROSSCOMPILING_EMULATOR set to Wine's loader, CTest runs
# each test program under Wine, labelled "windows-unit". The programs use a private prefix in the
# build tree, started by a fixture before the first of them (wineprefix.sh says why) and shut
# down after the last, and find the Qt and compiler libraries through WINEPATH.
set(wine_prefix "${CMAKE_BINARY_DIR}/wineprefix")
set(wine_path "")
foreach(dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(dll_dir "${dll_path}" DIRECTORY)
    list(APPEND wine_path "Z:${dll_dir}")
endforeach()
list(JOIN wine_path "\\;" wine_path)
set(velmora_wine_environment
    "WINEPREFIX=${wine_prefix}"
    "WINEDEBUG=-all"
    # No menu entries or MIME types in the user's home, no .NET or HTML engine.
    "WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml="
    # Wine keeps QT_* to itself and hands on WINEQT_* without the prefix: QtTest's own lines
    # reach CTest's log.
    "WINEQT_FORCE_STDERR_LOGGING=1"
    "WINEQT_QPA_PLATFORM=offscreen"
    "WINEPATH=Z:$<TARGET_FILE_DIR:Qt6::Core>\\;${wine_path}")
set(wine_prefix_script ${CMAKE_CURRENT_LIST_DIR}/wineprefix.sh)
add_test(NAME wine_prefix_start
         COMMAND sh ${wine_prefix_script} start ${CMAKE_CROSSCOMPILING_EMULATOR})
add_test(NAME wine_prefix_stop
         COMMAND sh ${wine_prefix_script} stop ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(wine_prefix_start PROPERTIES
    FIXTURES_SETUP velmora_wine_prefix ENVIRONMENT "${velmora_wine_environment}"
    LABELS windows-unit TIMEOUT 300)
set_tests_properties(wine_prefix_stop PROPERTIES
    FIXTURES_CLEANUP velmora_wine_prefix ENVIRONMENT "${velmora_wine_environment}"
    LABELS windows-unit)
