# Helpers shared by every target of the project.
function(maro_target_defaults target)
  target_compile_options(${target} PRIVATE ${MARO_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# All .cpp files of a module folder (not recursive), so a new file needs no edit here.
function(maro_module_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
