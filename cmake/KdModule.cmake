# kd_add_module(<dotted.module.name> SOURCES ... [TORCH] [OPENCV] [OPENCV_CODECS] [GDAL])
#
# OPENCV links OpenCV's core and imgproc; OPENCV_CODECS adds imgcodecs (image
# file encoding and decoding), which Debian's OpenCV builds with GDAL inside.
#
# Builds one extension module and places it at its dotted path inside the
# package, e.g. kelvor_dravik.data.dravik_json ->
# kelvor_dravik/data/dravik_json.cpython-311-x86_64-linux-gnu.so.
function(kd_add_module dotted)
  cmake_parse_arguments(KD "TORCH;OPENCV;OPENCV_CODECS;GDAL" "" "SOURCES" ${ARGN})
  # A missing source fails the configuration: a lost file must not turn into
  # a module that is silently absent at import time.
  if(NOT KD_SOURCES)
    message(FATAL_ERROR "${dotted}: no SOURCES given")
  endif()
  foreach(src IN LISTS KD_SOURCES)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "${dotted}: source ${src} is missing")
    endif()
  endforeach()
  string(REPLACE "." "_" target ${dotted})
  string(REPLACE "." ";" parts ${dotted})
  list(POP_BACK parts leaf)
  list(JOIN parts "/" subdir)
  pybind11_add_module(${target} MODULE NO_EXTRAS ${KD_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${KD_PACKAGE_DIR}/${subdir})
  target_compile_definitions(${target} PRIVATE KD_MODULE_NAME=${leaf})
  target_compile_options(${target} PRIVATE ${KD_WARNING_FLAGS})
  if(KD_TORCH)
    target_link_libraries(${target} PRIVATE kd_support_torch)
    target_precompile_headers(${target} REUSE_FROM kd_torch_pch)
  else()
    target_link_libraries(${target} PRIVATE kd_support)
  endif()
  if(KD_OPENCV OR KD_OPENCV_CODECS)
    target_link_libraries(${target} PRIVATE opencv_core opencv_imgproc)
  endif()
  if(KD_OPENCV_CODECS)
    target_link_libraries(${target} PRIVATE opencv_imgcodecs)
  endif()
  if(KD_GDAL)
    target_link_libraries(${target} PRIVATE GDAL::GDAL)
  endif()
endfunction()
