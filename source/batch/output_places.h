// Where the rows' profiles go: the outputs' paths resolved, the directory
// of each opened once for the run, and each row's file name in it.
#ifndef VELMORA_BATCH_OUTPUT_PLACES_H
#define VELMORA_BATCH_OUTPUT_PLACES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "batch/batch_run.h"

// The file an output path names, for comparing outputs with each other: the
// real path of the file when it exists, else the real path of its directory
// and its name; a path whose directory does not exist is taken as written,
// made absolute.
// bIsLink: the path itself is a symbolic link. Directories are resolved once
// each (pmDirs caches them: a fleet's outputs share a few directories).
std::string sResolvedOutput(const std::string& sPath, bool bIsLink,
                            std::unordered_map<std::string, std::string>* pmDirs);

// A fleet spread over many directories holds a handle for each: the soft
// limit of open files is raised as far as it may go. Whether it was raised.
bool bRaiseOpenFileLimit();

// The directory that iJudged (a handle the walk under the link rule
// reached) stands for, opened once for the run: *puiDir is its handle's
// index in pstPlaces->viDirFds (pmDirs keeps the index of each directory,
// by device and inode). 0, or the error number.
int iOpenPlace(int iJudged, std::unordered_map<std::string, std::uint32_t>* pmDirs, OUTPUT_PLACES* pstPlaces,
               std::uint32_t* puiDir);

// Opens the directory of the file sWritten once for the run, from iJudged,
// the handle the walk under the link rule reached it by (pmDirs keeps the
// handle's index for each directory, by device and inode), and records it as
// the row's. False after the message.
bool bOpenPlace(MESSAGE_SINK& sink, const std::string& sOut, const std::string& sWritten, int iJudged,
                std::size_t uiRow, std::unordered_map<std::string, std::uint32_t>* pmDirs, OUTPUT_PLACES* pstPlaces,
                const char* pcTable, long iLine);

// The name of the row's file in its directory (stPlaces).
const char* pcOutputName(const BATCH_RUN& stRun, std::size_t uiRow);

#endif
