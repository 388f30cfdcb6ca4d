# Command records, WAV header parse and sample conversion, channel layouts, segments, voice plan and
# mixing matrices: pure building blocks without I/O.
set(_velmo_core_dir ${CMAKE_CURRENT_LIST_DIR})
velmo_library(velmo_native_audio_core
  SOURCES
    ${_velmo_core_dir}/commands.cpp
    ${_velmo_core_dir}/downmix.cpp
    ${_velmo_core_dir}/layout.cpp
    ${_velmo_core_dir}/segments.cpp
    ${_velmo_core_dir}/riff.cpp
    ${_velmo_core_dir}/wav.cpp
  LIBS velmo_platform_speakers velmo_util fmt::fmt nlohmann_json::nlohmann_json PkgConfig::SNDFILE)
# Sample conversion and matrix mixing run over every range read and every render block: let the
# compiler vectorise them.
set_source_files_properties(${_velmo_core_dir}/wav.cpp ${_velmo_core_dir}/downmix.cpp PROPERTIES COMPILE_OPTIONS -O3)
