// Process entry of the velastro executable.

#include "app/Avvio.h"

int main(int argc, char** argv) { return VelMain(argc, argv); }
