# The model store's readers of downloaded bytes: the manifest, the tar stream, minisign signatures
# and keys.
velmo_fuzz(models_manifest SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_manifest.cpp LIBS velmo_models)
velmo_fuzz(models_tar SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_tar.cpp LIBS velmo_models PkgConfig::ARCHIVE)
velmo_fuzz(models_minisign SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_minisign.cpp LIBS velmo_models velmo_platform_minisign)
