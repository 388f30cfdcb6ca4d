// The page's device settings route.
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "standin/routes.hpp"

namespace velmo::standin::routes {
namespace {

// Reads both stored settings afresh on each call, so the PUT route's answer reflects what the
// store holds after the write rather than what the request sent.
Json device_settings(ServerState& state) {
    double usage = 1.0;
    // Text that is not a number comes back from strtod as 0, which the range test below turns into
    // the default.
    if (auto v = state.store.setting("resource_usage")) usage = std::strtod(v->c_str(), nullptr);
    // Written as a negated range because NaN fails both comparisons and so also falls back to 1.0.
    if (!(usage > 0 && usage <= 1)) usage = 1.0;
    const long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // Dividing by 1e8, rounding, then dividing by 10 leaves decimal gigabytes with one digit:
    // 8,260,000,000 bytes give 82.6, then 83, then 8.3. A failed sysconf answers -1, which is
    // reported as 0.0.
    const double gb =
        pages > 0 && page > 0 ? std::round(static_cast<double>(pages) * page / 1e8) / 10.0 : 0.0;
    // The batch size scales from 32: a usage of 0.5 gives 16, while 0.01 rounds to 0 and is raised
    // to 1.
    return Json{{"gpu_name", nullptr},
                {"active_device", state.store.setting("device").value_or("cpu")},
                {"available_devices", Json::array({"cpu"})},
                {"available_memory_gb", gb},
                {"batch_size", std::max(1L, std::lround(32 * usage))},
                {"resource_usage", usage}};
}

}  // namespace

void install_settings_routes(httplib::Server& svr, ServerState& state) {
    svr.Get("/settings/device",
            [&state](const httplib::Request&, httplib::Response& res) { ok(res, device_settings(state)); });
    svr.Put("/settings/device", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        const bool has_device = body->contains("device") && !(*body)["device"].is_null();
        const bool has_usage = body->contains("resource_usage") && !(*body)["resource_usage"].is_null();
        // Equal flags mean both fields or neither were sent; a null field counts as not sent.
        if (has_device == has_usage) return fail(res, 400, "send exactly one of device or resource_usage");
        if (has_device) {
            const Json& d = (*body)["device"];
            if (!d.is_string() || d != "cpu")
                return fail(res, 400, "unknown device: " + (d.is_string() ? d.get<std::string>() : dump(d)));
            if (auto st = state.store.set_setting("device", d.get<std::string>()); !st)
                return fail(res, 500, st.error());
        } else {
            const Json& u = (*body)["resource_usage"];
            if (!u.is_number() || !(u.get<double>() > 0 && u.get<double>() <= 1))
                return fail(res, 400, "invalid field: resource_usage must be a number above 0 and at most 1");
            if (auto st = state.store.set_setting("resource_usage", std::to_string(u.get<double>())); !st)
                return fail(res, 500, st.error());
        }
        ok(res, device_settings(state));
    });
}

}  // namespace velmo::standin::routes
