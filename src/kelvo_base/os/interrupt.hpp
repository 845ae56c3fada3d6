#pragma once
// What an interrupt from the terminal does to the process.

namespace kelvo_base::os {

// Lets an interrupt from the terminal (Ctrl-C) end the process as it does by default, also when
// the program that started this one left it ignored or blocked (a background job of a shell
// script ignores SIGINT, and the setting passes on to what it starts). POSIX: SIGINT to its
// default action and unblocked, so the kernel ends the whole process on it, whatever its
// threads are doing: a thread waiting in the kernel on a file system that does not answer
// runs no handler, but the default action still ends it. Windows: Ctrl-C input handled again
// (SetConsoleCtrlHandler(NULL, FALSE)). Called before any thread is started.
void end_on_interrupt();

}  // namespace kelvo_base::os
