#include "diagnostics/intake.hpp"

#include "diagnostics/global.hpp"

namespace velmo::diagnostics {

Result<std::vector<WebRecord>> decode_web_records(const nlohmann::json&) { return std::vector<WebRecord>{}; }
void ingest_web_records(const DiagState*, const std::vector<WebRecord>&) {}
Status diag_ingest(const nlohmann::json&) { return {}; }

}  // namespace velmo::diagnostics
