# The floors of the house, as the compiler sees them.
#
# Each layer has an include root of its own under the build tree,
# floors/LAYER, holding symbolic links to the headers that layer may
# include and to no others, and each target is given its layer's root
# alone. An include up a floor, or into a header that another layer keeps
# to itself, then fails to build with "No such file or directory".
#
#   program          the program's modules: main, ansi, serial, pictures,
#                    runner. They see the kit, DOS and the PC's door (the
#                    CPU and video memory), never a Machine nor Linux.
#   crt, dos         the kit and DOS: the machine's public headers.
#   machine          the PC itself; its devices' headers are its own.
#   linux_*          the Linux side's rooms, each seeing the rooms above it.
#   start            the executable's start-up, which joins the program and
#                    the Linux side.
#   lbr, posix       the LBR format and the POSIX toolbox: nothing else.
#   transfer, tools, demo_host
#                    the separate programs: the format and the toolbox.
# Tests, benchmarks and fuzz targets reach every header of the source tree.

# zq5_layer(NAME PATTERN...): the root of a layer; each pattern is a header
# or a glob, relative to the source tree. A header added later is linked
# at the next build (the globs are checked then).
function(zq5_layer name)
  set(root ${CMAKE_BINARY_DIR}/floors/${name})
  file(REMOVE_RECURSE ${root})
  foreach(pattern IN LISTS ARGN)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
         ${CMAKE_SOURCE_DIR}/${pattern})
    if(NOT headers)
      message(FATAL_ERROR "layer ${name}: no header is ${pattern}")
    endif()
    foreach(header IN LISTS headers)
      get_filename_component(directory ${root}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${directory})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${header} ${root}/${header} SYMBOLIC)
    endforeach()
  endforeach()
endfunction()

# zq5_floor(LAYER TARGET...): the targets see the layer's headers alone.
function(zq5_floor layer)
  if(NOT IS_DIRECTORY ${CMAKE_BINARY_DIR}/floors/${layer})
    message(FATAL_ERROR "no layer ${layer}")
  endif()
  foreach(target IN LISTS ARGN)
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/floors/${layer})
  endforeach()
endfunction()

# The PC as the program sees it, and as DOS, the kit and the Linux side do.
set(ZQ5_PC_DOOR platform/machine/cpu.h platform/machine/video_memory.h)
set(ZQ5_MACHINE_PUBLIC ${ZQ5_PC_DOOR} platform/machine/machine.h platform/machine/io_bus.h
    platform/machine/keyboard.h platform/machine/line.h platform/machine/video.h)

zq5_layer(posix platform/posix/*.h)
zq5_layer(lbr lbr/*.h)
zq5_layer(machine platform/machine/*.h)
zq5_layer(dos ${ZQ5_MACHINE_PUBLIC} platform/posix/*.h platform/dos/*.h)
zq5_layer(crt ${ZQ5_MACHINE_PUBLIC} platform/dos/dos.h platform/crt/*.h)
zq5_layer(program ${ZQ5_PC_DOOR} platform/dos/dos.h platform/crt/crt.h lbr/*.h
          serial/*.h ansi/*.h pictures/*.h runner/*.h main/*.h)
zq5_layer(linux_lines ${ZQ5_MACHINE_PUBLIC} platform/posix/*.h platform/linux/lines/*.h)
zq5_layer(linux_terminal ${ZQ5_MACHINE_PUBLIC} platform/posix/*.h platform/dos/dos.h
          platform/linux/lines/*.h platform/linux/terminal/*.h)
zq5_layer(linux_script ${ZQ5_MACHINE_PUBLIC} platform/posix/*.h platform/dos/dos.h
          platform/linux/lines/*.h platform/linux/terminal/*.h platform/linux/script/*.h)
zq5_layer(linux_controls ${ZQ5_MACHINE_PUBLIC} platform/posix/*.h platform/dos/dos.h
          platform/crt/crt.h platform/linux/lines/*.h platform/linux/terminal/*.h
          platform/linux/controls/*.h)
zq5_layer(linux_session ${ZQ5_MACHINE_PUBLIC} platform/posix/*.h platform/dos/dos.h
          platform/crt/crt.h platform/linux/lines/*.h platform/linux/terminal/*.h
          platform/linux/controls/*.h platform/linux/session/*.h)
zq5_layer(linux_transfers ${ZQ5_MACHINE_PUBLIC} platform/posix/*.h platform/dos/dos.h
          platform/dos/line_relay.h
          platform/crt/crt.h platform/linux/lines/*.h platform/linux/terminal/*.h
          platform/linux/controls/*.h platform/linux/session/*.h
          platform/linux/transfers/*.h)
zq5_layer(linux_startup ${ZQ5_MACHINE_PUBLIC} platform/posix/*.h platform/dos/dos.h
          platform/dos/line_relay.h
          platform/crt/crt.h platform/linux/lines/*.h platform/linux/terminal/*.h
          platform/linux/controls/*.h platform/linux/session/*.h
          platform/linux/transfers/*.h platform/linux/script/script.h
          platform/linux/startup/*.h)
zq5_layer(start main/zq5term.h platform/linux/startup/boot.h tools/art_render.h
          platform/linux/lines/sauce.h)
zq5_layer(transfer lbr/*.h platform/posix/*.h transfer/*.h)
zq5_layer(tools lbr/*.h platform/posix/*.h tools/gfx_tool.h tools/art_command.h
          tools/art_render.h platform/linux/terminal/cp437.h platform/linux/terminal/screen_png.h
          platform/linux/lines/sauce.h ${ZQ5_MACHINE_PUBLIC} platform/crt/crt.h ansi/ansi.h)
zq5_layer(demo_host lbr/*.h platform/posix/*.h transfer/*.h tools/demo-host/*.h)
