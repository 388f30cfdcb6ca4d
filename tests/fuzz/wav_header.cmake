velmo_fuzz(wav_header SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav_header.cpp LIBS velmo_native_audio_core)
