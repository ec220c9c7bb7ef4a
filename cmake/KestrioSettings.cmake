# The identity constants and web addresses of the helper are build settings.
# Every value is checked here, at configure time, so a bad setting never reaches a build.

set(KESTRIO_IDENTIFIER_PREFIX "com.kestrio" CACHE STRING
    "Reverse-domain prefix shared by Kestrio, its app group and the helper")
set(KESTRIO_TEAM_IDENTIFIER "K3STR10APP" CACHE STRING
    "Team identifier (10 characters) that signs Kestrio and the helper")
set(KESTRIO_MANIFEST_URL "https://download.kestrio.com/latest.json" CACHE STRING
    "Where the update manifest is published (https, path /latest.json)")
set(KESTRIO_DOWNLOAD_PAGE_URL "https://kestrio.com/helper" CACHE STRING
    "The download page opened when a newer helper is offered (https, path /helper)")

string(LENGTH "${KESTRIO_TEAM_IDENTIFIER}" _kestrio_team_length)
if(NOT _kestrio_team_length EQUAL 10 OR NOT KESTRIO_TEAM_IDENTIFIER MATCHES "^[A-Za-z0-9]+$")
    message(FATAL_ERROR
        "KESTRIO_TEAM_IDENTIFIER must be 10 letters or digits, got '${KESTRIO_TEAM_IDENTIFIER}'")
endif()

# The prefix ends up in bundle identifiers and, through the app group, in the bus name. Each
# dot-separated element must be a non-empty run of letters, digits and hyphens, so that the names
# derived from it are valid bundle identifiers and map to a valid D-Bus name.
if(NOT KESTRIO_IDENTIFIER_PREFIX MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
    message(FATAL_ERROR
        "KESTRIO_IDENTIFIER_PREFIX must be a reverse-domain name such as com.example, "
        "got '${KESTRIO_IDENTIFIER_PREFIX}'")
endif()
string(LENGTH "group.${KESTRIO_IDENTIFIER_PREFIX}.Kestrio.helper" _kestrio_bus_length)
if(_kestrio_bus_length GREATER 255)
    message(FATAL_ERROR "KESTRIO_IDENTIFIER_PREFIX is too long for a bus name")
endif()

function(kestrio_check_url variable path)
    set(value "${${variable}}")
    if(NOT value MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?${path}$")
        message(FATAL_ERROR
            "${variable} must be an https address whose path is ${path}, got '${value}'")
    endif()
endfunction()
kestrio_check_url(KESTRIO_MANIFEST_URL "/latest\\.json")
kestrio_check_url(KESTRIO_DOWNLOAD_PAGE_URL "/helper")

set(KESTRIO_APP_BUNDLE_IDENTIFIER "${KESTRIO_IDENTIFIER_PREFIX}.Kestrio")
set(KESTRIO_APP_GROUP "group.${KESTRIO_IDENTIFIER_PREFIX}.Kestrio")
set(KESTRIO_HELPER_BUNDLE_IDENTIFIER "${KESTRIO_IDENTIFIER_PREFIX}.KestrioHelper")
set(KESTRIO_MACH_SERVICE "${KESTRIO_APP_GROUP}.helper")
