// What "the file exists" means to the commands that take paths from the page. The two rules differ
// on purpose: a source the page relies on must still be a file it can read, while a drag only
// refuses a path that names nothing, since the drop target decides what to do with a folder.
// Neither takes an empty path or one holding a NUL character.
#pragma once

#include <string>

namespace velmo::native_export {

// A file, following links: it exists and is not a folder. When access to the link's target is
// denied, the entry itself answers and must be a regular file (a link then counts as missing).
bool is_existing_file(const std::string& path);

// Its metadata can be read, following links: a folder counts, a dangling link does not.
bool has_readable_metadata(const std::string& path);

}  // namespace velmo::native_export
