// Engine start and stop: the dispose, delivery, owner watchdog and events threads and the stream
// owner (the one thread that calls the output layer), started in order and told to end. What they
// share is in handle.hpp.
#pragma once

#include "native_audio/engine/handle.hpp"
#include "util/result.hpp"

namespace velmo::native_audio {

// Starts the engine's threads in the order dispose, delivery, owner watchdog, events, stream. A
// thread that cannot start fails the start (the delivery watchdog only logs); the threads already
// started are told to stop.
Result<EngineHandle> start_engine(EngineEmitters emitters, platform::audio::OutputHostPtr host,
                                  bool surround_preference, EngineConfig config = {});

// Ends the engine's threads (they finish on their own within a poll interval).
void stop_engine(const EngineHandle& handle);

}  // namespace velmo::native_audio
