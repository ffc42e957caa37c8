# The layers' edges, tried: a file of a layer that includes one header, compiled as that
# layer's own files are. Included by tests/CMakeLists.txt, it makes one probe target per row
# (left out of the build); run as a script by the LayerEdges test, it builds each probe and
# checks how the build ends: it builds, or it stops with the text given.
set(KV_EDGE_CASES
  # probe                layer       include                          how it ends
  "base_qwidget          kvbase      <QWidget>                        QWidget: No such file"
  "base_pulse            kvbase      <pulse/pulseaudio.h>             this layer does not use that library"
  "media_alsa            kvmedia     <alsa/asoundlib.h>               this layer does not use that library"
  "media_avcodec         kvmedia     <libavcodec/avcodec.h>           this layer does not use that library"
  "devices_qwidget       kvdevices   <QWidget>                        QWidget: No such file"
  "codecs_pulse          kvcodecs    <pulse/pulseaudio.h>             this layer does not use that library"
  "movies_swresample     kvmovies    <libswresample/swresample.h>     this layer does not use that library"
  "movies_pipewire       kvmovies    <pipewire/pipewire.h>            pipewire/pipewire.h: No such file"
  "classes_devices       kvclasses   \"Devices/VideoDevice.h\"        Devices/VideoDevice.h: No such file"
  "classes_pulse         kvclasses   <pulse/pulseaudio.h>             this layer does not use that library"
  # what each layer does use still builds
  "appkit_qwidget        kvappkit    <QWidget>                        builds"
  "devices_pulse         kvdevices   <pulse/pulseaudio.h>             builds"
  "devices_pipewire      kvdevices   <pipewire/pipewire.h>            builds"
  "codecs_swresample     kvcodecs    <libswresample/swresample.h>     builds"
  "movies_devices        kvmovies    \"Devices/VideoDevice.h\"        builds"
  "classes_movies        kvclasses   \"Movies/SequenceGrabber.h\"     builds"
)

macro(kv_edge_row row)
  string(REGEX MATCH "^([a-z_]+) +([a-z]+) +([<\"][^>\"]+[>\"]) +(.*)$" matched "${row}")
  set(probe kv_edge_${CMAKE_MATCH_1})
  set(layer ${CMAKE_MATCH_2})
  set(include ${CMAKE_MATCH_3})
  set(expect ${CMAKE_MATCH_4})
endmacro()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  foreach(row ${KV_EDGE_CASES})
    kv_edge_row("${row}")
    set(src ${CMAKE_BINARY_DIR}/layer-edges/${probe}.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "#include ${include}\nint ${probe}_seen = 1;\n")
    add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${src})
    set_target_properties(${probe} PROPERTIES AUTOMOC OFF)
    target_include_directories(${probe} PRIVATE $<TARGET_PROPERTY:${layer},INCLUDE_DIRECTORIES>)
    target_link_libraries(${probe} PRIVATE $<TARGET_PROPERTY:${layer},LINK_LIBRARIES>)
  endforeach()
  return()
endif()

# cmake -DKV_BUILD_DIR=<build> -P LayerEdges.cmake
set(failed 0)
foreach(row ${KV_EDGE_CASES})
  kv_edge_row("${row}")
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${KV_BUILD_DIR} --target ${probe}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "builds")
    set(ok 0)
    if(rc EQUAL 0)
      set(ok 1)
    endif()
  else()
    string(FIND "${out}" "${expect}" at)
    set(ok 0)
    if(NOT rc EQUAL 0 AND at GREATER -1)
      set(ok 1)
    endif()
  endif()
  if(ok)
    message(STATUS "ok   ${layer} ${include}: ${expect}")
  else()
    message(STATUS "FAIL ${layer} ${include}: expected \"${expect}\", the build said (status ${rc}):\n${out}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} layer edge(s) not as expected")
endif()
