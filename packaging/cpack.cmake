# The Debian package: `cpack -G DEB` in the build folder packs what
# `cmake --install` installs. scripts/package.sh builds, checks and tries it.

set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "Vantrel maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VANTREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write firmware into USB MIDI devices over MIDI SysEx")
# Lines of at most 80 columns, as dpkg shows them; CPack indents them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Vantrel writes a new firmware image into a USB MIDI device over MIDI"
  "system-exclusive messages: it finds the device of the image's model on the"
  "MIDI ports, restarts it into update mode and sends the image at the pace the"
  "device asks for it."
  ""
  "It comes as three programs over one engine: vantrel, a desktop window;"
  "vantrel-cli, for scripts and factory lines; and vantrel-devsim, a simulated"
  "device on real MIDI ports, to try everything out without hardware. MIDI goes"
  "through ALSA or JACK.")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()
# Strip what is installed, not the build: the tests keep their symbols.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VANTREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the libraries the programs link (Qt, RtMidi, libjack)
# and gives the versions this build needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A private JACK server is how the simulated device is tried without hardware.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS jackd2)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
