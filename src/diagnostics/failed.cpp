#include "diagnostics/failed.hpp"

namespace velmo::diagnostics {

std::string log_command_error(std::string_view, std::string_view error) { return std::string(error); }
std::string log_command_error_str(std::string_view, std::string_view error) { return std::string(error); }
std::string log_command_error_display(std::string_view, const std::exception& error) { return error.what(); }
void log_export_command_error(std::string_view, std::string_view, std::string_view) {}
void panic_hook(const util::PanicHook& previous, const util::PanicInfo& info) {
    if (previous) previous(info);
}
void install_panic_hook() {}

}  // namespace velmo::diagnostics
