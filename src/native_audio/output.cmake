# The output's neighbours that do not touch the engine: the default-output listener and the holders.
set(_velmo_output_dir ${CMAKE_CURRENT_LIST_DIR})
velmo_library(velmo_native_audio_output
  SOURCES ${_velmo_output_dir}/listener.cpp ${_velmo_output_dir}/holders.cpp
  LIBS velmo_util nlohmann_json::nlohmann_json Threads::Threads)
