#pragma once
// The program's start-up sequence, kept apart from main() so that tests can drive it.
int VelMain(int argc, char** argv);

// Plugs every window, hook and service of the program into the interface's seams: the main
// window's factories, the settings window's context, the reader's environment, the assistant
// bridge. VelMain calls it once before the first window; tests that go through the program's own
// wiring call it the same way.
void VelComponi();

// Stops what the program started, in its shutdown order: the assistant bridge, the threads, the
// chat sources and connections, then the mail engine. VelMain calls it at exit; tests that went
// through VelComponi call it to end their program.
void VelSmonta();
