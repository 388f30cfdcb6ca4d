/*
 * Hands one answer to a callback: resolve, resolve_bytes and reject each wrap their value as an
 * Answer, and the first to arrive is delivered while later ones are dropped.
 */
#include <atomic>

#include "platform/host/host.hpp"

namespace velmo::platform::host {

struct Resolver::Shared {
    std::function<void(Answer)> deliver;
    std::atomic<bool> done{false};
};

Resolver::Resolver(std::function<void(Answer)> deliver) : shared_(std::make_shared<Shared>()) {
    shared_->deliver = std::move(deliver);
}

namespace {
template <class S>
void finish(const std::shared_ptr<S>& s, Answer a) {
    bool expected = false;
    // The flag flips before the callback runs, so of two threads one delivers, and answered() may
    // be true during delivery.
    if (!s->done.compare_exchange_strong(expected, true)) return;
    if (s->deliver) s->deliver(std::move(a));
}
}  // namespace

void Resolver::resolve(Json value) { finish(shared_, Answer{std::in_place_index<0>, std::move(value)}); }
void Resolver::resolve_bytes(Bytes bytes) {
    finish(shared_, Answer{std::in_place_index<1>, std::move(bytes)});
}
void Resolver::reject(Json error) { finish(shared_, Answer{Rejection{std::move(error)}}); }
bool Resolver::answered() const { return shared_->done.load(); }

}  // namespace velmo::platform::host
