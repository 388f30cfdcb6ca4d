# Sidecar file reads, resampler, time-stretch wrapper and waveform analysis.
set(_velmo_io_dir ${CMAKE_CURRENT_LIST_DIR})
set(_velmo_io_sources ${_velmo_io_dir}/resample.cpp ${_velmo_io_dir}/wrapper.cpp)
set(_velmo_io_libs velmo_util fmt::fmt PkgConfig::SOXR PkgConfig::RUBBERBAND)
velmo_library(velmo_native_audio_io SOURCES ${_velmo_io_sources} LIBS ${_velmo_io_libs})
