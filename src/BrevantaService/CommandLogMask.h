// The one routine through which every command or reply text goes before it is logged: the
// values of the commands that carry a password never reach a log file.
#pragma once

#include <string>

// True for the names of the commands whose parameters are secrets, without regard to case.
bool IsSecretCommandName(const std::string& name);

// The text as it may be logged. A JSON text whose command (its "method", "property" or "event")
// is a secret one gets "***" for each of its "parameter" and "result" elements, and every
// object member named like a secret command (a settings object) gets "***" as its value.
// A text that does not parse but names a secret command is logged as that name and "***".
// Any other text comes back unchanged.
std::string MaskCommandTextForLog(const std::string& text);

// True when a line of the type would be written now. Command texts can be megabytes of Base64:
// callers ask first, so that the search for secrets runs only for lines that are written.
bool CommandLogIsDue(int type);
