# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).
#
# The static package rightly depends on nothing, and cpack's Debian generator
# says so as if something were missing ("CPACK_DEBIAN_PACKAGE_DEPENDS not set,
# the package will have no dependencies."). That one notice is dropped; every
# other message passes unchanged.
get_property(velmora_message_filtered GLOBAL PROPERTY VELMORA_MESSAGE_FILTERED)
if(NOT velmora_message_filtered)
  set_property(GLOBAL PROPERTY VELMORA_MESSAGE_FILTERED ON)
  function(message)
    if(ARGC EQUAL 2 AND ARGV0 STREQUAL "STATUS"
       AND ARGV1 MATCHES "^CPACK_DEBIAN_PACKAGE_DEPENDS not set, the package will have no dependencies")
      return()
    endif()
    # The arguments one by one, so that none loses a ";".
    set(first 0)
    if(ARGV0 MATCHES "^(FATAL_ERROR|SEND_ERROR|WARNING|AUTHOR_WARNING|DEPRECATION|NOTICE|STATUS|VERBOSE|DEBUG|TRACE|CHECK_START|CHECK_PASS|CHECK_FAIL|CONFIGURE_LOG)$")
      set(first 1)
    endif()
    set(text "")
    if(ARGC GREATER first)
      math(EXPR last "${ARGC} - 1")
      foreach(i RANGE ${first} ${last})
        string(APPEND text "${ARGV${i}}")
      endforeach()
    endif()
    if(first EQUAL 1)
      _message(${ARGV0} "${text}")
    else()
      _message("${text}")
    endif()
  endfunction()
endif()
