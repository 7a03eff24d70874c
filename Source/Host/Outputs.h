// What a run will write, checked before any work starts (by the run and by the dry run alike), and the rules
// for the names the user gives on the command line.
#ifndef ORVO_HOST_OUTPUTS_H
#define ORVO_HOST_OUTPUTS_H

#include "HostCore.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace orvo {

// Everything one file's run writes: the audio, and the side outputs (empty: none).
struct RunOutputs {
    std::string input;
    std::string output;
    std::string plot;
    std::string trace;
};

// A command line that cannot be carried out as given (exit status 1); what() says why and what to do.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError when two outputs of run name one file (by device and inode where it exists, else by the
// folder and name that a link leads to; "-" twice is standard output twice).
void CheckOutputClashes(const RunOutputs& run);

// Checks every output of run the way writing it will: the input exists; no output is the input, a directory, or
// (without force) an existing file; a file's folder exists and takes new files (unless createFolders: a batch
// makes its output folders as it goes). Throws HostError naming the first problem.
void CheckRunOutputs(const RunOutputs& run, bool force, bool createFolders);

// The containers orvolimit writes, as -t takes them: "wav, w64, ...".
std::string WritableContainers();
// The extension (lower case, without the dot) when path ends in one of an audio format that orvolimit cannot
// write (m4a, aac, wma, and the formats libsndfile reads but is not asked to write here), else empty.
std::string UnwritableAudioExtension(const std::string& path);
// The extension when path ends in one of an audio format that libsndfile cannot read (m4a, mp4, aac, ...).
std::string UnreadableAudioExtension(const std::string& path);
// The advice for an input of such a format.
std::string ConvertFirstAdvice(const std::string& path);
// Whether path ends in an extension that names a container -t knows.
bool NamesKnownContainer(const std::string& path);
// The output name for input written into folder: its own name, with container's extension when one is given.
std::string OutputInFolder(const std::string& input, const std::string& folder, const std::string& container);

} // namespace orvo

#endif
