# Writes the documents a Debian package must carry, at build time:
#   copyright           machine-readable: the tool's own terms as its banner
#                       states them and, for a package of static programs, the
#                       copyright files of the Debian packages whose libraries
#                       are linked into them, as installed on the build machine
#   changelog.Debian.gz one entry for the project's version
#   lintian-overrides   what lintian rightly reports and is so on purpose: a
#                       first changelog entry that closes no Debian bug, the
#                       example documents in ISO-8859-1 and, for a package of
#                       static programs, the libraries they embed
#
#   cmake -DOUTPUT_DIR=... -DPACKAGE=... -DSOURCE_PACKAGE=... -DVERSION=...
#         -DMAINTAINER=... -DGENERATOR=path/to/velmora_profile_gen
#         [-DLIBRARY_PACKAGES=pkg,pkg,...] -P VelmoraDebianDocs.cmake
cmake_minimum_required(VERSION 3.18)

foreach(variable IN ITEMS OUTPUT_DIR PACKAGE SOURCE_PACKAGE VERSION MAINTAINER GENERATOR)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "VelmoraDebianDocs.cmake: ${variable} is not set")
  endif()
endforeach()
string(REPLACE "," ";" LIBRARY_PACKAGES "${LIBRARY_PACKAGES}")
find_program(GZIP gzip REQUIRED)
find_program(DPKG_QUERY dpkg-query)

# The notice of the banner, the lines between its first line of dashes and
# the blank line, as the generator prints them (with its usage, when it is
# given no arguments).
execute_process(COMMAND "${GENERATOR}" ERROR_VARIABLE banner OUTPUT_QUIET RESULT_VARIABLE ignored)
string(REPLACE "\n" ";" banner_lines "${banner}")
set(notice "")
set(in_notice OFF)
foreach(line IN LISTS banner_lines)
  if(line MATCHES "^-+$" AND NOT in_notice AND notice STREQUAL "")
    set(in_notice ON)
  elseif(in_notice AND line STREQUAL "")
    break()
  elseif(in_notice)
    string(STRIP "${line}" line)
    list(APPEND notice "${line}")
  endif()
