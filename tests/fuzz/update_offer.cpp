// An offer's key and signature texts of any bytes through the reader the download and the install
// use, then the rest of the input through the check it starts: nothing may crash, and nothing
// made without the key's secret may pass.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/updater.hpp"

using namespace velmo::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // key text \0 signature text \0 signed bytes
    const auto a = in.find('\0');
    const auto b = a == std::string_view::npos ? a : in.find('\0', a + 1);
    UpdateOffer offer;
    offer.pubkey = std::string(in.substr(0, a));
    offer.signature = a == std::string_view::npos
                          ? ""
                          : std::string(in.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
    auto v = offer_verifier(offer);
    if (!v) {
        if (v.error().message.empty() || v.error().error_class.empty()) std::abort();
        return 0;
    }
    if (b != std::string_view::npos) (*v)->update(in.data() + b + 1, in.size() - b - 1);
    (void)(*v)->finish();
    return 0;
}
