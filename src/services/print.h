// print.h — printing a PDF the page made: the checks of its text, the job file in the spool folder, and the print
// dialog over the main window.
//
// The base64 text is measured before anything else (at most the text of 200 MiB), decoded strictly and must hold
// "%PDF-" within its first 1,024 bytes; nothing is written before all of that passed. The spool folder
// "tolvo-print" lies in TMPDIR, else XDG_RUNTIME_DIR, else the cache folder, never in a shared folder that others
// can write: it is made 0700 and refused when it is a link or not the user's own. Each job empties it (without
// following a link anywhere), then writes its file into a folder named by the request's milliseconds, so a job's
// file stays until the next request. One lock, held from the emptying until the dialog has opened the document,
// keeps a request from removing the file of another that is still being opened. Pool thread; the dialog is one
// hand-over to the main thread, waited for at most 20 seconds.
#pragma once

#include "common/result.h"
#include "ipc/command.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace print {

inline constexpr std::size_t max_text_bytes = 279'620'268;  // the base64 text of 209,715,200 bytes

Result<std::string> decode_pdf(std::string_view text);
std::string job_file_name(std::string_view name);

// The folder that holds the spool folder: TMPDIR when set and not empty, else XDG_RUNTIME_DIR, else `cache`.
std::filesystem::path spool_base(const char* tmpdir, const char* runtime_dir, const std::filesystem::path& cache);

// Writes the job: the spool folder made or checked, emptied, the job folder `stamp` made, the file written.
// Answers the file's path or the system's error text.
Result<std::filesystem::path> spool_job(const std::filesystem::path& spool, const std::string& stamp,
                                        const std::string& file_name, std::string_view bytes);

std::span<const ipc::Command> commands();

}  // namespace print