endforeach()
set(holder "")
foreach(line IN LISTS notice)
  if(line MATCHES "^Copyright \\([cC]\\) ([^.]+)\\.")
    set(holder "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(holder STREQUAL "")
  message(FATAL_ERROR "No copyright line in the banner of ${GENERATOR}:\n${banner}")
endif()

# The lines of TEXT as the continuation lines of a field: indented, blank
# lines as " .". (Worked on as a string: a list would not split at a ";"
# after an unmatched "[".)
function(field_block out text)
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  foreach(pass 1 2)
    string(REGEX REPLACE "\n [ \t\r]*\n" "\n .\n" text "${text}")
  endforeach()
  string(REGEX REPLACE "\n [ \t\r]*$" "\n ." text "${text}")
  set(${out} "${text}\n" PARENT_SCOPE)
endfunction()

# The lines given as arguments, as continuation lines.
function(field_text out)
  list(JOIN ARGN "\n" text)
  field_block(text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

field_text(own_terms ${notice})
set(copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${SOURCE_PACKAGE}
Upstream-Contact: ${MAINTAINER}
")

set(embedded_overrides "")
if(NOT LIBRARY_PACKAGES)
  string(APPEND copyright "
Files: *
Copyright: ${holder}
License: Velmora
${own_terms}")
else()
  # One License paragraph per copyright file (packages of one source, such
  # as libgcc-s1 and libstdc++6, share theirs).
  set(files "")
  foreach(library IN LISTS LIBRARY_PACKAGES)
    set(path "/usr/share/doc/${library}/copyright")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${path} is missing: install the Debian package ${library}")
    endif()
    file(REAL_PATH "${path}" real)
    string(MAKE_C_IDENTIFIER "${real}" key)
    if(NOT real IN_LIST files)
      list(APPEND files "${real}")
      set(packages_${key} "")
    endif()
    set(version "")
    if(DPKG_QUERY)
      execute_process(COMMAND "${DPKG_QUERY}" -W "-f=\${Version}" "${library}"
                      OUTPUT_VARIABLE version ERROR_QUIET RESULT_VARIABLE ignored)
    endif()
    if(version STREQUAL "")
      list(APPEND packages_${key} "${library}")
    else()
      list(APPEND packages_${key} "${library} ${version}")
    endif()
  endforeach()

  set(names "")
  set(paragraphs "")
  foreach(real IN LISTS files)
    string(MAKE_C_IDENTIFIER "${real}" key)
    get_filename_component(directory "${real}" DIRECTORY)
    get_filename_component(name "${directory}" NAME)
    set(name "Debian-${name}")
    list(APPEND names "${name}")
    list(LENGTH packages_${key} count)
    list(JOIN packages_${key} ", " packages)
    if(count GREATER 1)
      set(packages "packages ${packages}")
    else()
      set(packages "package ${packages}")
    endif()
    file(READ "${real}" content)
    field_block(text "The copyright file of the Debian ${packages} (${real}):\n\n${content}")
    string(APPEND paragraphs "
License: ${name}
${text}")
  endforeach()
  list(JOIN names " and " library_licenses)
  list(JOIN LIBRARY_PACKAGES ", " library_list)

  string(REGEX REPLACE "^[-0-9, ]+ " "" owner "${holder}")
  field_text(comment
    "The programs in usr/bin are linked statically. Besides the code of"
    "${owner}, they hold parts of libraries from these Debian packages, each"
    "under its own terms:"
    "${library_list}."
    "The License paragraphs below reproduce the copyright files of those"
    "packages as they were installed when the programs were built."
    ""
    "The GNU C library (libc6) is licensed under the GNU Lesser General Public"
    "License, version 2.1 or later (/usr/share/common-licenses/LGPL-2.1). For a"
    "program linked with it statically, its section 6 asks that whoever"
    "distributes the program also give the recipients the means to relink the"
    "program with a modified version of the library: the program's object files"
    "(or its source), or a written offer, valid for at least three years, to"
    "supply them, together with the library's source. Whoever passes this"
    "package on passes those means on with it: the project's source tree builds"
    "the object files (cmake --build), and Debian's source package glibc holds"
    "the library's source (apt-get source glibc)."
    ""
    "libgcc-s1 and libstdc++6 are licensed under the GNU General Public License,"
    "version 3 or later, with the GCC Runtime Library Exception, which lets"
    "programs compiled with GCC carry them under terms of their own.")
  string(APPEND copyright "Comment:
${comment}
Files: *
Copyright: ${holder}
License: Velmora
${own_terms}
Files: usr/bin/*
Copyright: ${holder}, and the holders named in the License paragraphs of the libraries below
License: Velmora and ${library_licenses}
${paragraphs}")

  set(embedded_overrides "
# The static programs embed libxml2, zlib and the other libraries they link
# on purpose: they exist to run where those libraries are not installed. The
# libraries' terms are in the copyright file; rebuild the package whenever
# Debian updates one of them, since their fixes reach it no other way.
${PACKAGE}: embedded-library * [usr/bin/*]
")
endif()
file(WRITE "${OUTPUT_DIR}/lintian-overrides"
"# The package is made for the provider's own machines, not uploaded to
# Debian: there is no bug asking for it whose closing its first changelog
# entry could announce.
${PACKAGE}: initial-upload-closes-no-bugs *

# The example profile documents are ISO-8859-1 because the programs read only
# documents in that encoding: in UTF-8 the example would be refused.
${PACKAGE}: national-encoding [usr/share/doc/${PACKAGE}/examples/*.xml]
${embedded_overrides}")
file(WRITE "${OUTPUT_DIR}/copyright" "${copyright}")

# The changelog: one entry, dated SOURCE_DATE_EPOCH when that is set.
string(REGEX REPLACE "-[^-]*$" "" upstream_version "${VERSION}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${OUTPUT_DIR}/changelog.Debian"
"${SOURCE_PACKAGE} (${VERSION}) stable; urgency=medium

  * Release ${upstream_version}, packaged from the project's source tree.

 -- ${MAINTAINER}  ${date}
")
execute_process(COMMAND "${GZIP}" -9 -n -f "${OUTPUT_DIR}/changelog.Debian" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of ${OUTPUT_DIR}/changelog.Debian failed")
endif()
