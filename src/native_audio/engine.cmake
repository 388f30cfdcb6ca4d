# The engine: render callback and transport, engine start, stream owner, fill workers.
set(_velmo_engine_dir ${CMAKE_CURRENT_LIST_DIR})
velmo_library(velmo_native_audio_engine
  SOURCES
    ${_velmo_engine_dir}/engine.cpp
    ${_velmo_engine_dir}/render.cpp
    ${_velmo_engine_dir}/stream.cpp
    ${_velmo_engine_dir}/delivery_watchdog.cpp
    ${_velmo_engine_dir}/owner_watchdog.cpp
    ${_velmo_engine_dir}/streamsrc.cpp
  LIBS velmo_native_audio_io velmo_native_audio_core velmo_diagnostics velmo_util velmo_queues
       fmt::fmt nlohmann_json::nlohmann_json)
set_source_files_properties(${_velmo_engine_dir}/render.cpp PROPERTIES COMPILE_OPTIONS -O3)

# The command side and the load.
velmo_library(velmo_native_audio_commands
  SOURCES ${_velmo_engine_dir}/mod.cpp ${_velmo_engine_dir}/load.cpp
  LIBS velmo_native_audio_engine velmo_export_core velmo_host_core velmo_diagnostics velmo_util fmt::fmt)
