# Sidecar file reads, resampler, time-stretch wrapper and waveform analysis.
set(_velmo_io_dir ${CMAKE_CURRENT_LIST_DIR})
velmo_library(velmo_native_audio_io
  SOURCES
    ${_velmo_io_dir}/reads.cpp
    ${_velmo_io_dir}/resample.cpp
    ${_velmo_io_dir}/wrapper.cpp
    ${_velmo_io_dir}/analysis.cpp
  LIBS velmo_native_audio_core velmo_diagnostics velmo_util fmt::fmt nlohmann_json::nlohmann_json
       velmo_platform_http PkgConfig::SOXR PkgConfig::RUBBERBAND PkgConfig::SAMPLERATE)
# Measures the alignment tables built into the wrapper (run by hand when the stretch library changes).
add_executable(velmo_stretch_alignment ${_velmo_io_dir}/stretch_alignment_tool.cpp)
target_link_libraries(velmo_stretch_alignment PRIVATE velmo_options velmo_native_audio_io)
