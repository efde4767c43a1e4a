#pragma once

#include <string_view>

// The .env reader: finds the file and applies its assignments to the process
// environment. It names no variable of its own; the settings read the
// environment afterwards.
namespace tarnvik::dotenv {

// Finds the first regular file named .env from the working directory up to
// the root and applies its assignments line by line; a variable already set
// to valid UTF-8 keeps its value. No file, an unreadable one (one over
// 1 MiB counts as such, unread) or the first malformed line ends the
// loading silently, the lines before staying
// applied. A value past the size limits (64 KiB, 1 MiB in all) ends it too,
// with a report_unreadable() line naming the file and the line.
void load();

// Writes "Failed to read <what> because <reason>" and a line feed straight to
// standard error: how a fault is told before any logger exists.
void report_unreadable(std::string_view what, std::string_view reason);

}  // namespace tarnvik::dotenv
