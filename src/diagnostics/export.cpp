/*
 * Answers each export request with one fixed error, the second entry simply forwarding to the
 * first.
 */
#include "diagnostics/export.hpp"

namespace velmo::diagnostics {

Result<std::string> write_export_bundle(const ExportRequest&) { return err("create zip: not yet available"); }
Result<std::string> diag_export_bundle(const ExportRequest& request) { return write_export_bundle(request); }

}  // namespace velmo::diagnostics
