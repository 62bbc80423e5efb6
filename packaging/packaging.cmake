# What installing adds to the three programs: their manual pages, the window's
# desktop entry and icons, and the copyright and changelog every Debian
# package carries. Then the .deb itself (cpack.cmake).

include(GNUInstallDirs)

# The manual pages and icons come from running the programs just built, so
# they need a native build. Sanitizer and fuzz builds serve the tests and are
# never installed.
if(UNIX AND NOT APPLE AND NOT CMAKE_CROSSCOMPILING AND NOT VANTREL_ASAN AND NOT VANTREL_TSAN
   AND NOT VANTREL_FUZZ)
  set(_vantrel_package_files_default ON)
else()
  set(_vantrel_package_files_default OFF)
endif()
option(VANTREL_PACKAGE_FILES
       "Make the manual pages, desktop entry and icons that installing adds (runs help2man)"
       ${_vantrel_package_files_default})
set(VANTREL_PACKAGE_MAINTAINER
    "Vantrel maintainers <maintainers@users.noreply.c-seed-ef591ab8.example>"
    CACHE STRING "Name <address> for the package's Maintainer field and changelog")

set(_vantrel_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(_vantrel_packaging_out ${CMAKE_BINARY_DIR}/packaging)

if(VANTREL_PACKAGE_FILES)
  find_program(VANTREL_HELP2MAN help2man)
  find_program(VANTREL_GZIP gzip)
  if(NOT VANTREL_HELP2MAN OR NOT VANTREL_GZIP)
    message(FATAL_ERROR "The manual pages need help2man and gzip (scripts/deps.sh installs "
                        "them); or configure with -DVANTREL_PACKAGE_FILES=OFF")
  endif()

  # Each page comes from the program's own --help, so it is remade whenever
  # the program is.
  set(_vantrel_manpages)
  function(_vantrel_manpage program summary)
    if(NOT TARGET ${program})
      return()
    endif()
    set(include ${_vantrel_packaging_dir}/man/${program}.h2m)
    set(page ${_vantrel_packaging_out}/man/${program}.1.gz)
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_vantrel_packaging_out}/man
      COMMAND sh ${_vantrel_packaging_dir}/make_manpage.sh $<TARGET_FILE:${program}> ${summary}
              ${include} ${page}
      DEPENDS ${program} ${include} ${_vantrel_packaging_dir}/make_manpage.sh
      COMMENT "Making the manual page of ${program}"
      VERBATIM)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    set(_vantrel_manpages ${_vantrel_manpages} ${page} PARENT_SCOPE)
  endfunction()
  _vantrel_manpage(vantrel "write firmware into a USB MIDI device, in a window")
  _vantrel_manpage(vantrel-cli "write firmware into a USB MIDI device from the command line")
  _vantrel_manpage(vantrel-devsim "a simulated Vantrel device on virtual MIDI ports")
  add_custom_target(vantrel_manpages ALL DEPENDS ${_vantrel_manpages})

  if(TARGET vantrel)
    # The icon exists only as the window's drawing code: a small program of
    # ours draws it at every size the window has and writes the theme tree.
    add_executable(vantrel_render_icon ${_vantrel_packaging_dir}/render_icon.cpp)
    target_link_libraries(vantrel_render_icon PRIVATE vantrel_app_lib)
    set(_vantrel_icons ${_vantrel_packaging_out}/icons)
    add_custom_command(
      OUTPUT ${_vantrel_icons}.stamp
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${_vantrel_icons}
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              $<TARGET_FILE:vantrel_render_icon> ${_vantrel_icons}
      COMMAND ${CMAKE_COMMAND} -E touch ${_vantrel_icons}.stamp
      DEPENDS vantrel_render_icon
      COMMENT "Drawing the application icon for the icon theme"
      VERBATIM)
    add_custom_target(vantrel_icons ALL DEPENDS ${_vantrel_icons}.stamp)
    # The Windows window's icon resource is the same drawing, kept in the
    # tree since the Windows build has no Qt to draw it: remade on demand.
    add_custom_target(vantrel_windows_icon
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              $<TARGET_FILE:vantrel_render_icon> --ico ${PROJECT_SOURCE_DIR}/app/win32/vantrel.ico
      DEPENDS vantrel_render_icon
      COMMENT "Drawing app/win32/vantrel.ico"
      VERBATIM)
    install(DIRECTORY ${_vantrel_icons}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
    install(FILES ${_vantrel_packaging_dir}/vantrel.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  endif()

  # Debian keeps a package's changelog compressed, with no name or time stamp
  # in the gzip header. The date honours SOURCE_DATE_EPOCH.
  string(TIMESTAMP VANTREL_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${_vantrel_packaging_dir}/changelog.in ${_vantrel_packaging_out}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${_vantrel_packaging_out}/changelog.gz
    COMMAND ${VANTREL_GZIP} -9 -n -f -k ${_vantrel_packaging_out}/changelog
    DEPENDS ${_vantrel_packaging_out}/changelog
    VERBATIM)
  add_custom_target(vantrel_changelog ALL DEPENDS ${_vantrel_packaging_out}/changelog.gz)
  install(FILES ${_vantrel_packaging_dir}/copyright ${_vantrel_packaging_out}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  if(VANTREL_BUILD_TESTS)
    add_test(NAME packaging.make_manpage
             COMMAND bash ${_vantrel_packaging_dir}/tests/make_manpage_test.sh
                     ${_vantrel_packaging_dir}/make_manpage.sh)
    add_test(NAME packaging.desktop_entry
             COMMAND desktop-file-validate ${_vantrel_packaging_dir}/vantrel.desktop)
    set_tests_properties(packaging.make_manpage packaging.desktop_entry PROPERTIES
                         LABELS packaging)
  endif()
endif()

include(${_vantrel_packaging_dir}/cpack.cmake)
