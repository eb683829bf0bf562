// Where the worker sockets live: a private folder of the current user inside the temporary
// folder, and the channel names that the service side hands to its workers.
#pragma once

#include <string>

// TEMP, else TMP, else TMPDIR, else "/tmp" (a variable set to an empty text counts as unset).
std::string get_temp_path();

// The private folder's path: the temporary folder and "kovranescan-<user id>".
std::string GetPipeFolder();

// Makes the private folder (mode 0700) when missing, and its missing ancestors. An existing
// one is used only when lstat shows a folder (not a link) of this user with mode 0700. False,
// with the error number in *error and a logged line, otherwise.
bool PreparePipeFolder(const std::string& folder, int* error);
// The same check, making nothing: ENOENT when the folder is missing.
bool CheckPipeFolder(const std::string& folder, int* error);

// A channel name is one path component of its own: no "/", not "." or "..", not empty.
bool IsValidChannelName(const char* name);

// A new name in the form "kovranescan_13.2_<login>_<process id>_<counter>"; the counter is
// process-wide, starts at a rand() value and is raised before each use.
std::string GenerateChannelName();

// The process id that a name of that form carries (the service that made it), or 0 when the
// name is not of that form.
int ServiceIdInChannelName(const char* name);
