#pragma once
// What the program answers on the terminal without opening a window: --version (with
// where it found the users guide and the plugin probe, for a report of a fault),
// --list-effects and --help.

// Prints the answer and gives the exit status, or -1 when the arguments ask for the
// window (none of these options). Needs a QCoreApplication.
int answerCommandLine(int argc, char** argv);

// Whether the arguments hold one of those options, so that main can make a
// QCoreApplication (no display needed) instead of the window's application.
bool commandLineWantsNoWindow(int argc, char** argv);
