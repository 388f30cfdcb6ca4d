velmo_fuzz(export_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_decode.cpp LIBS velmo_export_core)
