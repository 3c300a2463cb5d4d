# The installable module zip: vuzev.zip, target "module".
find_package(Python3 REQUIRED COMPONENTS Interpreter)

math(EXPR moduleVersionCode
  "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
configure_file(${PROJECT_SOURCE_DIR}/module/module.prop.in ${CMAKE_CURRENT_BINARY_DIR}/module.prop @ONLY)
# The shell that the C library's popen and system start.
if(ANDROID)
  set(commandShell /system/bin/sh)
else()
  set(commandShell /bin/sh)
endif()
configure_file(${PROJECT_SOURCE_DIR}/module/customize.sh.in ${CMAKE_CURRENT_BINARY_DIR}/customize.sh @ONLY)

set(installer ${PROJECT_SOURCE_DIR}/module/META-INF/com/google/android)
# name in the zip, file, mode
set(moduleEntries
  META-INF/com/google/android/update-binary ${installer}/update-binary 0755
  META-INF/com/google/android/updater-script ${installer}/updater-script 0644
  customize.sh ${CMAKE_CURRENT_BINARY_DIR}/customize.sh 0644
  module.prop ${CMAKE_CURRENT_BINARY_DIR}/module.prop 0644
  service.sh ${PROJECT_SOURCE_DIR}/module/service.sh 0755
  zuzaradozaru $<TARGET_FILE:zuzaradozaru> 0755)
set(moduleFiles ${moduleEntries})
list(FILTER moduleFiles INCLUDE REGEX "^/")

add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/vuzev.zip
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/zip.py
    ${CMAKE_CURRENT_BINARY_DIR}/vuzev.zip ${moduleEntries}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/zip.py ${moduleFiles} zuzaradozaru
  COMMENT "Writing the module zip vuzev.zip"
  VERBATIM)
add_custom_target(module ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/vuzev.zip)
