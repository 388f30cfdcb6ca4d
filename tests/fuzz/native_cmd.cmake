velmo_fuzz(native_cmd SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_cmd.cpp LIBS velmo_native_audio_core)
