/*
 * Checks an address against a short list of schemes, then starts xdg-open detached with the
 * address as its sole argument. The check comes before the program lookup, so a refused address
 * starts no process and gets its own error text.
 */
#include "platform/shell/shell.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/process/process.hpp"

namespace velmo::platform::shell {

bool is_openable_url(std::string_view url) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = url.substr(prefix.size());
        if (rest.size() < 2) return false;
        unsigned char c = static_cast<unsigned char>(rest[0]);
        return std::isalnum(c) || c == '_';
    }
    return false;
}

Status open_url(std::string_view url) {
    if (!is_openable_url(url))
        return err("refusing to open " + std::string(url) + ": not a web, mail or telephone address");
    auto opener = process::find_program("xdg-open");
    if (!opener) return err(std::string("could not run xdg-open: ") + std::strerror(ENOENT));
    process::SpawnOptions options;
    options.program = *opener;
    options.argv0 = "xdg-open";
    options.args = {std::string(url)};
    if (auto st = process::spawn_detached(std::move(options)); !st)
        return err("could not run xdg-open: " + st.error());
    return {};
}

}  // namespace velmo::platform::shell
