# The installable module zip: vuzev.zip, target "module".
find_package(Python3 REQUIRED COMPONENTS Interpreter)

math(EXPR moduleVersionCode
  "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
configure_file(${PROJECT_SOURCE_DIR}/module/module.prop.in ${CMAKE_CURRENT_BINARY_DIR}/module.prop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/module/customize.sh.in ${CMAKE_CURRENT_BINARY_DIR}/customize.sh @ONLY)

# The page's library for the root manager's API, and the browser driver of
# its tests: the npm packages that package-lock.json pins, installed here.
find_program(NPM npm REQUIRED)
set(npmDir ${CMAKE_BINARY_DIR}/npm)
set(nodeModules ${npmDir}/node_modules)
add_custom_command(OUTPUT ${nodeModules}/kernelsu/index.js
  COMMAND ${CMAKE_COMMAND} -E make_directory ${npmDir}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/package.json
    ${PROJECT_SOURCE_DIR}/package-lock.json ${npmDir}
  COMMAND ${NPM} ci --prefix ${npmDir} --ignore-scripts --no-audit --no-fund --loglevel=error
  # npm keeps the packages' own times, older than the lockfile.
  COMMAND ${CMAKE_COMMAND} -E touch ${nodeModules}/kernelsu/index.js
  DEPENDS ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json
  COMMENT "Installing the npm packages of package-lock.json"
  VERBATIM)

set(installer ${PROJECT_SOURCE_DIR}/module/META-INF/com/google/android)
set(webroot ${PROJECT_SOURCE_DIR}/module/webroot)
# name in the zip, file, mode
set(moduleEntries
  META-INF/com/google/android/update-binary ${installer}/update-binary 0755
  META-INF/com/google/android/updater-script ${installer}/updater-script 0644
  action.sh ${PROJECT_SOURCE_DIR}/module/action.sh 0755
  customize.sh ${CMAKE_CURRENT_BINARY_DIR}/customize.sh 0644
  facts.sh ${PROJECT_SOURCE_DIR}/module/facts.sh 0644
  module.prop ${CMAKE_CURRENT_BINARY_DIR}/module.prop 0644
  sepolicy.rule ${PROJECT_SOURCE_DIR}/module/sepolicy.rule 0644
  service.sh ${PROJECT_SOURCE_DIR}/module/service.sh 0755
  tell-owner.sh ${PROJECT_SOURCE_DIR}/module/tell-owner.sh 0644
  time-zone.sh ${PROJECT_SOURCE_DIR}/module/time-zone.sh 0644
  uninstall.sh ${PROJECT_SOURCE_DIR}/module/uninstall.sh 0755
  webroot/index.html ${webroot}/index.html 0644
  webroot/kernelsu.js ${nodeModules}/kernelsu/index.js 0644
  webroot/page.js ${webroot}/page.js 0644
  webroot/style.css ${webroot}/style.css 0644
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
