// Side files (trace, plot) written the way the audio output is: into a temporary file beside the destination,
// renamed into place once complete, so a failed or interrupted run leaves no half file.
#ifndef ORVO_HOST_TEXT_FILES_H
#define ORVO_HOST_TEXT_FILES_H

#include <cstdio>
#include <string>

namespace orvo {

// A temporary name in path's folder (*tempPath) opened for writing. Throws HostError.
std::FILE* OpenTemporaryText(const std::string& path, std::string* tempPath);
// Closes file (checking the close) and renames tempPath onto path; removes tempPath on failure. Throws HostError.
void CommitTemporaryText(std::FILE* file, const std::string& tempPath, const std::string& path);
// A temporary name in path's folder, created empty (for writers that open by name). Throws HostError.
std::string MakeTemporaryName(const std::string& path);
// Renames tempPath onto path; removes tempPath on failure. Throws HostError.
void CommitTemporaryName(const std::string& tempPath, const std::string& path);
// Removes an unfinished temporary file.
void DiscardTemporary(const std::string& tempPath) noexcept;

} // namespace orvo

#endif
