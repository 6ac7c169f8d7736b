# Debian packages, made with `cpack -G DEB` in the build tree:
#   velmora-profile-gen         the programs linked against the shared
#                               libraries and their manual pages; its
#                               dependencies (libxml2, libstdc++, libc) are
#                               found by dpkg-shlibdeps
#   velmora-profile-gen-static  the fully static programs (NAME-static) with
#                               their pages; depends on nothing
# The two hold different files and can be installed together.
set(VELMORA_PACKAGE_MAINTAINER "Velmora provisioning tools team <profile-tools@velmora.example>"
    CACHE STRING "The Maintainer field of the Debian packages: Name <address>")

set(CPACK_PACKAGE_NAME velmora-profile-gen)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL shared)
if(VELMORA_BUILD_STATIC)
  list(APPEND CPACK_COMPONENTS_ALL static)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The first line of each description is the package's summary.
set(velmora_description
"velmora_profile_gen makes the provisioning profiles that Velmora VoIP desk
phones download. It checks a provider's XML profile document against the
XML Schema the document names, converts its parameters into a binary
profile of tag-length-value records and encrypts that with AES-128 under
the profile key recovered from an encrypted key file.
.
velmora_profile_dump shows what a profile holds: it decrypts and decodes
it into a listing, or into a profile document that velmora_profile_gen
turns back into the same profile.
.
velmora_profile_batch makes the profiles of a whole fleet from one template
document and a CSV device table, each exactly what velmora_profile_gen makes
for that phone.
.
velmora_profile_key shows the key check value of the profile key that a key
file holds, makes new key files with random profile keys and moves a key
file to a new password.")

set(CPACK_DEBIAN_SHARED_PACKAGE_NAME velmora-profile-gen)
set(CPACK_DEBIAN_SHARED_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SHARED_DESCRIPTION
"provisioning profile generator for Velmora VoIP desk phones
${velmora_description}")

set(CPACK_DEBIAN_STATIC_PACKAGE_NAME velmora-profile-gen-static)
set(CPACK_DEBIAN_STATIC_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_STATIC_DESCRIPTION
"provisioning profile generator for Velmora VoIP desk phones (static)
${velmora_description}
.
This package holds the fully static programs, named with the suffix
-static, which need no shared library at all.")

# What each package carries besides its programs and pages, made at build
# time (cmake/VelmoraDebianDocs.cmake): usr/share/doc/PACKAGE/copyright and
# changelog.Debian.gz, and its lintian overrides; and the example files. The
# static programs hold these Debian packages' libraries (see
# source/programs/CMakeLists.txt); their copyright files go into its
# copyright file.
set(VELMORA_STATIC_LIBRARY_PACKAGES libxml2 libicu72 zlib1g liblzma5 libc6 libgcc-s1 libstdc++6
    CACHE STRING "The Debian packages whose libraries the static programs hold")

# The files of examples/ that each package ships in
# usr/share/doc/PACKAGE/examples, in the folders they have there: the
# example, and the site guide's systemd units and cron file.
set(VELMORA_EXAMPLE_FILES README profile.xml profile.xsd key example-password fleet-template.xml fleet.csv
    systemd/velmora-profiles.service systemd/velmora-profiles.timer cron/velmora-profiles)

# velmora_package_docs(COMPONENT PACKAGE [LIBRARY_PACKAGES...])
function(velmora_package_docs component package)
  set(dir "${PROJECT_BINARY_DIR}/debian/${package}")
  file(MAKE_DIRECTORY "${dir}")
  set(outputs "${dir}/copyright" "${dir}/changelog.Debian.gz")
  set(depends "${PROJECT_SOURCE_DIR}/cmake/VelmoraDebianDocs.cmake" velmora_profile_gen)
  foreach(library IN LISTS ARGN)
    list(APPEND depends "/usr/share/doc/${library}/copyright")
  endforeach()
  list(APPEND outputs "${dir}/lintian-overrides")
  list(JOIN ARGN "," libraries)
  add_custom_command(OUTPUT ${outputs}
      COMMAND "${CMAKE_COMMAND}" "-DOUTPUT_DIR=${dir}" "-DPACKAGE=${package}"
              "-DSOURCE_PACKAGE=${CPACK_PACKAGE_NAME}"
              "-DVERSION=${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}"
              "-DMAINTAINER=${VELMORA_PACKAGE_MAINTAINER}"
              "-DGENERATOR=$<TARGET_FILE:velmora_profile_gen>"
              "-DLIBRARY_PACKAGES=${libraries}"
              -P "${PROJECT_SOURCE_DIR}/cmake/VelmoraDebianDocs.cmake"
      DEPENDS ${depends}
      COMMENT "Writing the copyright file and changelog of ${package}"
      VERBATIM)
  add_custom_target(${package}_docs ALL DEPENDS ${outputs})
  set(doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}")
  install(FILES "${dir}/copyright" "${dir}/changelog.Debian.gz" DESTINATION "${doc}" COMPONENT ${component})
  # The bundled example, which the manual pages' EXAMPLES run from a copy.
  foreach(file IN LISTS VELMORA_EXAMPLE_FILES)
    get_filename_component(folder "${file}" DIRECTORY)
    install(FILES "${PROJECT_SOURCE_DIR}/examples/${file}" DESTINATION "${doc}/examples/${folder}"
            COMPONENT ${component})
  endforeach()
  install(FILES "${dir}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
          RENAME "${package}" COMPONENT ${component})
endfunction()

velmora_package_docs(shared ${CPACK_DEBIAN_SHARED_PACKAGE_NAME})
if(VELMORA_BUILD_STATIC)
  velmora_package_docs(static ${CPACK_DEBIAN_STATIC_PACKAGE_NAME} ${VELMORA_STATIC_LIBRARY_PACKAGES})
endif()

# Read by cpack before it makes each package.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/VelmoraCPackOptions.cmake")

include(CPack)
