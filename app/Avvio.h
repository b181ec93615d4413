#pragma once
// The program's start-up sequence, kept apart from main() so that tests can drive it.
int VelMain(int argc, char** argv);
