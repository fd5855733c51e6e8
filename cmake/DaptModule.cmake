# dapt_module(NAME folder SOURCES src... DEPENDS lib...)
#
# A static library dapt_<folder> built from src/<folder>. Its headers are
# published through a folder of their own in the build tree that holds a
# single link, <folder> -> src/<folder>, so a file that includes
# "<other>/x.hpp" compiles only when this library links dapt_<other>.
function(dapt_module folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS")
  set(root ${PROJECT_BINARY_DIR}/modules/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  add_library(dapt_${folder} STATIC ${arg_SOURCES})
  target_include_directories(dapt_${folder} PUBLIC ${root})
  target_link_libraries(dapt_${folder} PUBLIC ${arg_DEPENDS} PRIVATE dapt_warnings)
  set_property(GLOBAL APPEND PROPERTY DAPT_MODULE_TARGETS dapt_${folder})
endfunction()
