# The window host over GTK 3 and WebKitGTK 4.1. GTK's and WebKit's headers come in as SYSTEM
# includes (IMPORTED_TARGET), and the warnings their macros trip (old-style casts and friends)
# are turned off for these sources only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TARSEL_GTK REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0 webkit2gtk-4.1 libsecret-1 gio-2.0)

set(TARSEL_GTK_DIR ${CMAKE_CURRENT_LIST_DIR}/gtk)
set(TARSEL_GTK_MACRO_WARNINGS_OFF
  -Wno-old-style-cast -Wno-cast-align -Wno-pedantic -Wno-sign-conversion -Wno-conversion
  -Wno-cast-function-type -Wno-missing-field-initializers
  CACHE INTERNAL "Warnings that GTK macros trip, off for the sources that use them")

# The page scripts, embedded as they are from scripts/ (reruns when a script changes, appears
# or disappears).
file(GLOB tarsel_page_scripts CONFIGURE_DEPENDS ${TARSEL_GTK_DIR}/scripts/*.js)
set(tarsel_embedded_page_scripts ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_page_scripts.cpp)
add_custom_command(
  OUTPUT ${tarsel_embedded_page_scripts}
  COMMAND embed_assets --plain --input ${TARSEL_GTK_DIR}/scripts --output ${tarsel_embedded_page_scripts}
          --function tarsel::host::gtk::embedded_page_script --include host/gtk/page_scripts.h
  DEPENDS embed_assets ${tarsel_page_scripts}
  COMMENT "Embedding the host's page scripts"
  VERBATIM)

# The request gate, page scripts, invoke key and start-up thread: plain C++ with no GUI types.
add_library(tarsel_host_gate STATIC
  ${tarsel_embedded_page_scripts}
  ${TARSEL_GTK_DIR}/invoke_key.cpp
  ${TARSEL_GTK_DIR}/page_scripts.cpp
  ${TARSEL_GTK_DIR}/request_gate.cpp
  ${TARSEL_GTK_DIR}/transport.cpp
  ${TARSEL_GTK_DIR}/envelope_reader.cpp
  ${TARSEL_GTK_DIR}/web_policy.cpp
  ${TARSEL_GTK_DIR}/serial_worker.cpp
  ${TARSEL_GTK_DIR}/os_thread.cpp
)
target_include_directories(tarsel_host_gate PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(tarsel_host_gate PUBLIC tarsel_host_core tarsel_host_web tarsel_manifest)
target_link_libraries(tarsel_host_gate PRIVATE tarsel_warnings)

# The window, the web view, the schemes and the components over GTK, WebKit, GIO and libsecret.
add_library(tarsel_host_gtk STATIC
  ${TARSEL_GTK_DIR}/application.cpp
  ${TARSEL_GTK_DIR}/body_reader.cpp
  ${TARSEL_GTK_DIR}/components.cpp
  ${TARSEL_GTK_DIR}/keychain.cpp
  ${TARSEL_GTK_DIR}/main_loop.cpp
)
target_link_libraries(tarsel_host_gtk PUBLIC tarsel_host_gate PkgConfig::TARSEL_GTK)
target_link_libraries(tarsel_host_gtk PRIVATE tarsel_warnings)
# Source-level options come after the target's, so these win over tarsel_warnings.
set_source_files_properties(
  ${TARSEL_GTK_DIR}/application.cpp ${TARSEL_GTK_DIR}/body_reader.cpp ${TARSEL_GTK_DIR}/components.cpp
  ${TARSEL_GTK_DIR}/keychain.cpp ${TARSEL_GTK_DIR}/main_loop.cpp
  PROPERTIES COMPILE_OPTIONS "${TARSEL_GTK_MACRO_WARNINGS_OFF}")

# The host's own page, shown when the app's page stopped too often: compressed in at build time
# by the same embedder as ui/ (its CMake helper is defined later, with the manifest).
set(TARSEL_HOST_PAGES_DIR ${CMAKE_CURRENT_LIST_DIR}/pages)
set(host_pages_source ${CMAKE_CURRENT_BINARY_DIR}/generated/host_pages.cpp)
file(GLOB host_pages_inputs CONFIGURE_DEPENDS ${TARSEL_HOST_PAGES_DIR}/*)
add_custom_command(
  OUTPUT ${host_pages_source}
  COMMAND embed_assets --input ${TARSEL_HOST_PAGES_DIR} --output ${host_pages_source} --function host_pages
  DEPENDS embed_assets ${host_pages_inputs}
  COMMENT "Embedding the host's own pages"
  VERBATIM)
target_sources(tarsel_host_gate PRIVATE ${TARSEL_GTK_DIR}/stopped_page.cpp ${host_pages_source})
