# The model store's readers of downloaded bytes: the manifest, the tar stream, minisign signatures
# and keys. Their libraries are instrumented too, so that the fuzzer sees into the parsers.
foreach(_lib velmo_models velmo_platform_minisign)
  target_compile_options(${_lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endforeach()
velmo_fuzz(models_manifest SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_manifest.cpp LIBS velmo_models)
velmo_fuzz(models_tar SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_tar.cpp LIBS velmo_models PkgConfig::ARCHIVE)
velmo_fuzz(models_minisign SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_minisign.cpp LIBS velmo_models velmo_platform_minisign)
