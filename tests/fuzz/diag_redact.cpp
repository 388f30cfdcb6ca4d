// Free text of any bytes through the redaction passes, the cut, the record line and the health
// answer parser: nothing may crash, every text that comes out is valid UTF-8, and a record line
// stays one line of JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/record.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/support_bundle.hpp"
#include "util/utf8.hpp"

using namespace velmo::diagnostics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<unsigned char> salt(32, 0x42);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string redacted = redact_paths(salt, text);
    if (!velmo::util::is_valid_utf8(redacted)) std::abort();
    const std::string cut = cut_text(redacted);
    if (velmo::util::utf8_length(cut) > 401) std::abort();

    DiagRecord record;
    record.ts = "2024-01-02T03:04:05.678Z";
    record.launch_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    record.event = text;
    record.msg = text;
    record.fields = {{std::string(text), std::string(text)}, {"n", static_cast<double>(size) / 3.0}};
    const std::string line = record_to_json(record);
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) std::abort();
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || parsed.size() != 10) std::abort();

    (void)http_answer_body(text);
    return 0;
}
