# The texts the screens show, as screentexts.json here states them once for every check: the
# Python tests read the file, and C++ gets it as a header of QString constants written here,
# ScreenTexts::<Section>::<key>, so that a key that is not in the table fails the build. CMake
# writes the header again whenever the table changes.
function(velmora_write_screen_texts json_file header)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json_file})
    file(READ ${json_file} json)
    set(body "")
    string(JSON sections LENGTH "${json}")
    math(EXPR last_section "${sections} - 1")
    foreach(s RANGE ${last_section})
        string(JSON section MEMBER "${json}" ${s})
        string(SUBSTRING ${section} 0 1 initial)
        string(TOUPPER ${initial} initial)
        string(SUBSTRING ${section} 1 -1 rest)
        set(namespace "${initial}${rest}")
        string(APPEND body "namespace ${namespace} {\n")
        string(JSON keys LENGTH "${json}" ${section})
        math(EXPR last_key "${keys} - 1")
        foreach(k RANGE ${last_key})
            string(JSON key MEMBER "${json}" ${section} ${k})
            string(JSON type TYPE "${json}" ${section} ${key})
            if(NOT key MATCHES "^[a-z][A-Za-z0-9]*$" OR NOT type STREQUAL "STRING")
                message(FATAL_ERROR "${json_file}: ${section}.${key} must be a text, named "
                                    "like a C++ variable")
            endif()
            string(JSON text GET "${json}" ${section} ${key})
            string(REPLACE "\\" "\\\\" text "${text}")
            string(REPLACE "\"" "\\\"" text "${text}")
            string(REPLACE "\n" "\\n" text "${text}")
            string(APPEND body "inline const QString ${key} = QStringLiteral(\"${text}\");\n")
        endforeach()
        string(APPEND body "} // namespace ${namespace}\n")
    endforeach()
    set(content "// Written by CMake from tests/support/screentexts.json: edit that, not this file.
#pragma once

#include <QString>

namespace ScreenTexts {
${body}} // namespace ScreenTexts
")
    # Written only when it changes, so that a configure run alone rebuilds nothing.
    set(old "")
    if(EXISTS ${header})
        file(READ ${header} old)
    endif()
    if(NOT old STREQUAL content)
        file(WRITE ${header} "${content}")
    endif()
endfunction()
