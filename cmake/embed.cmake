# corvane_embed(<target> FUNCTION <name> FILES <file>...)
#
# Compiles the files into <target> as byte arrays. The generated source (under
# ${PROJECT_BINARY_DIR}/generated) defines corvane::embedded::<name>(), which
# returns every file as an embedded::File named by its file name; the function
# is declared in native-ui/resources/embedded.hpp. The source is regenerated whenever one
# of the files changes.
set(CORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(corvane_embed target)
  cmake_parse_arguments(A "" "FUNCTION" "FILES" ${ARGN})
  set(output ${PROJECT_BINARY_DIR}/generated/embedded_${A_FUNCTION}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${A_FUNCTION}
            "-DFILES=${A_FILES}" -P ${CORVANE_EMBED_SCRIPT}
    DEPENDS ${A_FILES} ${CORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${A_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

# corvane_embed_palette(<target> THEME <theme.json>)
#
# Generates native-ui/resources/palette_names.hpp (under ${PROJECT_BINARY_DIR}/generated)
# from the theme's colour names, regenerated whenever the theme changes.
function(corvane_embed_palette target)
  cmake_parse_arguments(A "" "THEME" "" ${ARGN})
  set(output ${PROJECT_BINARY_DIR}/generated/native-ui/resources/palette_names.hpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DTHEME=${A_THEME} -P ${CORVANE_EMBED_SCRIPT}
    DEPENDS ${A_THEME} ${CORVANE_EMBED_SCRIPT}
    COMMENT "Naming the palette of ${A_THEME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
