# Packaging helpers.
#
# tvx_install_plugin(<target>)
#   Installs a plugin module into the agent's program directory of the
#   staged tree (and so into TVXagent.tar and the Debian package).  Each real
#   plugin's CMakeLists calls it; test plugins never do.
#
# tvx_add_installer(<target> <zip>)
#   Builds the self-extracting installer program <target> carrying <zip> as
#   one constant byte array (tvx_installer_image, tvx_installer_image_size)
#   in a read-only section.  The program is rebuilt when the zip changes.

set(TVX_AGENT_INSTALL_DIR opt/tarvex/agent)

function(tvx_install_plugin target)
  install(TARGETS ${target} LIBRARY DESTINATION ${TVX_AGENT_INSTALL_DIR} COMPONENT agent)
  set_property(GLOBAL APPEND PROPERTY TVX_PACKAGED_PLUGINS ${target})
endfunction()

function(tvx_add_installer target zip)
  get_filename_component(zip "${zip}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(image_source "${CMAKE_CURRENT_BINARY_DIR}/${target}_image.S")
  file(CONFIGURE OUTPUT "${image_source}" CONTENT [[
/* Generated: the installer's embedded zip archive. */
    .section .rodata.tvx_installer_image,"a",@progbits
    .balign 16
    .globl tvx_installer_image
    .type tvx_installer_image, @object
tvx_installer_image:
    .incbin "@zip@"
tvx_installer_image_end:
    .size tvx_installer_image, . - tvx_installer_image
    .balign 8
    .globl tvx_installer_image_size
    .type tvx_installer_image_size, @object
tvx_installer_image_size:
    .quad tvx_installer_image_end - tvx_installer_image
    .size tvx_installer_image_size, 8
    .section .note.GNU-stack,"",@progbits
]] @ONLY)
  set_source_files_properties("${image_source}" PROPERTIES OBJECT_DEPENDS "${zip}")
  add_executable(${target} "${image_source}")
  target_link_libraries(${target} PRIVATE installer_core)
endfunction()
