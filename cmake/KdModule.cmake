# kd_add_module(<dotted.module.name> SOURCES ... [TORCH] [OPENCV] [OPENCV_CODECS] [GDAL]
#               [LINKS <kernel library> ...])
#
# OPENCV links OpenCV's core and imgproc; OPENCV_CODECS adds imgcodecs (image
# file encoding and decoding), which Debian's OpenCV builds with GDAL inside.
#
# Builds one extension module and places it at its dotted path inside the
# package, e.g. kelvor_dravik.data.dravik_json ->
# kelvor_dravik/data/dravik_json.cpython-311-x86_64-linux-gnu.so.
# LINKS names kernel libraries (kd_add_kernels) of other folders.

# A folder names only its own files: a missing one fails the configuration
# (a lost file must not turn into a module that is silently absent at import
# time), and so does a path out of the folder.
function(kd_check_sources what)
  if(NOT ARGN)
    message(FATAL_ERROR "${what}: no SOURCES given")
  endif()
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE ${src} OR src MATCHES "(^|/)\\.\\.(/|$)")
      message(FATAL_ERROR "${what}: source ${src} is not in ${CMAKE_CURRENT_SOURCE_DIR}; "
                          "link the kernel library of the folder that owns it (LINKS)")
    endif()
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      message(FATAL_ERROR "${what}: source ${CMAKE_CURRENT_SOURCE_DIR}/${src} is missing")
    endif()
  endforeach()
endfunction()

# The part kernel libraries and modules share: warnings, kd_support (its
# torch form with the shared precompiled header for TORCH) and OpenCV, with
# the caller's TORCH / OPENCV / OPENCV_CODECS flags (KD_* in its scope).
macro(kd_link_common target scope)
  target_compile_options(${target} PRIVATE ${KD_WARNING_FLAGS})
  if(KD_TORCH)
    target_link_libraries(${target} ${scope} kd_support_torch)
    target_precompile_headers(${target} REUSE_FROM kd_torch_pch)
  else()
    target_link_libraries(${target} ${scope} kd_support)
  endif()
  if(KD_OPENCV OR KD_OPENCV_CODECS)
    target_link_libraries(${target} ${scope} opencv_core opencv_imgproc)
  endif()
  if(KD_OPENCV_CODECS)
    target_link_libraries(${target} ${scope} opencv_imgcodecs)
  endif()
endmacro()

# kd_add_kernels(<library> SOURCES ... [TORCH] [OPENCV] [OPENCV_CODECS])
#
# Plain C++ kernels of one folder that other modules compute with: a static
# library (as kd_support is) whose headers are included by their own name
# ("focal_math.h"); the folder's module and every other user link it through
# kd_add_module(... LINKS <library>).
function(kd_add_kernels name)
  cmake_parse_arguments(KD "TORCH;OPENCV;OPENCV_CODECS" "" "SOURCES" ${ARGN})
  kd_check_sources(${name} ${KD_SOURCES})
  add_library(${name} STATIC ${KD_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  kd_link_common(${name} PUBLIC)
endfunction()

function(kd_add_module dotted)
  cmake_parse_arguments(KD "TORCH;OPENCV;OPENCV_CODECS;GDAL" "" "SOURCES;LINKS" ${ARGN})
  kd_check_sources(${dotted} ${KD_SOURCES})
  string(REPLACE "." "_" target ${dotted})
  string(REPLACE "." ";" parts ${dotted})
  list(POP_BACK parts leaf)
  list(JOIN parts "/" subdir)
  pybind11_add_module(${target} MODULE NO_EXTRAS ${KD_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${KD_PACKAGE_DIR}/${subdir})
  target_compile_definitions(${target} PRIVATE KD_MODULE_NAME=${leaf})
  kd_link_common(${target} PRIVATE)
  if(KD_GDAL)
    target_link_libraries(${target} PRIVATE GDAL::GDAL)
  endif()
  if(KD_LINKS)
    target_link_libraries(${target} PRIVATE ${KD_LINKS})
  endif()
endfunction()
