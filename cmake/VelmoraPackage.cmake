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
for that phone.")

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

include(CPack)
