// Writing a whole small file so that readers see either the old or the new content, never half
// of it, and so that only its owner can read it. One implementation per platform
// (file_replace_posix.cpp, file_replace_win.cpp). Thread-safe for distinct paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The file-system path of a UTF-8 path text.
std::filesystem::path native_path(const std::string& utf8);

// Writes `bytes` to a temporary file in the target's folder, flushes it to disk and renames it
// over `path`. The folder is not created. A target that is marked read-only is not replaced. A
// symbolic link at `path` is itself replaced by the new file: the file it pointed to is never
// opened, so a link planted in a shared folder cannot redirect the write.
// The new file is readable and writable by its owner only. On failure the target is unchanged,
// no temporary file is left behind, and the result is the error's description.
std::optional<std::string> replace_file(const std::string& path, std::string_view bytes);

// "PATH is a symbolic link owned by another user" when `path` is a link that another user than
// the one this program runs as made (in a shared folder, say); none otherwise, and none on
// Windows, where making a link takes an administrator's right.
std::optional<std::string> foreign_link(const std::string& path);

} // namespace corvane
