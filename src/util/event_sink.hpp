// The event sink: what a part of the back end needs to send an event to the page. The hosts provide
// it (every host is one), and the parts that report on their own threads (the model heal, the audio
// engine) are handed one at setup, so they depend on this and not on the page host.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo::util {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Delivers `payload` as event `event` to the page. Callable from any thread; returns false when
    // the event could not be handed on (no page, host shutting down). Members keep their order.
    virtual bool emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace velmo::util
