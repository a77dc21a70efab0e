# The application manifest: embedded page files, asset responder, permission table and request
# check, application context. Besides the real page set, a small fixture site is embedded by the
# same generator to show the responder's key order and content types.
find_package(OpenSSL REQUIRED)  # an independent SHA-256 for the digests; tests only

set(manifest_fixture_site ${CMAKE_CURRENT_LIST_DIR}/fixtures/manifest/site)
set(manifest_fixture_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/fixture_site_assets.cpp)
tarsel_embed_assets(${manifest_fixture_cpp} ${manifest_fixture_site} fixture_site_assets)
# The same generator writing a service address into a fixture app.js.
set(manifest_service_site ${CMAKE_CURRENT_LIST_DIR}/fixtures/manifest/service_site)
set(manifest_service_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/fixture_service_site_assets.cpp)
tarsel_embed_assets(${manifest_service_cpp} ${manifest_service_site} fixture_service_site_assets
  SERVICE_URL "http://127.0.0.1:8787")

tarsel_add_unit_test(manifest_tests LABEL manifest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/manifest_assets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manifest_responder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manifest_permissions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manifest_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manifest_service_url.cpp
    ${manifest_fixture_cpp}
    ${manifest_service_cpp}
  LIBS tarsel_manifest tarsel_host_web OpenSSL::Crypto PkgConfig::TARSEL_BROTLIDEC)
target_compile_definitions(manifest_tests PRIVATE
  TARSEL_TEST_UI_DIR="${TARSEL_UI_DIR}"
  TARSEL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TARSEL_TEST_FIXTURE_SITE="${manifest_fixture_site}"
  TARSEL_TEST_SERVICE_SITE="${manifest_service_site}"
  TARSEL_TEST_SERVICE_EXPECTED="${CMAKE_CURRENT_LIST_DIR}/fixtures/manifest/service_site_app.expected.js"
  TARSEL_TEST_SERVICE_URL="${TARSEL_SERVICE_URL}"
  TARSEL_TEST_EMBED_ASSETS="$<TARGET_FILE:embed_assets>")
