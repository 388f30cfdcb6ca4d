// The stream owner of a started engine (the engine's start builds it; it runs on its own thread).
#pragma once

#include <functional>
#include <memory>

#include "native_audio/engine/handle.hpp"
#include "native_audio/engine/owner_watchdog.hpp"

namespace velmo::native_audio {

// Builds the owner on the calling thread; the function it returns runs the owner's loop until it is
// told to stop.
std::function<void()> make_stream_owner(EngineHandle h, std::shared_ptr<EventQueue> events,
                                        std::shared_ptr<DisposeQueue> dispose, EngineEmitters em,
                                        platform::audio::OutputHostPtr host, bool surround, EngineConfig cfg,
                                        OwnerWatchdogLink watchdog);

}  // namespace velmo::native_audio
