# Client glue for Wayland protocols, generated at build time by wayland-scanner from the
# protocol's XML description.

find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

# Adds the client header and code of the protocol described by `xml` to `target`; the header is
# <name>-client-protocol.h, found on the target's include path.
function(kestrio_wayland_client_protocol target xml)
    get_filename_component(name ${xml} NAME_WE)
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
    set(header ${folder}/${name}-client-protocol.h)
    set(code ${folder}/${name}-protocol.c)
    add_custom_command(OUTPUT ${header} ${code}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
        COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
        DEPENDS ${xml}
        COMMENT "Generating the Wayland client glue of ${name}"
        VERBATIM)
    target_sources(${target} PRIVATE ${header} ${code})
    target_include_directories(${target} PRIVATE ${folder})
endfunction()
