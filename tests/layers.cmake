# Checks that each layer includes only what is below it, so that the layer
# picture in the README cannot drift: the CMake targets keep a layer from
# linking what is above it, but a header-only include slips past them.
#
# usage: cmake -DSOURCE_DIR=<repo> -P tests/layers.cmake
# Fails naming every file and include that crosses a layer.

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repo> -P layers.cmake")
endif()

# Each rule: a folder (all its subfolders too), the project folders it may
# not include from, and the headers of a forbidden folder it may include all
# the same.
#
# engine: the protocol and the run; it reaches ports only through its own
#   port-layer interface, which midi/ implements.
set(rule_engine_folder engine)
set(rule_engine_forbidden midi image sim cli app web)
set(rule_engine_allowed "")
# midi: the backends and the port set over them; of the engine, only the
#   interface it implements and the plain types and clocks that interface
#   speaks in.
set(rule_midi_folder midi)
set(rule_midi_forbidden engine image sim cli app web)
set(rule_midi_allowed engine/port_layer.h engine/clock.h engine/types.h)
# image: the firmware file, over the engine; no ports, no programs.
set(rule_image_folder image)
set(rule_image_forbidden midi sim cli app web)
set(rule_image_allowed "")
# sim: the device model and its in-memory ports, for the tests and
#   vantrel-devsim. vantrel-devsim is a program like vantrel-cli and shares
#   its Ctrl-C and terminal handling (the vantrel_console library).
set(rule_sim_folder sim)
set(rule_sim_forbidden cli app web)
set(rule_sim_allowed cli/console.h)
# The products link no simulator code, and neither reaches into the other.
set(rule_cli_folder cli)
set(rule_cli_forbidden sim app web)
set(rule_cli_allowed "")
set(rule_app_folder app)
set(rule_app_forbidden sim cli web)
set(rule_app_allowed "")
# web: the page's carrier around the engine, loader and device model; it
#   shares nothing with the desktop programs.
set(rule_web_folder web)
set(rule_web_forbidden cli app)
set(rule_web_allowed "")
set(rules engine midi image sim cli app web)

# Of the libraries, the engine and the loader hold none that draws or moves
# MIDI: Qt, libjack, RtMidi and WinMM's headers stay in the layers above. The
# page has the browser's MIDI only.
set(no_library_folders engine image web)
set(library_pattern "^(Q[A-Za-z]*|Qt[A-Za-z]*/.*|jack/.*|RtMidi\\.h|rtmidi/.*|mmsystem\\.h)$")

set(violations "")
set(checked 0)

foreach(rule IN LISTS rules)
  set(folder ${rule_${rule}_folder})
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
       "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  # The page's npm packages are not ours to check.
  list(FILTER sources EXCLUDE REGEX "(^|/)node_modules/")
  list(SORT sources)
  foreach(source IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(included "${CMAKE_MATCH_1}")
        # Every include names its file from the repository's root; a path
        # that climbs out of its folder would hide the layer it reaches.
        if(included MATCHES "(^|/)\\.\\./")
          list(APPEND violations "${source}: #include \"${included}\" (name it from the repository's root)")
        endif()
        foreach(other IN LISTS rule_${rule}_forbidden)
          if(included MATCHES "^${other}/")
            list(FIND rule_${rule}_allowed "${included}" allowed)
            if(allowed EQUAL -1)
              set(why "${folder}/ may not include from ${other}/")
              if(rule_${rule}_allowed)
                list(JOIN rule_${rule}_allowed ", " only)
                string(APPEND why " beyond ${only}")
              endif()
              list(APPEND violations "${source}: #include \"${included}\" (${why})")
            endif()
          endif()
        endforeach()
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(included "${CMAKE_MATCH_1}")
        list(FIND no_library_folders "${folder}" bare)
        if(NOT bare EQUAL -1 AND included MATCHES "${library_pattern}")
          list(APPEND violations "${source}: #include <${included}> (${folder}/ uses no Qt and no MIDI library)")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no source found under ${SOURCE_DIR}: nothing was checked")
endif()
list(LENGTH violations count)
if(count GREATER 0)
  foreach(v IN LISTS violations)
    message("${v}")
  endforeach()
  message(FATAL_ERROR "${count} include(s) cross a layer")
endif()
message("layers: ${checked} files checked, no include crosses a layer")
